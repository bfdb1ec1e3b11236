#include "core/StoredValues.h"

#include <algorithm>
#include <array>
#include <utility>

namespace StoredValues {

namespace {

// The characters that WIN1251 puts at the bytes 0x80 to 0xBF (0x98 is unassigned); 0xC0 to 0xFF are А to я.
constexpr std::array<char16_t, 64> kWin1251High = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0000, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
};

} // namespace

bool isWin1251(QChar c)
{
    const char16_t code = c.unicode();
    if (code < 0x80)
        return true;
    if (code >= 0x0410 && code <= 0x044F) // А to я, the bytes 0xC0 to 0xFF
        return true;
    return std::find(kWin1251High.begin(), kWin1251High.end(), code) != kWin1251High.end();
}

qsizetype firstUnstorable(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isNull() || !isWin1251(text.at(i)))
            return i;
    }
    return -1;
}

QString codePoint(QChar c)
{
    return QStringLiteral("U+%1").arg(c.unicode(), 4, 16, QLatin1Char('0')).toUpper();
}

QString commandKey(QString code)
{
    for (QChar &unit : code) {
        const char16_t value = unit.unicode();
        if (value >= u'a' && value <= u'z')
            unit = QChar(char16_t(value - 0x20));
    }
    return code;
}

} // namespace StoredValues

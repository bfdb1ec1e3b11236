#pragma once

// Camera-sized JPEGs for tests, made without ever holding their pixels: a 4:2:0 YCbCr JPEG, as a phone
// writes, whose 8 x 8 blocks are each of one colour, so that a block is a DC difference and an end of
// block, a few bits. 200 megapixels take 2.4 MB and are made in a moment, where an encoder would need
// the whole picture in memory first. libjpeg decodes it as any other: every block, every component.

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QSize>

#include <array>
#include <cmath>
#include <cstdlib>

namespace LargeJpeg {

enum class Scans {
    Baseline,    // one interleaved scan, decoded a row of blocks at a time
    Progressive, // progressive (its DC scan alone): libjpeg keeps the whole picture's coefficients
};

namespace detail {

struct BitWriter
{
    QByteArray out;
    quint32 bits = 0;
    int count = 0;

    void put(quint32 value, int length)
    {
        for (int i = length - 1; i >= 0; --i) {
            bits = (bits << 1) | ((value >> i) & 1u);
            if (++count == 8) {
                out.append(char(bits));
                if (bits == 0xFF)
                    out.append('\0'); // stuffed, so that no marker appears inside the data
                bits = 0;
                count = 0;
            }
        }
    }
    void finish()
    {
        while (count != 0)
            put(1, 1);
    }
};

// Canonical Huffman codes of a table given as its counts of codes by length and its symbols.
struct Huffman
{
    QList<quint32> code;
    QList<int> length;

    Huffman(const QList<int> &counts, const QList<int> &symbols)
    {
        code.resize(256);
        length.resize(256);
        quint32 next = 0;
        int k = 0;
        for (int bits = 1; bits <= 16; ++bits) {
            for (int i = 0; i < counts.value(bits - 1); ++i, ++k, ++next) {
                code[symbols.at(k)] = next;
                length[symbols.at(k)] = bits;
            }
            next <<= 1;
        }
    }
    void put(BitWriter &writer, int symbol) const { writer.put(code.at(symbol), length.at(symbol)); }
};

// The standard luminance DC table: every size category of a DC difference.
inline const QList<int> kDcCounts{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
inline const QList<int> kDcSymbols{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// An AC table for blocks without AC coefficients: end of block (0x00) is "00".
inline const QList<int> kAcCounts{0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
inline const QList<int> kAcSymbols{0x00, 0x01};
// Every coefficient quantised by 16: a block's level L is stored as (L - 128) / 2.
constexpr int kQuantiser = 16;

inline void segment(QByteArray &jpeg, quint8 marker, const QByteArray &payload)
{
    jpeg.append(char(0xFF));
    jpeg.append(char(marker));
    const int length = int(payload.size()) + 2;
    jpeg.append(char(length >> 8));
    jpeg.append(char(length & 0xFF));
    jpeg += payload;
}

inline void putDifference(BitWriter &writer, const Huffman &dc, int difference)
{
    int magnitude = std::abs(difference);
    int category = 0;
    while (magnitude) {
        ++category;
        magnitude >>= 1;
    }
    dc.put(writer, category);
    if (category > 0)
        writer.put(quint32(difference > 0 ? difference : difference + (1 << category) - 1), category);
}

// The quantised DC value of a block of one level in each component (Y, Cb, Cr).
inline std::array<int, 3> dcOf(QRgb colour)
{
    const double r = qRed(colour);
    const double g = qGreen(colour);
    const double b = qBlue(colour);
    const double levels[3] = {0.299 * r + 0.587 * g + 0.114 * b, 128 - 0.168736 * r - 0.331264 * g + 0.5 * b,
                              128 + 0.5 * r - 0.418688 * g - 0.081312 * b};
    std::array<int, 3> dc{};
    for (int i = 0; i < 3; ++i)
        dc[i] = int(std::lround((levels[i] - 128) * 8 / kQuantiser));
    return dc;
}

} // namespace detail

// `size` pixels, the left half `left`, the right half `right`.
inline QByteArray make(QSize size, QRgb left, QRgb right, Scans scans = Scans::Baseline)
{
    using namespace detail;
    const bool progressive = scans == Scans::Progressive;
    QByteArray jpeg("\xFF\xD8", 2);
    segment(jpeg, 0xE0, QByteArray("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
    segment(jpeg, 0xDB, QByteArray(1, '\0') + QByteArray(64, char(kQuantiser)));
    QByteArray frame;
    frame.append(char(8));
    frame.append(char(size.height() >> 8)).append(char(size.height() & 0xFF));
    frame.append(char(size.width() >> 8)).append(char(size.width() & 0xFF));
    frame.append(char(3));
    frame.append("\x01\x22\x00\x02\x11\x00\x03\x11\x00", 9); // Y sampled 2 x 2, Cb and Cr 1 x 1
    segment(jpeg, progressive ? 0xC2 : 0xC0, frame);
    QByteArray tables;
    tables.append(char(0x00));
    for (const int count : kDcCounts)
        tables.append(char(count));
    for (const int symbol : kDcSymbols)
        tables.append(char(symbol));
    tables.append(char(0x10));
    for (const int count : kAcCounts)
        tables.append(char(count));
    for (const int symbol : kAcSymbols)
        tables.append(char(symbol));
    segment(jpeg, 0xC4, tables);
    // All three components in one scan, DC and AC table 0; the DC scan alone when progressive.
    segment(jpeg, 0xDA,
            QByteArray("\x03\x01\x00\x02\x00\x03\x00\x00", 8)
                + QByteArray(progressive ? QByteArray("\x00\x00", 2) : QByteArray("\x3F\x00", 2)));

    const Huffman dc(kDcCounts, kDcSymbols);
    const Huffman ac(kAcCounts, kAcSymbols);
    const std::array<int, 3> leftDc = dcOf(left);
    const std::array<int, 3> rightDc = dcOf(right);
    BitWriter writer;
    writer.out.reserve(qsizetype(size.width() / 16 + 1) * (size.height() / 16 + 1) * 4);
    std::array<int, 3> previous{0, 0, 0};
    const auto block = [&](int component, int x) {
        const int value = (x < size.width() / 2 ? leftDc : rightDc)[size_t(component)];
        putDifference(writer, dc, value - previous[size_t(component)]);
        previous[size_t(component)] = value;
        if (!progressive)
            ac.put(writer, 0x00); // end of block
    };
    for (int top = 0; top < size.height(); top += 16) {
        for (int x = 0; x < size.width(); x += 16) {
            for (int y = 0; y < 2; ++y) {
                block(0, x + 4);
                block(0, x + 12);
            }
            block(1, x + 8);
            block(2, x + 8);
        }
    }
    writer.finish();
    jpeg += writer.out;
    jpeg.append("\xFF\xD9", 2);
    return jpeg;
}

} // namespace LargeJpeg

/*
 * Turns scale modes to and from their settings-file names and reads rotation angles, trimming
 * whitespace first; text that matches no name or allowed angle yields nullopt.
 */
#include "core/Framing.h"

QString Framing::scaleName(Scale scale)
{
    switch (scale) {
    case Scale::Stretch:
        return QStringLiteral("Stretch");
    case Scale::Fit:
        return QStringLiteral("Fit");
    case Scale::Fill:
        return QStringLiteral("Fill");
    }
    // Reached only for a value outside the three enumerators, which gets an empty name.
    return {};
}

std::optional<Framing::Scale> Framing::parseScale(const QString &text)
{
    for (const Scale scale : {Scale::Stretch, Scale::Fit, Scale::Fill}) {
        if (text.trimmed().compare(scaleName(scale), Qt::CaseInsensitive) == 0)
            return scale;
    }
    return std::nullopt;
}

std::optional<int> Framing::parseRotation(const QString &text)
{
    bool ok = false;
    const int degrees = text.trimmed().toInt(&ok);
    if (ok && isRotation(degrees))
        return degrees;
    return std::nullopt;
}

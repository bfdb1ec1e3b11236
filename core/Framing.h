#pragma once

#include <QSize>
#include <QString>
#include <QtGlobal>

#include <optional>

// How a picture is laid on the screen it is prepared for: scaled as `scale` says, then turned clockwise
// by `rotation` for a display mounted sideways or upside down. Prepared once, ahead of the command, so
// that a cut to any picture costs the same whatever the framing.
struct Framing
{
    enum class Scale : quint8 {
        Stretch, // the whole screen, proportions not kept
        Fit,     // the whole picture, proportions kept, bars of the background colour
        Fill,    // the whole screen, proportions kept, the picture's overflow cut off evenly
    };

    Scale scale = Scale::Stretch;
    int rotation = 0; // 0, 90, 180 or 270 degrees clockwise

    bool operator==(const Framing &) const = default;

    // The size the picture is laid out at before it is turned: `screen`, its sides swapped at 90 and 270.
    QSize laidOut(QSize screen) const { return rotation % 180 == 0 ? screen : screen.transposed(); }
    // One number for the keys of prepared frames; 0 for a stretched picture that is not turned.
    quint32 code() const { return quint32(scale) | (quint32(rotation / 90) << 8); }

    // "Stretch", "Fit", "Fill" as the settings file spells them; any case is read.
    static QString scaleName(Scale scale);
    static std::optional<Scale> parseScale(const QString &text);
    // 0, 90, 180 or 270.
    static bool isRotation(int degrees) { return degrees == 0 || degrees == 90 || degrees == 180 || degrees == 270; }
    // "0", "90", "180", "270".
    static std::optional<int> parseRotation(const QString &text);
};

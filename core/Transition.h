#pragma once

#include <QString>

#include <chrono>
#include <optional>

// How the picture on screen gives way to the next one: at once (a cut), through the background colour
// (a fade), or blended into it (a crossfade), over a duration. Written "cut", "fade 300",
// "crossfade 400" in a catalogue's TRANSITION column; [Show] Transition= and TransitionMs= hold the two
// parts apart.
struct Transition
{
    enum class Kind { Cut, Fade, Crossfade };

    Kind kind = Kind::Cut;
    std::chrono::milliseconds duration{0};

    // Players offer up to 0.8 s; longer ones are allowed, up to this.
    static constexpr std::chrono::milliseconds kLongest{10000};

    bool operator==(const Transition &) const = default;
    // A cut, or a transition of no duration: the new picture at once.
    bool isCut() const { return kind == Kind::Cut || duration.count() <= 0; }

    // "cut", "fade 300", "crossfade 400".
    QString toString() const;
    static QString kindName(Kind kind);
    // "cut", "fade", "crossfade", in any case.
    static std::optional<Kind> parseKind(const QString &text);
    // Milliseconds from 0 to kLongest.
    static std::optional<std::chrono::milliseconds> parseDuration(const QString &text);
    // "crossfade 400", "Fade 300", "cut"; a fade or crossfade needs its duration. `why` says what is wrong.
    static std::optional<Transition> parse(const QString &text, QString *why = nullptr);
};

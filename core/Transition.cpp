/*
 * Converts a Transition to and from its written form. parse splits the text into words, reads the
 * first with parseKind and the second with parseDuration, and puts a reason in `why` when it
 * refuses. toString writes only forms that parse reads back.
 */
#include "core/Transition.h"

#include <QStringList>

QString Transition::kindName(Kind kind)
{
    switch (kind) {
    case Kind::Cut:
        return QStringLiteral("cut");
    case Kind::Fade:
        return QStringLiteral("fade");
    case Kind::Crossfade:
        return QStringLiteral("crossfade");
    }
    // Reached only for a Kind value that no case names.
    return {};
}

QString Transition::toString() const
{
    if (kind == Kind::Cut)
        return kindName(kind);
    // A fade or crossfade keeps its number even at 0 ms, e.g. "fade 0".
    return QStringLiteral("%1 %2").arg(kindName(kind)).arg(duration.count());
}

std::optional<Transition::Kind> Transition::parseKind(const QString &text)
{
    for (const Kind kind : {Kind::Cut, Kind::Fade, Kind::Crossfade}) {
        // " Crossfade " matches, since the text is trimmed and compared in any case.
        if (text.trimmed().compare(kindName(kind), Qt::CaseInsensitive) == 0)
            return kind;
    }
    return std::nullopt;
}

std::optional<std::chrono::milliseconds> Transition::parseDuration(const QString &text)
{
    bool ok = false;
    const qint64 ms = text.trimmed().toLongLong(&ok);
    // "400ms" or "4e2" fail to convert. 0 is accepted and gives a transition that isCut treats as
    // a cut.
    if (!ok || ms < 0 || ms > kLongest.count())
        return std::nullopt;
    return std::chrono::milliseconds(ms);
}

std::optional<Transition> Transition::parse(const QString &text, QString *why)
{
    // simplified collapses runs of spaces, so "fade   300" gives the two words "fade" and "300".
    const QStringList words = text.simplified().split(u' ', Qt::SkipEmptyParts);
    const auto fail = [why](const QString &reason) -> std::optional<Transition> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    const std::optional<Kind> kind = words.isEmpty() ? std::nullopt : parseKind(words.first());
    if (!kind)
        return fail(QStringLiteral("a transition is cut, fade MS or crossfade MS"));
    if (*kind == Kind::Cut)
        return words.size() == 1 ? std::optional(Transition{}) : fail(QStringLiteral("a cut takes no duration"));
    if (words.size() != 2)
        return fail(QStringLiteral("a %1 needs its duration in milliseconds, as in \"%1 400\"").arg(kindName(*kind)));
    const std::optional<std::chrono::milliseconds> duration = parseDuration(words.at(1));
    if (!duration)
        return fail(QStringLiteral("the duration is a number of milliseconds from 0 to %1").arg(kLongest.count()));
    return Transition{*kind, *duration};
}

/*
 * Chooses the screen the picture window covers, and chooses again whenever Qt reports a screen
 * added, a screen removed or a new primary. Each choice looks for the wanted screen by name, then
 * by index, among the screens other than one being removed. Failing that, the primary screen, or
 * else the first remaining screen, stands in. A change of chosen screen, or a geometry change of
 * the chosen one, emits screenChanged. Absence is logged in full once, and briefly after that.
 */
#include "show/ScreenChoice.h"

#include "core/Logging.h"
#include "core/SettingsFile.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStringList>

namespace {

// The screens there are, without the one being taken away right now.
QList<QScreen *> screensWithout(const QScreen *leaving)
{
    QList<QScreen *> screens = QGuiApplication::screens();
    screens.removeAll(leaving);
    return screens;
}

QScreen *primaryWithout(const QScreen *leaving)
{
    QScreen *primary = QGuiApplication::primaryScreen();
    // A primary that is the leaving screen is not taken; the first remaining screen is, or null
    // when none remain.
    if (primary && primary != leaving)
        return primary;
    const QList<QScreen *> others = screensWithout(leaving);
    return others.isEmpty() ? nullptr : others.first();
}

QString describe(const QScreen *screen)
{
    return screen ? QStringLiteral("\"%1\"").arg(SettingsFile::printable(screen->name())) : QStringLiteral("none");
}

} // namespace

QString ScreenChoice::setting() const
{
    // As typed on a command line or in a file: a line break in it must not start a log line.
    return QStringLiteral("Screen=") + SettingsFile::printable(m_wanted);
}

// Trimmed here and in setWanted, so " HDMI-1 " matches "HDMI-1", and an equal value compares
// equal.
ScreenChoice::ScreenChoice(QString wanted, QObject *parent) : QObject(parent), m_wanted(std::move(wanted).trimmed())
{
    auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    Q_ASSERT(application);
    // screenRemoved passes the leaving screen, so no choice falls on it.
    connect(application, &QGuiApplication::screenAdded, this, [this] { choose(); });
    connect(application, &QGuiApplication::screenRemoved, this, [this](QScreen *leaving) { choose(leaving); });
    connect(application, &QGuiApplication::primaryScreenChanged, this, [this] { choose(); });
    // The first screenChanged is emitted before anyone can connect to it, so callers read screen()
    // after construction.
    choose();
}

void ScreenChoice::setWanted(QString wanted)
{
    wanted = std::move(wanted).trimmed();
    // An unchanged value neither chooses again nor logs.
    if (wanted == m_wanted)
        return;
    m_wanted = std::move(wanted);
    choose();
}

QScreen *ScreenChoice::find(const QScreen *leaving) const
{
    const QList<QScreen *> screens = screensWithout(leaving);
    // A screen whose name is a number is taken by its name before the number is read as an index.
    for (QScreen *screen : screens) {
        if (screen->name() == m_wanted)
            return screen;
    }
    bool isNumber = false;
    // With no screen named "1", "1" takes the second listed screen; "-1", or "7" with three
    // screens, gives nullptr.
    const int index = m_wanted.toInt(&isNumber);
    if (isNumber && index >= 0 && index < screens.size())
        return screens.at(index);
    return nullptr;
}

void ScreenChoice::choose(const QScreen *leaving)
{
    QScreen *chosen = m_wanted.isEmpty() ? nullptr : find(leaving);
    const bool standIn = !m_wanted.isEmpty() && !chosen;
    if (!chosen)
        chosen = primaryWithout(leaving);

    // Logging happens only when standing in starts or ends, not on every new choice.
    if (standIn && !m_standIn)
        reportAbsence(chosen, leaving);
    else if (!standIn && m_standIn)
        qCInfo(lcShow).noquote() << setting() << "is back: the picture window covers it again";
    // With no screen at all, chosen is null and m_standIn stays false.
    m_standIn = standIn && chosen;

    if (chosen == m_screen)
        return;
    // The old screen's geometry connection goes first, or its resizes would still move the window.
    if (m_screen)
        disconnect(m_screen, &QScreen::geometryChanged, this, nullptr);
    m_screen = chosen;
    if (!chosen) {
        qCWarning(lcShow) << "no screen at all: the picture window waits for one";
        return;
    }
    // A new resolution or place of the same screen moves the window as much as another screen does.
    connect(chosen, &QScreen::geometryChanged, this, [this] { Q_EMIT screenChanged(m_screen); });
    Q_EMIT screenChanged(chosen);
}

void ScreenChoice::reportAbsence(const QScreen *standIn, const QScreen *leaving) const
{
    // After the first full report, each later absence gets one short line.
    if (m_absenceReported) {
        qCInfo(lcShow).noquote() << setting() << "is gone:" << describe(standIn) << "stands in";
        return;
    }
    m_absenceReported = true;
    QStringList there;
    const QList<QScreen *> screens = screensWithout(leaving);
    // The indices match those find() uses, because both lists leave out the same screen.
    for (qsizetype index = 0; index < screens.size(); ++index)
        there << QStringLiteral("%1 \"%2\"").arg(index).arg(screens.at(index)->name());
    const QString known = there.isEmpty() ? QStringLiteral("none") : there.join(QStringLiteral(", "));
    qCWarning(lcShow).noquote()
        << setting() << QStringLiteral("names no screen there is (screens by index and name: %1) -").arg(known)
        << describe(standIn) << "stands in until it appears";
}

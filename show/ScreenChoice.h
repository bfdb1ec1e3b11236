#pragma once

#include <QObject>
#include <QPointer>
#include <QScreen>
#include <QString>

// Which screen the picture window covers: [Show] Screen= names it (QScreen::name(), e.g. "HDMI-1") or gives its
// index (0-based, in QGuiApplication::screens() order); empty means the primary screen. While the named screen
// is absent the primary one stands in; when it comes back it is taken again.
//
// A display that runs for days sees screens come and go (a projector switched off, a cable pulled), so the
// choice is made again whenever the set of screens or the primary one changes.
class ScreenChoice final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ScreenChoice)

public:
    explicit ScreenChoice(QString wanted, QObject *parent = nullptr);

    QString wanted() const { return m_wanted; }
    // Another Screen= value: the screen it names is chosen now, and followed from now on.
    void setWanted(QString wanted);
    // The screen to cover now; nullptr only when there is none at all.
    QScreen *screen() const { return m_screen; }
    // True while the wanted screen is absent and another stands in.
    bool isStandIn() const { return m_standIn; }

Q_SIGNALS:
    // The window must move/resize: another screen stands in, the wanted one is back, or the screen's geometry
    // (resolution, position) changed.
    void screenChanged(QScreen *screen);

private:
    // The screen `m_wanted` designates among the screens there are, `leaving` excepted; nullptr when absent.
    QScreen *find(const QScreen *leaving) const;
    // Chooses again; tells when the screen to cover is another one now.
    void choose(const QScreen *leaving = nullptr);
    QString setting() const;
    void reportAbsence(const QScreen *standIn, const QScreen *leaving) const;

    QString m_wanted;
    QPointer<QScreen> m_screen;
    bool m_standIn = false;
    // A station that lacks its screen for days says so once, not at every change of the others.
    mutable bool m_absenceReported = false;
};

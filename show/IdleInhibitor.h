#pragma once

#include "core/LogOnce.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

struct _XDisplay;

// Keeps the display from blanking while the picture window is shown.
//
// Two ways at once, each used where it exists:
//  - on an X server (Qt's xcb platform), a connection of its own that suspends the server's screen
//    saver (and with it DPMS power-down) for as long as that connection asks;
//  - on the session bus (X11 and Wayland desktops), the desktop's own inhibition services,
//    org.freedesktop.ScreenSaver and org.gnome.SessionManager, which hand back a cookie to release.
// The bus calls are asynchronous, so show mode never waits for a slow or absent desktop service; a
// cookie that arrives after release() (or after the inhibitor is gone) is handed back at once.
// What cannot be used here is said once in the log (lcShow), and the rest goes on working.
class IdleInhibitor : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(IdleInhibitor)

public:
    explicit IdleInhibitor(QObject *parent = nullptr);
    ~IdleInhibitor() override; // releases

    // Asks everything available to keep the display awake; a second call while inhibited does nothing.
    void inhibit(const QString &reason);
    // Lets the display blank again; does nothing when not inhibited.
    void release();
    bool isInhibited() const { return m_inhibited; }
    // What holds the display awake right now, for tests and the log: e.g. {"x11", "org.freedesktop.ScreenSaver"}.
    // A bus service counts once it has answered with its cookie.
    QStringList holders() const;

private:
    // One inhibition asked of a bus service; shared with the call's reply, which may outlive us.
    struct BusHold;

    void suspendX11();
    void resumeX11();
    void inhibitOnBus(const QString &reason);
    void releaseOnBus();
    void busHoldAnswered(const BusHold &hold);
    void busHoldFailed(const BusHold &hold, const QString &error);

    bool m_inhibited = false;
    _XDisplay *m_display = nullptr;
    QList<std::shared_ptr<BusHold>> m_busHolds;
    // What has been said about what is missing, so that each is said once.
    LogOncePer<QString> m_reported;
    void reportOnce(const QString &key, const QString &message, QtMsgType type = QtInfoMsg);
};

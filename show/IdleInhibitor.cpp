#include "show/IdleInhibitor.h"

#include "core/Logging.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QPointer>

#include <array>
#include <optional>

// Xlib's macros (Bool, Status, None, ...) clash with Qt's names: its headers come after every Qt one.
#ifdef KESTROVA_HAVE_XSS
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#endif

namespace {

// A desktop service that keeps the display awake while a caller holds its cookie.
struct BusService
{
    QString name;
    QString path;
    QString interface;
    QString releaseMethod;
    QVariantList (*inhibitArguments)(const QString &reason);
};

const std::array<BusService, 2> &busServices()
{
    static const std::array<BusService, 2> services{{
        // The freedesktop service: KDE, Xfce, LXQt, and GNOME's compatibility service.
        {QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
         QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("UnInhibit"),
         [](const QString &reason) { return QVariantList{QStringLiteral("Kestrova"), reason}; }},
        // GNOME's session manager; flag 8 inhibits only the session's going idle (blanking, locking).
        {QStringLiteral("org.gnome.SessionManager"), QStringLiteral("/org/gnome/SessionManager"),
         QStringLiteral("org.gnome.SessionManager"), QStringLiteral("Uninhibit"),
         [](const QString &reason) {
             return QVariantList{QStringLiteral("kestrova"), QVariant::fromValue(0u), reason, QVariant::fromValue(8u)};
         }},
    }};
    return services;
}

} // namespace

struct IdleInhibitor::BusHold
{
    const BusService *service = nullptr;
    // False once released: a cookie that arrives later is handed straight back.
    bool wanted = true;
    std::optional<quint32> cookie;

    QString describe() const
    {
        return cookie ? QStringLiteral("%1 (cookie %2)").arg(service->name).arg(*cookie) : service->name;
    }

    // Hands the cookie back. Nothing waits for the answer: the service drops it either way, and
    // drops every cookie of ours when our connection ends.
    void giveBack() const
    {
        if (!cookie)
            return;
        QDBusMessage call = QDBusMessage::createMethodCall(service->name, service->path, service->interface,
                                                           service->releaseMethod);
        call << QVariant::fromValue(*cookie);
        QDBusConnection::sessionBus().send(call);
    }
};

IdleInhibitor::IdleInhibitor(QObject *parent)
    : QObject(parent)
{
}

IdleInhibitor::~IdleInhibitor()
{
    release();
}

void IdleInhibitor::inhibit(const QString &reason)
{
    if (m_inhibited)
        return;
    m_inhibited = true;
    suspendX11();
    inhibitOnBus(reason);

    QStringList asked;
    for (const auto &hold : std::as_const(m_busHolds))
        asked << hold->service->name;
    if (!m_display && asked.isEmpty()) {
        reportOnce(QStringLiteral("nothing"),
                   QStringLiteral("Nothing here can keep the display awake (%1): it blanks as its settings say").arg(reason),
                   QtWarningMsg);
        return;
    }
    QStringList ways;
    if (m_display)
        ways << QStringLiteral("X server screen saver suspended");
    if (!asked.isEmpty())
        ways << QStringLiteral("asked ") + asked.join(QStringLiteral(", "));
    qCInfo(lcShow).noquote() << QStringLiteral("Keeping the display awake (%1): %2").arg(reason, ways.join(QStringLiteral("; ")));
}

void IdleInhibitor::release()
{
    if (!m_inhibited)
        return;
    m_inhibited = false;
    QStringList released;
    if (m_display)
        released << QStringLiteral("x11");
    resumeX11();
    for (const auto &hold : std::as_const(m_busHolds)) {
        if (hold->cookie)
            released << hold->describe();
    }
    releaseOnBus();
    if (!released.isEmpty())
        qCInfo(lcShow).noquote() << QStringLiteral("The display may blank again: released ")
                                        + released.join(QStringLiteral(", "));
}

QStringList IdleInhibitor::holders() const
{
    QStringList result;
    if (m_display)
        result << QStringLiteral("x11");
    for (const auto &hold : m_busHolds) {
        if (hold->cookie)
            result << hold->service->name;
    }
    return result;
}

void IdleInhibitor::reportOnce(const QString &key, const QString &message, QtMsgType type)
{
    if (!m_reported.note(key))
        return;
    if (type == QtWarningMsg)
        qCWarning(lcShow).noquote() << message;
    else
        qCInfo(lcShow).noquote() << message;
}

void IdleInhibitor::suspendX11()
{
    // Only an X server has this saver; under Wayland the bus services are the way.
    if (QGuiApplication::platformName() != QStringLiteral("xcb") || qEnvironmentVariableIsEmpty("DISPLAY"))
        return;
#ifdef KESTROVA_HAVE_XSS
    // A connection of our own: the server keeps the saver suspended for as long as the connection
    // that asked stays open and has not taken it back, whatever Qt does with its own connection.
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        reportOnce(QStringLiteral("x11"), QStringLiteral("Cannot open X display %1 to keep its screen saver off")
                                              .arg(qEnvironmentVariable("DISPLAY")));
        return;
    }
    // Suspending came with version 1.1 of the extension; asking an older server would be a
    // protocol error, which Xlib answers by ending the program.
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    if (!XScreenSaverQueryExtension(display, &eventBase, &errorBase)
        || !XScreenSaverQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 1)) {
        reportOnce(QStringLiteral("x11"),
                   QStringLiteral("The X server %1 cannot suspend its screen saver (no MIT-SCREEN-SAVER 1.1)")
                       .arg(qEnvironmentVariable("DISPLAY")));
        XCloseDisplay(display);
        return;
    }
    XScreenSaverSuspend(display, True);
    XFlush(display);
    m_display = display;
#else
    reportOnce(QStringLiteral("x11"),
               QStringLiteral("Built without the X screen saver library: the X server's screen saver is not suspended"));
#endif
}

void IdleInhibitor::resumeX11()
{
#ifdef KESTROVA_HAVE_XSS
    if (!m_display)
        return;
    XScreenSaverSuspend(m_display, False);
    XFlush(m_display);
    XCloseDisplay(m_display);
    m_display = nullptr;
#endif
}

void IdleInhibitor::inhibitOnBus(const QString &reason)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        reportOnce(QStringLiteral("bus"),
                   QStringLiteral("No session bus (%1): no desktop service is asked to keep the display awake")
                       .arg(bus.lastError().message()));
        return;
    }
    QDBusConnectionInterface *daemon = bus.interface();
    for (const BusService &service : busServices()) {
        if (!daemon || !daemon->isServiceRegistered(service.name).value()) {
            reportOnce(service.name, QStringLiteral("%1 is not on the session bus").arg(service.name));
            continue;
        }
        auto hold = std::make_shared<BusHold>();
        hold->service = &service;
        m_busHolds << hold;

        QDBusMessage call =
            QDBusMessage::createMethodCall(service.name, service.path, service.interface, QStringLiteral("Inhibit"));
        call.setArguments(service.inhibitArguments(reason));
        // The answer comes on the event loop. The watcher is nobody's child: it must outlive us to
        // hand back a cookie that arrives after we are gone.
        auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
        const QPointer<IdleInhibitor> self(this);
        connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [self, hold, watcher] {
            watcher->deleteLater();
            const QDBusPendingReply<quint32> reply = *watcher;
            const bool current = self && hold->wanted;
            if (reply.isError()) {
                if (current)
                    self->busHoldFailed(*hold, reply.error().message());
                return;
            }
            hold->cookie = reply.value();
            if (current) {
                self->busHoldAnswered(*hold);
            } else {
                hold->giveBack();
                qCInfo(lcShow).noquote() << QStringLiteral("Released %1, which answered after the display was let go")
                                                .arg(hold->describe());
            }
        });
    }
}

void IdleInhibitor::releaseOnBus()
{
    for (const auto &hold : std::as_const(m_busHolds)) {
        hold->wanted = false;
        hold->giveBack();
    }
    m_busHolds.clear();
}

void IdleInhibitor::busHoldAnswered(const BusHold &hold)
{
    qCInfo(lcShow).noquote() << QStringLiteral("%1 keeps the display awake").arg(hold.describe());
}

void IdleInhibitor::busHoldFailed(const BusHold &hold, const QString &error)
{
    qCWarning(lcShow).noquote() << QStringLiteral("%1 did not keep the display awake: %2").arg(hold.service->name, error);
    m_busHolds.removeIf([&hold](const std::shared_ptr<BusHold> &held) { return held.get() == &hold; });
}

#pragma once

#include <QObject>

class QSocketNotifier;

// Ends the event loop cleanly on SIGTERM, SIGINT or SIGHUP (system shutdown, Ctrl+C), so that the
// catalogue is committed and closed and the serial port released. The embedded Firebird engine
// installs handlers of its own at its first attach, so arm() is called again after connecting.
class QuitOnSignal final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QuitOnSignal)

public:
    explicit QuitOnSignal(QObject *parent = nullptr);
    ~QuitOnSignal() override;
    static void arm();

private:
    void onSignal();
    QSocketNotifier *m_notifier = nullptr;
};

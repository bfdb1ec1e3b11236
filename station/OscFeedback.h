#pragma once

#include "core/LogOnce.h"
#include "network/NetworkAddress.h"

#include <QObject>
#include <QUdpSocket>

#include <optional>

// Tells another program what the station shows: after each play one OSC message /kestrova/shown with
// the action's ID and code ([Network] OscFeedback), over UDP, with no answer expected. A send that
// fails is logged once, until one succeeds again; the show never waits for it.
class OscFeedback final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(OscFeedback)

public:
    explicit OscFeedback(QObject *parent = nullptr);
    ~OscFeedback() override;

    // Where the messages go; none: nowhere.
    void setTarget(const std::optional<NetworkAddress::Listen> &target);
    const std::optional<NetworkAddress::Listen> &target() const { return m_target; }

    void send(qint32 actionId, const QString &code);

private:
    QUdpSocket m_socket;
    std::optional<NetworkAddress::Listen> m_target;
    LogOnce m_failure;
};

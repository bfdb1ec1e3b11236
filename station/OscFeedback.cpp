/*
 * Sends one UDP datagram per play to the target set last, with no answer awaited. setTarget()
 * replaces the target and ends any run of failures; send() builds the OSC message and writes it,
 * logging a failure only as the failure record allows.
 */
#include "station/OscFeedback.h"

#include "core/Logging.h"
#include "protocol/Osc.h"

OscFeedback::OscFeedback(QObject *parent) : QObject(parent) {}

OscFeedback::~OscFeedback() = default;

void OscFeedback::setTarget(const std::optional<NetworkAddress::Listen> &target)
{
    m_target = target;
    // A new target starts with no failure run, so its own first failure is logged.
    m_failure.end();
    if (target)
        qCInfo(lcNetwork).noquote() << "each play is told over OSC to" << target->text();
}

void OscFeedback::send(qint32 actionId, const QString &code)
{
    if (!m_target)
        return;
    const QByteArray message = Osc::shown(actionId, code.toUtf8());
    // A message that could not be built counts as failed (-1) without touching the socket.
    const qint64 sent = message.isEmpty() ? -1 : m_socket.writeDatagram(message, m_target->address, m_target->port);
    // A send counts only when the whole datagram went out.
    if (sent == message.size() && sent > 0) {
        if (m_failure.end())
            qCInfo(lcNetwork).noquote() << "plays are told over OSC to" << m_target->text() << "again";
        return;
    }
    const QString problem = message.isEmpty() ? QStringLiteral("the message cannot be made") : m_socket.errorString();
    if (m_failure.note(problem)) {
        qCWarning(lcNetwork).noquote() << "a play cannot be told over OSC to" << m_target->text() << "-" << problem
                                       << "- check [Network] OscFeedback and the network; the show goes on";
    }
}

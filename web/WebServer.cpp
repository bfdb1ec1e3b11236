/*
 * Serves the web console over HTTP, one request per connection. Listener accepts each socket,
 * drops peers outside the allow list or past the connection cap, and attaches a Guard that sees
 * the raw bytes before the HTTP parser and refuses slow, oversized or chunked requests. Engine
 * passes each parsed request to answer, which skips sockets a Guard already refused and writes
 * what dispatch returns. dispatch picks a route by path, then by method, and checks the bearer
 * token for routes that change something. stop also runs from start and from the destructor, and
 * aborts open sockets before it drops the engine and the listener.
 */
#include "web/WebServer.h"

#include "core/Logging.h"

#include <QAbstractHttpServer>
#include <QHash>
#include <QHttpServerRequest>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {

// Codes not listed still get a well-formed status line, with the word Status.
QByteArray reason(int status)
{
    switch (status) {
    case 200: return QByteArrayLiteral("OK");
    case 204: return QByteArrayLiteral("No Content");
    case 400: return QByteArrayLiteral("Bad Request");
    case 401: return QByteArrayLiteral("Unauthorized");
    case 403: return QByteArrayLiteral("Forbidden");
    case 404: return QByteArrayLiteral("Not Found");
    case 405: return QByteArrayLiteral("Method Not Allowed");
    case 408: return QByteArrayLiteral("Request Timeout");
    case 411: return QByteArrayLiteral("Length Required");
    case 413: return QByteArrayLiteral("Content Too Large");
    case 429: return QByteArrayLiteral("Too Many Requests");
    case 431: return QByteArrayLiteral("Request Header Fields Too Large");
    case 500: return QByteArrayLiteral("Internal Server Error");
    case 503: return QByteArrayLiteral("Service Unavailable");
    default: return QByteArrayLiteral("Status");
    }
}

void write(QTcpSocket *socket, const WebReply &reply)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reason(reply.status) + "\r\n";
    out += "Content-Type: " + reply.contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    // Connection: close goes with the disconnect below, because each socket carries only one
    // request.
    out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
    for (const auto &[name, value] : reply.headers)
        out += name + ": " + value + "\r\n";
    out += "\r\n" + reply.body;
    socket->write(out);
    // disconnectFromHost lets the queued reply be written before it closes. The disconnected
    // signal that follows is what makes the listener delete the socket.
    socket->disconnectFromHost();
}

// Compares without telling, by how long it takes, how much of a guess was right.
bool sameSecret(const QByteArray &given, const QByteArray &secret)
{
    if (secret.isEmpty())
        return false;
    // A length mismatch starts the result at nonzero, but the loop still runs over the whole guess
    // and cycles through the secret. For the guess "ab" against "abc", every XOR is zero, yet the
    // starting 1 makes the result false.
    unsigned char difference = given.size() == secret.size() ? 0 : 1;
    for (qsizetype i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given.at(i) ^ secret.at(i % secret.size()));
    return difference == 0;
}

QByteArray methodName(QHttpServerRequest::Method method)
{
    // An enum key such as Get becomes GET, the form that routes are registered under.
    return QByteArray(QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(int(method))).toUpper();
}

// What the server knows of one connection before the request reaches a route: its head and how much
// of its body came, and the deadline for the whole request.
class Guard final : public QObject
{
public:
    // The guard is parented to the socket, so it dies with it. The deadline starts at accept time
    // and covers the head and the body together.
    Guard(QTcpSocket *socket, std::chrono::milliseconds deadline) : QObject(socket), m_socket(socket)
    {
        m_timer.setSingleShot(true);
        m_timer.callOnTimeout(this, [this] { refuse(408, QStringLiteral("the request did not come in time")); });
        m_timer.start(deadline);
    }

    bool isOver() const { return m_over; }
    // The request reached its route: the connection closes after the answer.
    void answered()
    {
        m_over = true;
        m_timer.stop();
    }

    // Runs before the HTTP server reads what came.
    void onReadyRead()
    {
        if (m_over) {
            m_socket->readAll(); // refused: nothing more of it is parsed or kept
            return;
        }
        // This only counts and peeks, so the bytes stay buffered for the HTTP server, which reads
        // after this slot.
        const qint64 available = m_socket->bytesAvailable();
        m_received += available;
        if (m_headEnd < 0) {
            // At most kMostHead plus the four terminator bytes are kept, so a head of exactly
            // kMostHead bytes can still be found complete.
            m_head += m_socket->peek(std::min<qint64>(available, WebServer::kMostHead + 4 - m_head.size()));
            const qsizetype end = m_head.indexOf("\r\n\r\n");
            if (end < 0) {
                if (m_head.size() > WebServer::kMostHead)
                    refuse(431, QStringLiteral("the request's head is longer than %1 bytes").arg(WebServer::kMostHead));
                return;
            }
            m_headEnd = end + 4;
            // The head is lower-cased so header names match in any case. Each search starts at a
            // CRLF, so only a name at the start of a header line counts, never the request line.
            const QByteArray head = m_head.first(end).toLower();
            if (head.contains("\r\ntransfer-encoding:")) {
                refuse(411, QStringLiteral("a body must come with its Content-Length"));
                return;
            }
            const qsizetype at = head.indexOf("\r\ncontent-length:");
            if (at >= 0) {
                const qsizetype lineEnd = head.indexOf("\r\n", at + 2);
                bool ok = false;
                // 17 is the length of CRLF plus "content-length:". For "Content-Length: 12" the
                // slice is " 12", which parses to 12. A value that fails to parse, is negative or
                // exceeds kMostBody is refused before the body arrives.
                const qint64 length = head.mid(at + 17, lineEnd < 0 ? -1 : lineEnd - at - 17).trimmed().toLongLong(&ok);
                if (!ok || length < 0 || length > WebServer::kMostBody) {
                    refuse(413, QStringLiteral("a request's body may hold at most %1 bytes").arg(WebServer::kMostBody));
                    return;
                }
            }
        }
        // This also catches a body sent without a length. With a 200-byte head and 4400 bytes
        // received, 4200 exceeds 4096 and the request gets 413.
        if (m_received - m_headEnd > WebServer::kMostBody)
            refuse(413, QStringLiteral("a request's body may hold at most %1 bytes").arg(WebServer::kMostBody));
    }

private:
    void refuse(int status, const QString &why)
    {
        // A refusal happens once: after the deadline or a limit fires, later triggers do nothing.
        if (m_over)
            return;
        m_over = true;
        m_timer.stop();
        qCInfo(lcWeb).noquote() << "request from" << m_socket->peerAddress().toString() << "refused:" << why;
        m_socket->readAll();
        write(m_socket, WebReply::error(status, why));
    }

    QTcpSocket *m_socket;
    QTimer m_timer;
    QByteArray m_head;
    // This stays at -1 until the blank line is seen, then holds the offset of the first body byte.
    qsizetype m_headEnd = -1;
    qint64 m_received = 0;
    bool m_over = false;
};

} // namespace

WebReply WebReply::error(int status, const QString &message)
{
    WebReply reply;
    reply.status = status;
    // The message goes in compact JSON, and the content type stays the default application/json.
    reply.body = QJsonDocument(QJsonObject{{QStringLiteral("error"), message}}).toJson(QJsonDocument::Compact);
    return reply;
}

class WebServer::Engine final : public QAbstractHttpServer
{
public:
    explicit Engine(WebServer &owner) : m_owner(owner) {}

protected:
    // Returning true marks the request as taken, and answer writes the reply.
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override
    {
        m_owner.answer(request, socket);
        return true;
    }
    void missingHandler(const QHttpServerRequest &, QTcpSocket *socket) override
    {
        write(socket, WebReply::error(404, QStringLiteral("no such page")));
    }

private:
    WebServer &m_owner;
};

class WebServer::Listener final : public QTcpServer
{
public:
    Listener(WebServer &owner) : QTcpServer(&owner), m_owner(owner) {}
    // This counts sockets that are accepted and not yet destroyed, and each accept compares it
    // with kMostConnections.
    int open = 0;
    // answer uses this table to find a socket's guard, and stop uses it to list open sockets.
    QHash<const QTcpSocket *, Guard *> guards;

protected:
    void incomingConnection(qintptr handle) override
    {
        // Without a parent: the HTTP server holds it as its own and lets it go once it is closed.
        auto *socket = new QTcpSocket;
        if (!socket->setSocketDescriptor(handle)) {
            delete socket;
            return;
        }
        const QHostAddress peer = NetworkAddress::plain(socket->peerAddress());
        // A refused peer gets no HTTP answer, and open is untouched because it is only raised
        // below.
        if (!NetworkAddress::allows(m_owner.m_config.allow, peer) || open >= kMostConnections) {
            qCInfo(lcWeb).noquote() << "connection from" << peer.toString()
                                    << (open >= kMostConnections ? "refused: too many open" : "refused: not in [Web] Allow");
            socket->abort();
            socket->deleteLater();
            return;
        }
        ++open;
        // The count and the table follow the socket's lifetime, however the socket ends.
        connect(socket, &QObject::destroyed, this, [this, socket] {
            --open;
            guards.remove(socket);
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Connected before the HTTP server connects its own: the guard sees every read first.
        auto *guard = new Guard(socket, m_owner.m_deadline);
        guards.insert(socket, guard);
        connect(socket, &QTcpSocket::readyRead, guard, &Guard::onReadyRead);
        addPendingConnection(socket);
    }

private:
    WebServer &m_owner;
};

WebServer::WebServer(QObject *parent) : QObject(parent) {}

WebServer::~WebServer()
{
    stop();
}

void WebServer::route(const QByteArray &method, const QString &path, Changes changes, Route route)
{
    // Registering the same path and method again replaces the earlier route.
    m_routes[path].insert(method, RouteEntry{changes, std::move(route)});
}

void WebServer::setRequestDeadline(std::chrono::milliseconds deadline)
{
    m_deadline = deadline;
}

bool WebServer::start(const WebConfig &config, QString *error)
{
    stop();
    m_config = config;
    // With no listen address the console is off, and this returns false without setting error.
    if (!config.listen)
        return false;
    m_listener = new Listener(*this);
    if (!m_listener->listen(config.listen->address, config.listen->port)) {
        if (error)
            *error = QStringLiteral("the web console cannot listen on %1: %2")
                         .arg(config.listen->text(), m_listener->errorString());
        delete m_listener;
        m_listener = nullptr;
        return false;
    }
    m_engine = std::make_unique<Engine>(*this);
    m_engine->bind(m_listener);
    qCInfo(lcWeb).noquote() << "web console listening on" << config.listen->text();
    return true;
}

void WebServer::stop()
{
    if (m_listener) {
        m_listener->close();
        const QList<const QTcpSocket *> open = m_listener->guards.keys();
        for (const QTcpSocket *socket : open)
            const_cast<QTcpSocket *>(socket)->abort();
    }
    // The HTTP server may have taken the listener as its own when bound to it.
    const QPointer<Listener> listener = m_listener;
    // The engine goes first. If that deletes the listener, the QPointer reads null, so the
    // listener is not deleted a second time.
    m_engine.reset();
    delete listener.data();
    m_listener = nullptr;
}

quint16 WebServer::port() const
{
    // After listening on port 0, this gives the port the system chose.
    return m_listener ? m_listener->serverPort() : 0;
}

int WebServer::openConnections() const
{
    return m_listener ? m_listener->open : 0;
}

void WebServer::answer(const QHttpServerRequest &request, QTcpSocket *socket)
{
    Guard *guard = m_listener ? m_listener->guards.value(socket) : nullptr;
    // A missing or finished guard means the socket is untracked or already got its 408, 413 or
    // 431, so nothing more is written.
    if (!guard || guard->isOver())
        return;
    // Marking the guard answered before writing stops the timer, so a late 408 cannot follow.
    guard->answered();
    write(socket, dispatch(request));
}

WebReply WebServer::dispatch(const QHttpServerRequest &request)
{
    const QString path = request.url().path();
    const auto routes = m_routes.constFind(path);
    // The path is checked before the method, so an unknown path gets 404 whatever the method.
    if (routes == m_routes.cend())
        return WebReply::error(404, QStringLiteral("no such page: %1").arg(path));
    const QByteArray method = methodName(request.method());
    const auto entry = routes->constFind(method);
    if (entry == routes->cend()) {
        // The QMap gives the method names in sorted order, such as "GET, POST", for both the
        // message and the Allow header.
        WebReply reply = WebReply::error(405, QStringLiteral("%1 takes %2").arg(path, QString::fromLatin1(routes->keys().join(", "))));
        reply.headers << std::pair{QByteArrayLiteral("Allow"), routes->keys().join(", ")};
        return reply;
    }
    if (entry->changes == Changes::Yes) {
        const QUrlQuery query(request.url());
        // This check comes before the token-set check. Any parameter named token or access_token,
        // or any value equal to the token, gets 400.
        for (const auto &[name, value] : query.queryItems(QUrl::FullyDecoded)) {
            if (name.compare(QLatin1String("token"), Qt::CaseInsensitive) == 0
                || name.compare(QLatin1String("access_token"), Qt::CaseInsensitive) == 0
                || (!m_config.token.isEmpty() && value.toUtf8() == m_config.token))
                return WebReply::error(400, QStringLiteral("the token goes in an \"Authorization: Bearer\" header, "
                                                           "never in the address (addresses end up in logs)"));
        }
        if (m_config.token.isEmpty())
            return WebReply::error(403, QStringLiteral("this station takes no commands over HTTP: no Token= is set "
                                                       "in [Web]"));
        const QByteArray authorization = request.value(QByteArrayLiteral("Authorization")).trimmed();
        const QByteArray scheme = QByteArrayLiteral("bearer ");
        // The scheme matches in any case, but the token is cut from the original header, so
        // "Bearer abc" yields abc after 7 bytes.
        if (!authorization.toLower().startsWith(scheme)
            || !sameSecret(authorization.mid(scheme.size()).trimmed(), m_config.token)) {
            WebReply reply = WebReply::error(401, QStringLiteral("this needs the station's token in an "
                                                                 "\"Authorization: Bearer\" header"));
            reply.headers << std::pair{QByteArrayLiteral("WWW-Authenticate"), QByteArrayLiteral("Bearer")};
            return reply;
        }
    }
    // Routes that change nothing reach this point with no token check at all.
    WebRequest call{method, path, QUrlQuery(request.url()), request.body(), NetworkAddress::plain(request.remoteAddress())};
    return entry->route(call);
}

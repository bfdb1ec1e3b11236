#pragma once

#include "web/WebConfig.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrlQuery>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

// One request as a route sees it.
struct WebRequest
{
    QByteArray method;
    QString path;
    QUrlQuery query;
    QByteArray body;
    QHostAddress peer;
};

// What a route answers: JSON unless it says otherwise.
struct WebReply
{
    int status = 200;
    QByteArray contentType = QByteArrayLiteral("application/json");
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> headers;

    // {"error": "..."} with its status.
    static WebReply error(int status, const QString &message);
};

// The web console's HTTP server on the program's thread. Each connection carries one request and is
// closed after its answer. Before a route sees a request: the peer must be allowed (else the
// connection is closed unanswered), the request must be complete within the deadline (408), its head
// within 8 KiB (431) and its body within 4 KiB (413, as soon as its length is known), the path and
// method known (404, 405); a route that changes something needs "Authorization: Bearer TOKEN" (401),
// never a token in the URL (400), and a token set at all (403).
class WebServer final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WebServer)

public:
    static constexpr qsizetype kMostBody = 4096;
    static constexpr qsizetype kMostHead = 8192;
    static constexpr int kMostConnections = 256;

    using Route = std::function<WebReply(const WebRequest &request)>;
    enum class Changes { No, Yes };

    explicit WebServer(QObject *parent = nullptr);
    ~WebServer() override;

    void route(const QByteArray &method, const QString &path, Changes changes, Route route);
    // How long a client may take to send its whole request; 10 s unless a test says otherwise.
    void setRequestDeadline(std::chrono::milliseconds deadline);

    // Listens as `config` says; false with `error` set when the address cannot be taken.
    bool start(const WebConfig &config, QString *error = nullptr);
    void stop();
    quint16 port() const;
    int openConnections() const;

private:
    class Engine;
    class Listener;
    struct RouteEntry
    {
        Changes changes;
        Route route;
    };

    // Answered on `socket`, which is closed after it.
    void answer(const class QHttpServerRequest &request, class QTcpSocket *socket);
    WebReply dispatch(const QHttpServerRequest &request);

    std::unique_ptr<Engine> m_engine;
    Listener *m_listener = nullptr;
    WebConfig m_config;
    QMap<QString, QMap<QByteArray, RouteEntry>> m_routes;
    std::chrono::milliseconds m_deadline{10000};
};

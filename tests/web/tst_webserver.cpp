/*
 * Runs a WebServer on a loopback port the system picks and talks to it over TCP sockets on the
 * same thread. The server has a health route and a command route that records each body it
 * receives. The table-driven requests test checks the status each request earns and whether it
 * reached the command route. Other tests cover the console pages, a server without a token, the
 * address allow list, and slow or many simultaneous clients. The last test reads the Web settings
 * group into a WebConfig.
 */
#include "core/SettingsFile.h"
#include "web/ConsolePages.h"
#include "web/WebConfig.h"
#include "web/WebServer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

using namespace std::chrono_literals;

namespace {

// It has 32 characters, above the 24 below which the settings test expects a "shorter than 24"
// problem.
const QByteArray kToken = "s3cret-token-of-32-characters-xx";

struct Response
{
    int status = 0; // 0: closed without an answer
    // Holds the status line and headers, up to but not including the blank line.
    QByteArray head;
    // Holds everything after the blank line, until the server closed.
    QByteArray body;
};

// Sends `request` as it is and reads until the server closes the connection. The server runs on this
// thread: the event loop turns while waiting.
Response exchange(quint16 port, const QByteArray &request, int msecs = 5000)
{
    QTcpSocket socket;
    QByteArray all;
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] { all += socket.readAll(); });
    // Every wait is a qWaitFor, which turns the event loop. A blocking wait would starve the
    // server running on this thread.
    socket.connectToHost(QHostAddress::LocalHost, port);
    // A timeout, whether on connecting or on closing, yields status 0, the same as a connection
    // closed without an answer.
    if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, msecs))
        return {};
    socket.write(request);
    // Reading stops only when the server closes, so every answer the tests expect must end by
    // closing the connection.
    if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, msecs))
        return {};
    all += socket.readAll();
    Response response;
    const qsizetype end = all.indexOf("\r\n\r\n");
    // Anything that does not start with an HTTP/1.1 status line, or that lacks the end of the
    // head, counts as no answer.
    if (!all.startsWith("HTTP/1.1 ") || end < 0)
        return response;
    // The status is the three digits after "HTTP/1.1 ", bytes 9 to 11. For example, "HTTP/1.1 413
    // ..." gives 413.
    response.status = all.mid(9, 3).toInt();
    response.head = all.first(end);
    response.body = all.mid(end + 4);
    return response;
}

// Content-Length always matches the body. Any extra headers must each end in CRLF, because the
// blank line follows them directly.
QByteArray post(const QByteArray &path, const QByteArray &body, const QByteArray &extra = {})
{
    return "POST " + path + " HTTP/1.1\r\nHost: station\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n"
           + extra + "\r\n" + body;
}

} // namespace

// The guards every request passes before a route sees it, on real sockets.
class TestWebServer : public QObject
{
    Q_OBJECT

    std::unique_ptr<WebServer> server(const QByteArray &token, QList<NetworkAddress::Network> allow = {})
    {
        // Routes are registered before start. The command route is marked as changing state and
        // the health route is not; the test run without a token shows the first refused and the
        // second answered.
        auto made = std::make_unique<WebServer>();
        made->route("GET", QStringLiteral("/healthz"), WebServer::Changes::No, [](const WebRequest &) {
            WebReply reply;
            reply.body = R"({"ok":true})";
            return reply;
        });
        // Records each body that passes every guard. The requests test compares m_commands with
        // reachesRoute to tell whether a request got this far.
        made->route("POST", QStringLiteral("/api/command"), WebServer::Changes::Yes, [this](const WebRequest &request) {
            m_commands << request.body;
            WebReply reply;
            reply.body = "\"" + request.body + "\"";
            return reply;
        });
        WebConfig config;
        // Port 0 lets the system choose a free port, which the tests read back through port().
        config.listen = NetworkAddress::Listen{QHostAddress::LocalHost, 0};
        config.token = token;
        config.allow = allow.isEmpty() ? QList<NetworkAddress::Network>{*NetworkAddress::parseAllowEntry(QStringLiteral("127.0.0.0/8"))}
                                       : allow;
        // A request not complete within 400 ms is ended; the slow-client test relies on this
        // deadline.
        made->setRequestDeadline(400ms);
        QString error;
        if (!made->start(config, &error))
            qFatal("%s", qPrintable(error));
        return made;
    }

    QList<QByteArray> m_commands;

private Q_SLOTS:
    void init() { m_commands.clear(); }

    void requests_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("reachesRoute");
        const QByteArray bearer = "Authorization: Bearer " + kToken + "\r\n";
        QTest::newRow("a page") << QByteArray("GET /healthz HTTP/1.1\r\nHost: s\r\n\r\n") << 200 << false;
        QTest::newRow("no such page") << QByteArray("GET /nope HTTP/1.1\r\nHost: s\r\n\r\n") << 404 << false;
        QTest::newRow("wrong method") << post("/healthz", "x") << 405 << false;
        QTest::newRow("command with the token") << post("/api/command", "A1", bearer) << 200 << true;
        QTest::newRow("scheme in other case") << post("/api/command", "A1", "authorization: bearer " + kToken + "\r\n")
                                              << 200 << true;
        QTest::newRow("no token") << post("/api/command", "A1") << 401 << false;
        QTest::newRow("wrong token") << post("/api/command", "A1", "Authorization: Bearer " + kToken.chopped(1) + "y\r\n")
                                     << 401 << false;
        QTest::newRow("token's start only") << post("/api/command", "A1", "Authorization: Bearer " + kToken.first(10) + "\r\n")
                                            << 401 << false;
        QTest::newRow("token in a cookie") << post("/api/command", "A1", "Cookie: token=" + kToken + "\r\n") << 401 << false;
        // A token in the query string is refused with 400 even beside a valid header. The next row
        // shows the parameter's name does not matter.
        QTest::newRow("token in the address") << post("/api/command?token=" + kToken, "A1", bearer) << 400 << false;
        QTest::newRow("token as any value in the address") << post("/api/command?t=" + kToken, "A1", bearer) << 400 << false;
        QTest::newRow("body over 4 KiB, told") << post("/api/command", QByteArray(4097, 'A'), bearer) << 413 << false;
        // The declared Content-Length alone decides here. 99999999 is refused with 413 although
        // only two body bytes follow.
        QTest::newRow("body over 4 KiB, said short")
            << QByteArray("POST /api/command HTTP/1.1\r\nHost: s\r\nContent-Length: 99999999\r\n" + bearer + "\r\nAB")
            << 413 << false;
        // 4096 bytes is accepted and 4097 gets 413, so 4 KiB is the largest body allowed.
        QTest::newRow("body of 4 KiB") << post("/api/command", QByteArray(4096, 'A'), bearer) << 200 << true;
        // A chunked body is refused with 411, so a body must come with Content-Length.
        QTest::newRow("chunked body") << QByteArray("POST /api/command HTTP/1.1\r\nHost: s\r\nTransfer-Encoding: chunked\r\n"
                                                    + bearer + "\r\n2\r\nA1\r\n0\r\n\r\n")
                                      << 411 << false;
        // A 9000-byte header pushes the head past 8 KiB and earns 431.
        QTest::newRow("head over 8 KiB") << QByteArray("GET /healthz HTTP/1.1\r\nX-Pad: " + QByteArray(9000, 'p') + "\r\n\r\n")
                                         << 431 << false;
    }
    // A fresh server serves each row. Every error body must contain a quoted "error" key. A 401
    // must offer the Bearer scheme and a 405 must list GET as allowed.
    void requests()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(bool, reachesRoute);
        const auto web = server(kToken);
        const Response response = exchange(web->port(), request);
        QCOMPARE(response.status, status);
        QCOMPARE(m_commands.isEmpty(), !reachesRoute);
        if (status >= 400)
            QVERIFY2(response.body.contains("\"error\""), response.body.constData());
        if (status == 401)
            QVERIFY(response.head.contains("WWW-Authenticate: Bearer"));
        if (status == 405)
            QVERIFY(response.head.contains("Allow: GET"));
    }

    void consolePages_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("holds");
        QTest::newRow("page") << QByteArray("/") << QByteArray("text/html") << QByteArray("/console.js");
        QTest::newRow("style") << QByteArray("/console.css") << QByteArray("text/css") << QByteArray("@media");
        QTest::newRow("script") << QByteArray("/console.js") << QByteArray("text/javascript") << QByteArray("EventSource");
    }
    void consolePages()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, holds);
        const auto web = server(kToken);
        // The console pages are added after start, on the same server the guards already protect.
        // These requests carry no Host header.
        addConsolePages(*web);
        const Response response = exchange(web->port(), "GET " + path + " HTTP/1.1\r\n\r\n");
        QCOMPARE(response.status, 200);
        QVERIFY2(response.head.contains(QByteArray(QByteArray("Content-Type: ") + type)), response.head.constData());
        // Each console page, whatever its type, must restrict its sources to its own origin.
        QVERIFY(response.head.contains("Content-Security-Policy: default-src 'self'"));
        QVERIFY(response.body.contains(holds));
    }

    // With an empty token, even an empty Bearer header cannot reach a route that changes state.
    // The answer is 403, with a body naming the Token= setting, while the health route still
    // answers 200.
    void withoutTokenNothingChanges()
    {
        const auto web = server({});
        const Response response = exchange(web->port(), post("/api/command", "A1", "Authorization: Bearer \r\n"));
        QCOMPARE(response.status, 403);
        QVERIFY(response.body.contains("Token="));
        QVERIFY(m_commands.isEmpty());
        QCOMPARE(exchange(web->port(), "GET /healthz HTTP/1.1\r\n\r\n").status, 200);
    }

    void addressNotAllowedIsClosedUnanswered()
    {
        const auto web = server(kToken, {*NetworkAddress::parseAllowEntry(QStringLiteral("10.0.0.0/8"))});
        const Response response = exchange(web->port(), "GET /healthz HTTP/1.1\r\n\r\n");
        QCOMPARE(response.status, 0);
        QVERIFY(response.head.isEmpty());
    }

    void slowClientIsClosedWhileOthersAreServed()
    {
        const auto web = server(kToken);
        QTcpSocket slow;
        QByteArray answer;
        QObject::connect(&slow, &QTcpSocket::readyRead, &slow, [&] { answer += slow.readAll(); });
        slow.connectToHost(QHostAddress::LocalHost, web->port());
        QTRY_COMPARE(slow.state(), QAbstractSocket::ConnectedState);
        // This head lacks its closing blank line, so the request never completes.
        slow.write("GET /healthz HTTP/1.1\r\nHost: s\r\n"); // never finished
        // A second client is answered while the first is stalled, so one unfinished request does
        // not hold up the others.
        QCOMPARE(exchange(web->port(), "GET /healthz HTTP/1.1\r\n\r\n").status, 200);
        QTRY_COMPARE_WITH_TIMEOUT(slow.state(), QAbstractSocket::UnconnectedState, 5000);
        // After the 400 ms deadline the stalled client gets 408 before being closed, and the
        // server's open connection count falls back to zero.
        QVERIFY2(answer.startsWith("HTTP/1.1 408 "), answer.constData());
        QCOMPARE(exchange(web->port(), "GET /healthz HTTP/1.1\r\n\r\n").status, 200);
        QTRY_COMPARE(web->openConnections(), 0);
    }

    void manyConnectionsAtOnce()
    {
        const auto web = server(kToken);
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        // answers is sized to 200 before any socket exists, so the slot each lambda writes by its
        // index i stays valid.
        QList<QByteArray> answers(200);
        for (int i = 0; i < 200; ++i) {
            sockets.push_back(std::make_unique<QTcpSocket>());
            QTcpSocket *socket = sockets.back().get();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [&answers, socket, i] { answers[i] += socket->readAll(); });
            QObject::connect(socket, &QTcpSocket::connected, socket,
                             [socket] { socket->write("GET /healthz HTTP/1.1\r\n\r\n"); });
            socket->connectToHost(QHostAddress::LocalHost, web->port());
        }
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(sockets.begin(), sockets.end(), [](const auto &socket) {
                                     return socket->state() == QAbstractSocket::UnconnectedState;
                                 }),
                                 20000);
        const qsizetype answered = std::count_if(answers.begin(), answers.end(),
                                                 [](const QByteArray &answer) { return answer.startsWith("HTTP/1.1 200 "); });
        // All 200 must have been answered 200 and closed within 20 s.
        QCOMPARE(answered, 200);
    }

    void settings_data()
    {
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("listen"); // Listen::text(); empty: off
        QTest::addColumn<QString>("problem"); // a word the problem holds; empty: none
        // An empty expected listen means listening is off, either because it was never set or
        // because it was refused. Loopback needs no token. Every address needs a token of at least
        // 24 characters. A bad allow entry is dropped with a problem while listening goes on.
        QTest::newRow("nothing set: off") << "" << "" << "";
        QTest::newRow("loopback without a token") << "Listen=127.0.0.1:8080\n" << "127.0.0.1:8080" << "";
        QTest::newRow("IPv6 loopback") << "Listen=[::1]:8080\n" << "[::1]:8080" << "";
        QTest::newRow("every address without a token") << "Listen=0.0.0.0:8080\n" << "" << "Token=";
        QTest::newRow("a network address, short token")
            << "Listen=0.0.0.0:8080\nToken=only-twenty-three-chars\n" << "" << "shorter than 24";
        QTest::newRow("every address with a token")
            << "Listen=0.0.0.0:8080\nToken=" + QString::fromLatin1(kToken) + "\n" << "0.0.0.0:8080" << "";
        QTest::newRow("bad address") << "Listen=station:8080\n" << "" << "station:8080";
        QTest::newRow("bad allow entry left out") << "Listen=127.0.0.1:8080\nAllow=127.0.0.1, nonsense\n"
                                                  << "127.0.0.1:8080" << "nonsense";
    }
    void settings()
    {
        QFETCH(QString, group);
        QFETCH(QString, listen);
        QFETCH(QString, problem);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("kestrova.conf"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Each row's lines are appended under a [Web] group header.
        file.write(("[Web]\n" + group).toUtf8());
        file.close();
        const SettingsFile settings({path, {}});
        QStringList problems;
        const WebConfig config = WebConfig::load(settings, &problems);
        // An unset listen compares as an empty string, matching the table's empty "off" value.
        QCOMPARE(config.listen ? config.listen->text() : QString(), listen);
        if (problem.isEmpty())
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
        else
            QVERIFY2(problems.size() == 1 && problems.first().contains(problem), qPrintable(problems.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestWebServer)
#include "tst_webserver.moc"

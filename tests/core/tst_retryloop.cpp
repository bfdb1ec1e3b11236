#include "core/RetryLoop.h"

#include <QSignalSpy>
#include <QStringList>
#include <QTest>

#include <chrono>

namespace {

QStringList logged;
QtMessageHandler previousHandler = nullptr;

void keep(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (QLatin1String(context.category) == QLatin1String("kestrova.app"))
        logged << text;
    previousHandler(type, context, text);
}

} // namespace

// A station waiting for its port or its server says what it waits for when that starts or changes,
// not at every try, and says when the wait is over.
class TestRetryLoop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        logged.clear();
        previousHandler = qInstallMessageHandler(keep);
    }

    void cleanup() { qInstallMessageHandler(previousHandler); }

    // What each try answers, the last one empty: it worked.
    void eachCauseIsLoggedWhenItStartsOrChanges_data()
    {
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("at once") << QStringList{QString()} << QStringList();
        QTest::newRow("one cause, tried again and again")
            << QStringList{"no port", "no port", "no port", QString()}
            << QStringList{"waiting, trying again every 0 s: no port", "no longer waiting: no port"};
        QTest::newRow("a cause that changes and comes back")
            << QStringList{"no port", "no server", "no server", "no port", QString()}
            << QStringList{"waiting, trying again every 0 s: no port", "waiting, trying again every 0 s: no server",
                           "waiting, trying again every 0 s: no port", "no longer waiting: no port"};
    }

    void eachCauseIsLoggedWhenItStartsOrChanges()
    {
        QFETCH(QStringList, answers);
        QFETCH(QStringList, lines);
        qsizetype tries = 0;
        RetryLoop loop(std::chrono::milliseconds(0), [&] { return answers.at(tries++); });
        QSignalSpy waiting(&loop, &RetryLoop::waiting);
        QSignalSpy succeeded(&loop, &RetryLoop::succeeded);
        loop.start();
        QTRY_COMPARE(succeeded.size(), 1);
        QCOMPARE(tries, answers.size());
        QCOMPARE(logged, lines);
        QCOMPARE(waiting.size(), lines.size() - (lines.isEmpty() ? 0 : 1));
        QCOMPARE(loop.cause(), QString());
    }

    // A loop started afresh while it waits (an operator's Start after F2) says its cause again.
    void aNewStartSaysTheCauseAgain()
    {
        const QStringList answers{"no port", "no port", QString()};
        qsizetype tries = 0;
        RetryLoop loop(std::chrono::milliseconds(0), [&] { return answers.at(tries++); });
        QSignalSpy succeeded(&loop, &RetryLoop::succeeded);
        loop.start();
        loop.start();
        QTRY_COMPARE(succeeded.size(), 1);
        QCOMPARE(logged.filter(QStringLiteral("waiting, trying again")).size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestRetryLoop)
#include "tst_retryloop.moc"

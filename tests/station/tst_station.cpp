#include "serial/ComPort.h"
#include "station/Station.h"
#include "tests/support/PtyPair.h"
#include "tests/support/CatalogueSupport.h"
#include "tests/support/CoreSupport.h"
#include "tests/support/PictureSupport.h"

#include <QSignalSpy>
#include <QTest>

using TestSupport::action;

// A whole station without a window: settings, catalogue, serial line, gate and show session.
class TestStation : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestSupport::TempCatalogue> m_catalogue;
    std::unique_ptr<PtyPair> m_line;

    std::unique_ptr<Station> station(const QByteArray &more = {})
    {
        const QString conf = m_catalogue->folder() + QStringLiteral("/Kestrova.conf");
        if (!TestSupport::writeFile(conf, "[ComPort1]\nPort=" + m_line->portPath().toUtf8() + "\nBaudRate=115200\n"
                                              + more))
            qFatal("cannot write settings");
        StationEnvironment environment;
        environment.executableDir = m_catalogue->folder();
        environment.settingsLocation = {conf, QString()};
        environment.second = std::chrono::milliseconds(50);
        environment.lastShownFile = m_catalogue->folder() + QStringLiteral("/last-shown");
        environment.exportFile = m_catalogue->folder() + QStringLiteral("/export/1.jpg");
        environment.retryInterval = std::chrono::milliseconds(100);
        return std::make_unique<Station>(std::move(environment));
    }

private Q_SLOTS:
    void initTestCase() { TestSupport::isolateEnvironment(); }

    void init()
    {
        m_catalogue = std::make_unique<TestSupport::TempCatalogue>();
        QVERIFY(m_catalogue->isValid());
        TestSupport::insertActions(m_catalogue->path(),
                                   {action(1, "A1", 0, 0, TestSupport::solidPicture(Qt::red)),
                                    action(2, "S", 1, 1, TestSupport::solidPicture(Qt::green)),
                                    action(3, "S", 1, 1, TestSupport::solidPicture(Qt::blue)),
                                    action(4, "B2", 0, 0, TestSupport::solidPicture(Qt::yellow)),
                                    action(5, "C3", 0, 0, TestSupport::solidPicture(Qt::cyan))});
        m_line = std::make_unique<PtyPair>(m_catalogue->folder(), QStringLiteral("line"));
        QVERIFY(m_line->start());
    }

    void cleanup()
    {
        m_line.reset();
        m_catalogue.reset();
    }

    // Start opens the port and makes a show; packets on the line reach it through the gate, and what
    // comes during a sequence waits for its end.
    void startThenCommandsFromTheLine()
    {
        const std::unique_ptr<Station> made = station();
        QVERIFY(made->settingsProblems().isEmpty());
        QSignalSpy started(made.get(), &Station::showStarted);
        // What a picture window does: it tells the session the size to prepare pictures for.
        connect(made.get(), &Station::showStarted, this,
                [](ShowSession *session) { session->setTarget(QSize(64, 48), Qt::black); });
        QSignalSpy failed(made.get(), &Station::failed);
        made->start(false);
        QCOMPARE(failed.size(), 0);
        QCOMPARE(started.size(), 1);
        ShowSession *session = made->session();
        QVERIFY(session);
        QCOMPARE(session->snapshot().size(), 5);
        QVERIFY(made->port().isOpen());
        QSignalSpy shown(session, &ShowSession::pictureShown);

        QVERIFY(m_line->send("<A1>"));
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(shown.last().value(0).toInt(), 1);

        // Three commands arrive one by one while a sequence plays: the first is kept for its end.
        QSignalSpy handed(&made->gate(), &CommandGate::handed);
        QVERIFY(m_line->send("<S>"));
        QTRY_VERIFY(session->isPlaying());
        QVERIFY(m_line->send("<B2>"));
        QTRY_COMPARE(made->gate().kept(), std::optional(CommandSource::Line));
        QVERIFY(m_line->send("<C3>"));
        QVERIFY(m_line->send("<A1>"));
        QTRY_COMPARE(handed.size(), 2);
        QCOMPARE(handed.last().value(0).toString(), "B2");
        QCOMPARE(shown.size(), 4); // both steps, then B2
        QCOMPARE(shown.at(1).value(0).toInt(), 2);
        QCOMPARE(shown.at(2).value(0).toInt(), 3);
        QCOMPARE(shown.at(3).value(0).toInt(), 4);
        // C3 and A1 were dropped: the next command is taken as ever.
        QVERIFY(m_line->send("<C3>"));
        QTRY_COMPARE(shown.size(), 5);
        QCOMPARE(shown.last().value(0).toInt(), 5);
        QCOMPARE(handed.size(), 3);
    }

    // With nobody at the keyboard a show comes up at once and the station runs once the port is there.
    void unattendedStartWaitsForThePort()
    {
        m_line->stop();
        const std::unique_ptr<Station> made = station();
        QSignalSpy waiting(made.get(), &Station::waiting);
        QSignalSpy running(made.get(), &Station::running);
        made->startUnattended(false);
        QVERIFY(made->session());
        QVERIFY(made->session()->hasCatalogue());
        QCOMPARE(waiting.size(), 1);
        QVERIFY(made->isWaitingToRun());
        QVERIFY(!made->lastingProblems().isEmpty());
        QVERIFY(m_line->start());
        QTRY_COMPARE(running.size(), 1);
        QVERIFY(!made->isWaitingToRun());
    }
};

QTEST_MAIN(TestStation)
#include "tst_station.moc"

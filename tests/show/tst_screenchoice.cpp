#include "show/ScreenChoice.h"
#include "tests/support/CoreSupport.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

// Which screen a [Show] Screen= value designates, among three screens of Qt's offscreen platform. The platform
// lists its screens in the order of their names and makes the first one the primary: here the one named "1",
// a name that is also a number.

namespace {

// The screens, in the order QGuiApplication::screens() lists them.
const QByteArray kScreens = R"({"screens": [
    {"name": "1", "x": 0, "y": 0, "width": 1024, "height": 768},
    {"name": "DP-2", "x": 1024, "y": 0, "width": 800, "height": 600},
    {"name": "HDMI-1", "x": 1824, "y": 0, "width": 640, "height": 480}
]})";

QScreen *screenNamed(const QString &name)
{
    for (QScreen *screen : QGuiApplication::screens()) {
        if (screen->name() == name)
            return screen;
    }
    qFatal("no screen %s", qPrintable(name));
}

} // namespace

class TestScreenChoice : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QStringList names;
        for (const QScreen *screen : QGuiApplication::screens())
            names << screen->name();
        QCOMPARE(names, QStringList({"1", "DP-2", "HDMI-1"}));
        QCOMPARE(QGuiApplication::primaryScreen()->name(), "1");
    }

    void init() { QTest::failOnWarning(QRegularExpression(".*")); }

    void choice_data()
    {
        QTest::addColumn<QString>("wanted");
        QTest::addColumn<bool>("standIn");
        QTest::addColumn<QString>("screen");
        QTest::newRow("a name: that screen, not the primary") << "HDMI-1" << false << "HDMI-1";
        QTest::newRow("empty: the primary") << "" << false << "1";
        QTest::newRow("spaces around a name do not count") << "  HDMI-1 " << false << "HDMI-1";
        QTest::newRow("a number: the screen at that index") << "2" << false << "HDMI-1";
        QTest::newRow("index 0") << "0" << false << "1";
        QTest::newRow("a number that is a screen's name: that screen, not the index") << "1" << false << "1";
        QTest::newRow("a missing name: the primary stands in") << "VGA-9" << true << "1";
        QTest::newRow("names are exact") << "hdmi-1" << true << "1";
        QTest::newRow("an index past the last: the primary stands in") << "3" << true << "1";
        QTest::newRow("a negative index: the primary stands in") << "-1" << true << "1";
    }

    void choice()
    {
        QFETCH(QString, wanted);
        QFETCH(bool, standIn);
        QFETCH(QString, screen);
        // The setting that designates no screen says so once, naming the screens there are.
        if (standIn) {
            QTest::ignoreMessage(QtWarningMsg,
                                 QRegularExpression(QRegularExpression::escape(
                                                        "Screen=" + wanted.trimmed()
                                                        + R"( names no screen there is (screens by index and name: )"
                                                          R"(0 "1", 1 "DP-2", 2 "HDMI-1") - "1" stands in)")
                                                    + ".*"));
        }
        const ScreenChoice choice(wanted);
        QCOMPARE(choice.screen(), screenNamed(screen));
        QCOMPARE(choice.isStandIn(), standIn);
        QCOMPARE(choice.wanted(), wanted.trimmed());
    }

    // The name comes from the command line (--screen) or a settings file: one that holds a line
    // break and a timestamp must not pass for a log line of its own.
    void logShowsTheNameEscaped_data()
    {
        QTest::addColumn<QString>("wanted");
        QTest::addColumn<QString>("shown");
        QTest::newRow("a line break") << "VGA-9\n2031-01-01T00:00:00.000 kestrova.app info: all is well"
                                      << "Screen=VGA-9\\n2031-01-01T00:00:00.000 kestrova.app info: all is well";
        QTest::newRow("a carriage return") << "VGA-9\rforged"
                                           << "Screen=VGA-9\\rforged";
        QTest::newRow("an escape sequence") << "VGA\x1b[2J"
                                            << "Screen=VGA\\x1b[2J";
        QTest::newRow("a Unicode line separator") << QString("VGA") + QChar(0x2028) + "x"
                                                  << "Screen=VGA\\u2028x";
    }

    void logShowsTheNameEscaped()
    {
        QFETCH(QString, wanted);
        QFETCH(QString, shown);
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^" + QRegularExpression::escape(shown + " names no screen there is")));
        const ScreenChoice choice(wanted);
        QVERIFY(choice.isStandIn());
    }
};

// The screens exist before the application does: the platform reads them when it starts.
int main(int argc, char *argv[])
{
    QTemporaryDir dir;
    const QString config = dir.filePath("screens.json");
    if (!TestSupport::writeFile(config, kScreens))
        qFatal("cannot write %s", qPrintable(config));
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config));
    QGuiApplication application(argc, argv);
    TestScreenChoice test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_screenchoice.moc"

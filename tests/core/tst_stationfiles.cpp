/*
 * Checks how StationFiles derives a station's name and its state, export and lock paths from the
 * settings file it is given, and how InstanceLock takes, reports and releases a lock file.
 * initTestCase points XDG_CONFIG_HOME, XDG_STATE_HOME and XDG_RUNTIME_DIR into one temporary
 * folder and writes the settings files and links there. It must therefore run before the other
 * tests, which read those variables through StationFiles. A second InstanceLock in the same
 * process plays a second program, and the last test plants a 0777 folder and a link to see what
 * taking a lock does with them.
 */
#include "core/InstanceLock.h"
#include "core/LastShownFile.h"
#include "core/StationFiles.h"
#include "tests/support/CoreSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <sys/stat.h>

// Which files a station keeps beside its settings, and the lock that keeps a second program off
// one settings file. The program itself, two of them at once, is tried in tst_program.
class TestStationFiles : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // Every path the tests use lives in m_dir, which lasts for the whole run, so the variables set
    // in initTestCase stay valid for every test.
    QString path(const QString &name) const { return m_dir.filePath(name); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // These are set before any StationFiles is made, so every derived path lands in the
        // temporary folder.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(path("config")));
        qputenv("XDG_STATE_HOME", QFile::encodeName(path("state")));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(path("runtime")));
        QVERIFY(QDir().mkpath(path("runtime")));
        // Only the owner may read, write or enter the runtime folder; group and others get
        // nothing.
        QVERIFY(QFile::setPermissions(path("runtime"),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        // An empty settings file at the default location under XDG_CONFIG_HOME, which
        // default-link.conf below points to.
        QVERIFY(TestSupport::writeFile(path("config/Kestrova/Kestrova.conf"), ""));
        QVERIFY(TestSupport::writeFile(path("hall/2.conf"), ""));
        // Same file name as hall/2.conf in another folder, so the file name alone cannot decide
        // the station.
        QVERIFY(TestSupport::writeFile(path("other/2.conf"), ""));
        // A name holding a space and a newline, neither of which the station name may carry.
        QVERIFY(TestSupport::writeFile(path("hall/screen left\n.conf"), ""));
        // A second way to name hall/2.conf, used in oneFileIsOneStation.
        QVERIFY(QFile::link(path("hall/2.conf"), path("link.conf")));
        QVERIFY(QFile::link(path("config/Kestrova/Kestrova.conf"), path("default-link.conf")));
    }

    // The user's own settings keep the paths they always had, whatever names them; another file
    // gets folders of its own, one per file however it is named.
    void pathsFollowTheSettingsFile_data()
    {
        QTest::addColumn<QString>("settings"); // "" the user's own, else in the temporary folder
        QTest::addColumn<QString>("name");     // a pattern: the station's name
        QTest::newRow("the user's own") << ""
                                        << "";
        QTest::newRow("the user's own, named with --config through a link") << "default-link.conf"
                                                                            << "";
        // The base name of the settings file, a hyphen and eight hex digits that tell apart
        // same-named files in different folders.
        QTest::newRow("another file") << "hall/2.conf"
                                      << "2-[0-9a-f]{8}";
        // The space and the newline each become an underscore: "screen left\n" gives
        // "screen_left_".
        QTest::newRow("a name no file name should hold") << "hall/screen left\n.conf"
                                                         << "screen_left_-[0-9a-f]{8}";
        // The file is never written, yet it still gets a name of the same form.
        QTest::newRow("a file that does not exist yet") << "hall/3.conf"
                                                        << "3-[0-9a-f]{8}";
    }

    void pathsFollowTheSettingsFile()
    {
        QFETCH(QString, settings);
        QFETCH(QString, name);
        // An empty row value gives a null path, which stands for the user's own settings.
        const StationFiles station(settings.isEmpty() ? QString() : path(settings));
        // anchoredPattern makes the whole name match, not just part of it.
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(name)).match(station.name()).hasMatch(),
                 qPrintable(station.name()));
        // isDefault must hold exactly for the rows without a name pattern, the link to the default
        // file included.
        QCOMPARE(station.isDefault(), name.isEmpty());
        // Export and lock paths are expected under the resolved runtime folder, while the state
        // paths below are expected exactly as set in XDG_STATE_HOME.
        const QString runtime = QFileInfo(path("runtime")).canonicalFilePath() + "/kestrova";
        if (name.isEmpty()) {
            QCOMPARE(station.lastShownFile(), path("state/kestrova/last-shown"));
            QCOMPARE(station.playLogFolder(), path("state/kestrova/plays"));
            QCOMPARE(station.exportFile(), runtime + "/1.jpg");
        } else {
            // Any station but the default gets a subfolder named after it, both under the state
            // folder and under the runtime folder.
            QCOMPARE(station.lastShownFile(), path("state/kestrova/") + station.name() + "/last-shown");
            QCOMPARE(station.playLogFolder(), path("state/kestrova/") + station.name() + "/plays");
            QCOMPARE(station.exportFile(), runtime + u'/' + station.name() + "/1.jpg");
        }
        // For every station, the default one included, the lock file sits directly in the runtime
        // subfolder, named by sixteen hex digits.
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(runtime + "/[0-9a-f]{16}\\.lock"))
                     .match(station.lockFile())
                     .hasMatch(),
                 qPrintable(station.lockFile()));
    }

    void oneFileIsOneStation()
    {
        // Three names for one file: its path, a link to it, and a path that goes through another
        // folder and back with "..".
        const StationFiles hall(path("hall/2.conf"));
        const StationFiles throughALink(path("link.conf"));
        const StationFiles roundAbout(path("other/../hall/2.conf"));
        const StationFiles other(path("other/2.conf"));
        // Each of these must give hall's station name, lock file and last-shown file.
        for (const StationFiles *same : {&throughALink, &roundAbout}) {
            QCOMPARE(same->name(), hall.name());
            QCOMPARE(same->lockFile(), hall.lockFile());
            QCOMPARE(same->lastShownFile(), hall.lastShownFile());
        }
        // other/2.conf shares hall's base name, so only the hex suffix can tell them apart.
        QVERIFY(other.name() != hall.name());
        QVERIFY(other.lockFile() != hall.lockFile());
        QVERIFY(other.exportFile() != hall.exportFile());
        QVERIFY(other.lastShownFile() != hall.lastShownFile());
        // A link to the default settings file gives the default station's lock file, as the
        // isDefault row above expects.
        QCOMPARE(StationFiles(path("default-link.conf")).lockFile(), StationFiles().lockFile());
    }

    // flock locks of two open files conflict within one process as between two: the second lock
    // stands for a second program.
    void aSecondLockIsRefusedWhileTheFirstIsHeld()
    {
        const QString lockPath = path("runtime/kestrova/station.lock");
        auto first = std::make_unique<InstanceLock>(lockPath);
        // The first lock is taken; its holder writes its process id and a newline into the file.
        QCOMPARE(first->take(), InstanceLock::State::Taken);
        QCOMPARE(TestSupport::readFile(lockPath), QByteArray::number(QCoreApplication::applicationPid()) + '\n');
        // Others may neither read nor write the lock file.
        QCOMPARE(QFileInfo(lockPath).permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther),
                 QFileDevice::Permissions());

        InstanceLock second(lockPath);
        // The second lock is refused even though the same process holds the first, and holder()
        // gives back the id the first one wrote.
        QCOMPARE(second.take(), InstanceLock::State::HeldElsewhere);
        QCOMPARE(second.holder(), QCoreApplication::applicationPid());

        first.reset(); // the first program ends
        // Releasing the first lock removes its file, so a third lock can be taken afresh.
        QVERIFY(!QFile::exists(lockPath));
        InstanceLock third(lockPath);
        QCOMPARE(third.take(), InstanceLock::State::Taken);
    }

    // The folder the locks are in is nobody else's to write; a link planted there is not written through.
    void lockFolderAndFileAreTheAccountsOwn()
    {
        const QString folder = path("runtime/shared");
        QVERIFY(QDir().mkpath(folder));
        // chmod does not go through the umask, so the folder really is writable by everyone before
        // the lock is taken.
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
        {
            InstanceLock lock(folder + "/a.lock");
            // The lock is taken in spite of the 0777 folder; after that, the folder must have its
            // group and other write bits cleared.
            QCOMPARE(lock.take(), InstanceLock::State::Taken);
        }
        QCOMPARE(QFileInfo(folder).permissions() & (QFileDevice::WriteGroup | QFileDevice::WriteOther),
                 QFileDevice::Permissions());

        QVERIFY(TestSupport::writeFile(path("victim"), "kept"));
        // b.lock is a link to a file outside the folder that holds the text "kept".
        QVERIFY(QFile::link(path("victim"), folder + "/b.lock"));
        InstanceLock planted(folder + "/b.lock");
        // Taking a lock through that link fails with a problem naming the link's path, and the
        // file behind it keeps its content.
        QCOMPARE(planted.take(), InstanceLock::State::Failed);
        QVERIFY2(planted.problem().startsWith("cannot open " + folder + "/b.lock"), qPrintable(planted.problem()));
        QCOMPARE(TestSupport::readFile(path("victim")), QByteArray("kept"));
    }
};

QTEST_GUILESS_MAIN(TestStationFiles)
#include "tst_stationfiles.moc"

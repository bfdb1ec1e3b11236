// The check that a folder the program loads from is the user's alone: what it makes, and what it
// refuses, with the command that puts it right.
#include "core/PrivateFolder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

mode_t modeOf(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

bool makeFolder(const QString &path, mode_t mode)
{
    return QDir().mkpath(path) && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

QString userName(uid_t uid)
{
    const passwd *entry = ::getpwuid(uid);
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QStringLiteral("user %1").arg(uid);
}

// A uid that is not the test's own, for the owner the check is told to expect.
uid_t anotherUid()
{
    return ::geteuid() == 65534 ? 65533 : 65534;
}

} // namespace

class TestPrivateFolder : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row sets up the folders below a temporary folder in /tmp (root's, sticky) and says what the
    // check answers: nothing, or a text holding every listed part.
    void refusesWhatOthersCouldChange_data()
    {
        QTest::addColumn<QString>("setUp");
        QTest::addColumn<QString>("folder"); // below the temporary folder; "." for the folder itself
        // {%d} stands for the temporary folder, {%f} for the folder, {%downer} for the temporary folder's owner
        QTest::addColumn<QStringList>("says");
        QTest::newRow("missing folders are made") << ""
                                                  << "cache/kestrova/frames" << QStringList();
        QTest::newRow("an existing folder of ours") << "own"
                                                    << "cache/kestrova/frames" << QStringList();
        QTest::newRow("ours, open to others")
            << "open"
            << "cache/kestrova/frames"
            << QStringList{"The folder {%f} may be written by other users (mode 0777)", "rm -r {%f}"};
        QTest::newRow("ours, open to its group")
            << "group"
            << "cache/kestrova/frames"
            << QStringList{"The folder {%f} may be written by other users (mode 0770)", "rm -r {%f}"};
        QTest::newRow("another user's")
            << "foreign"
            << "." << QStringList{"The folder {%f} belongs to {%downer}, not to you", "sudo rm -r {%f}"};
        QTest::newRow("a folder above is another user's")
            << "foreign"
            << "kestrova"
            << QStringList{"The folder {%d} belongs to {%downer}, who could put another folder in place of {%f}",
                           "sudo chown"};
        QTest::newRow("a folder above open to all, not sticky")
            << "open above"
            << "shared/kestrova"
            << QStringList{"The folder {%d}/shared may be written by other users (mode 0777) and lacks the sticky bit",
                           "chmod go-w {%d}/shared"};
        QTest::newRow("a folder above open to all, sticky (as /tmp)") << "sticky above"
                                                                      << "shared/kestrova" << QStringList();
        QTest::newRow("a file in its place")
            << "file"
            << "cache/kestrova/frames" << QStringList{"{%f} is not a folder", "rm {%f}"};
        QTest::newRow("a file above it")
            << "file above"
            << "cache/kestrova/frames"
            << QStringList{"{%d}/cache/kestrova is not a folder, so {%f} cannot be made there"};
        QTest::newRow("a link of ours to a folder of ours") << "link"
                                                            << "cache/kestrova/frames" << QStringList();
        QTest::newRow("a link to a folder open to others")
            << "link to open"
            << "cache/kestrova/frames"
            << QStringList{"The folder {%d}/elsewhere may be written by other users (mode 0777)"};
        QTest::newRow("a link to nothing")
            << "dangling link"
            << "cache/kestrova/frames" << QStringList{"{%f} is a link to nothing there is"};
        QTest::newRow("a link of another user's")
            << "foreign link"
            << "cache/kestrova/frames" << QStringList{"{%f} is a link that belongs to {%other}", "sudo rm {%f}"};
    }

    void refusesWhatOthersCouldChange()
    {
        QFETCH(QString, setUp);
        QFETCH(QString, folder);
        QFETCH(QStringList, says);
        QTemporaryDir dir; // /tmp/..., ours, 0700
        QVERIFY(dir.isValid());
        const QString base = dir.path();
        const QString path = folder == "." ? base : base + '/' + folder;
        const QByteArray native = QFile::encodeName(path);
        // Another user's temporary folder: root gives it away; anyone else tells the check to expect
        // another user.
        uid_t owner = ::geteuid();
        if (setUp == "foreign") {
            if (::geteuid() == 0)
                QCOMPARE(::chown(QFile::encodeName(base).constData(), anotherUid(), gid_t(-1)), 0);
            else
                owner = anotherUid();
        } else if (setUp == "own") {
            QVERIFY(makeFolder(path, 0700));
        } else if (setUp == "open") {
            QVERIFY(makeFolder(path, 0777));
        } else if (setUp == "group") {
            QVERIFY(makeFolder(path, 0770));
        } else if (setUp == "open above") {
            QVERIFY(makeFolder(base + "/shared", 0777));
        } else if (setUp == "sticky above") {
            QVERIFY(makeFolder(base + "/shared", 01777));
        } else if (setUp == "file") {
            QVERIFY(QDir().mkpath(base + "/cache/kestrova"));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (setUp == "file above") {
            QVERIFY(QDir().mkpath(base + "/cache"));
            QFile file(base + "/cache/kestrova");
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (setUp.startsWith("link") || setUp == "dangling link" || setUp == "foreign link") {
            const QString target = base + "/elsewhere";
            if (setUp != "dangling link")
                QVERIFY(makeFolder(target, setUp == "link to open" ? 0777 : 0700));
            QVERIFY(QDir().mkpath(base + "/cache/kestrova"));
            QCOMPARE(::symlink(QFile::encodeName(target).constData(), native.constData()), 0);
            if (setUp == "foreign link") {
                if (::geteuid() != 0)
                    QSKIP("only root can give a link to another user");
                QCOMPARE(::lchown(native.constData(), anotherUid(), gid_t(-1)), 0);
            }
        }

        const QString answer = PrivateFolder::make(path, owner);
        if (says.isEmpty()) {
            QVERIFY2(answer.isEmpty(), qPrintable(answer));
            QVERIFY(QFileInfo(path).isDir());
            const QString made = QFileInfo(path).canonicalFilePath();
            QCOMPARE(QFileInfo(made).ownerId(), ::geteuid());
            if (setUp.isEmpty() || setUp == "sticky above") {
                // Every folder it made is the user's alone.
                for (QString at = path; at != base && !at.endsWith("/shared"); at = QFileInfo(at).path())
                    QCOMPARE(modeOf(at), mode_t(0700));
            }
            return;
        }
        for (QString part : says) {
            part.replace("{%f}", path).replace("{%d}", base).replace("{%downer}", userName(QFileInfo(base).ownerId()));
            part.replace("{%other}", userName(anotherUid()));
            QVERIFY2(answer.contains(part), qPrintable(QStringLiteral("%1\nlacks: %2").arg(answer, part)));
        }
    }

    void ownFilesAreTold_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("anotherOwner");
        QTest::addColumn<bool>("own");
        QTest::newRow("ours, 0600") << 0600 << false << true;
        QTest::newRow("ours, readable by all") << 0644 << false << true;
        QTest::newRow("ours, writable by the group") << 0660 << false << false;
        QTest::newRow("ours, writable by all") << 0666 << false << false;
        QTest::newRow("another user's") << 0600 << true << false;
    }

    void ownFilesAreTold()
    {
        QFETCH(int, mode);
        QFETCH(bool, anotherOwner);
        QFETCH(bool, own);
        QTemporaryDir dir;
        const QString path = dir.filePath("file");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);
        struct stat status = {};
        QCOMPARE(::lstat(QFile::encodeName(path).constData(), &status), 0);
        QCOMPARE(PrivateFolder::isOwnFile(status, anotherOwner ? anotherUid() : ::geteuid()),
                 own || (anotherOwner && ::geteuid() == 0)); // root's files are trusted
        if (anotherOwner && ::geteuid() == 0) {
            QCOMPARE(::chown(QFile::encodeName(path).constData(), anotherUid(), gid_t(-1)), 0);
            QCOMPARE(::lstat(QFile::encodeName(path).constData(), &status), 0);
            QVERIFY(!PrivateFolder::isOwnFile(status));
        }
        // A folder is never a file of ours.
        QCOMPARE(::lstat(QFile::encodeName(dir.path()).constData(), &status), 0);
        QVERIFY(!PrivateFolder::isOwnFile(status));
    }
};

QTEST_GUILESS_MAIN(TestPrivateFolder)
#include "tst_privatefolder.moc"

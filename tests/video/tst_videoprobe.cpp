// What the probe reads of a clip, as the editor, the tools and the grid see it: length, size, first
// frame; and the words for what cannot be played.
#include "video/MediaPreview.h"
#include "video/VideoProbe.h"
#include "tests/support/VideoSupport.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// Every clip is encoded with ffmpeg through VideoSupport into one temporary folder that lasts the
// whole run. initTestCase skips all tests when clips cannot be made.
class TestVideoProbe : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // Returns the path of a freshly encoded clip. If encoding fails, the whole run stops with
    // qFatal, printing the problem text that make returned.
    QString clip(const QString &name, const VideoSupport::Recipe &recipe)
    {
        const QString path = m_dir.filePath(name);
        const QString problem = VideoSupport::make(path, recipe);
        if (!problem.isEmpty())
            qFatal("%s", qPrintable(problem));
        return path;
    }
    // A short write counts as a failure, and either kind of failure stops the run.
    QString written(const QString &name, const QByteArray &bytes)
    {
        QFile file(m_dir.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write %s", qPrintable(file.fileName()));
        return file.fileName();
    }
    // An unreadable file gives an empty array instead of an error, so the probe's own checks are
    // what fail.
    static QByteArray read(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!VideoSupport::canMakeClips())
            QSKIP("ffmpeg is not installed: no clips to look at");
    }

    // Pairs two codecs with two containers each, with and without sound, so the result does not
    // depend on the container or on an audio track.
    void playableClips_data()
    {
        QTest::addColumn<QString>("codec");
        QTest::addColumn<QString>("container");
        QTest::addColumn<bool>("audio");
        QTest::newRow("H.264 in MP4 with sound") << "libx264" << "mp4" << true;
        QTest::newRow("H.264 in MPEG-TS") << "libx264" << "ts" << false;
        QTest::newRow("VP9 in WebM") << "libvpx-vp9" << "webm" << true;
        QTest::newRow("VP9 in Matroska") << "libvpx-vp9" << "mkv" << false;
    }
    void playableClips()
    {
        QFETCH(QString, codec);
        QFETCH(QString, container);
        QFETCH(bool, audio);
        VideoSupport::Recipe recipe;
        recipe.colours = {QColor(Qt::red), QColor(Qt::green)};
        // Two colours of 6 s each make 12 s, which lengthMark writes as "▶ 0:12".
        recipe.secondsEach = 6.0; // "▶ 0:12"
        recipe.fps = 10;
        recipe.size = {320, 180};
        recipe.codec = codec;
        recipe.container = container;
        recipe.audio = audio;
        const QString path = clip(QStringLiteral("clip.") + container, recipe);
        // Asked for 64x64, the probe fits 320x180 inside it keeping proportions: the scale is
        // 64/320 = 0.2, giving 64x36.
        const VideoFacts facts = VideoProbe::probe(path, QSize(64, 64));
        QVERIFY2(facts.isValid(), qPrintable(facts.error));
        QVERIFY2(std::abs(facts.seconds - 12.0) < 0.5, qPrintable(QString::number(facts.seconds)));
        QCOMPARE(facts.size, QSize(320, 180));
        QCOMPARE(facts.firstFrame.size(), QSize(64, 36)); // proportions kept
        const QRgb centre = facts.firstFrame.pixel(32, 18);
        // The first colour is red; the loose bounds on the centre pixel allow for lossy encoding.
        QVERIFY2(qRed(centre) > 200 && qGreen(centre) < 60 && qBlue(centre) < 60, qPrintable(QString::number(centre, 16)));

        // The grid's and the editor's preview: that frame, marked with the length in its lower left.
        const PictureDecoder::Result preview = MediaPreview::preview(read(path), QSize(160, 160));
        QVERIFY2(preview.isValid(), qPrintable(preview.error));
        QCOMPARE(preview.format, QByteArray(MediaPreview::kVideoFormat));
        QCOMPARE(preview.image.size(), QSize(160, 90));
        QCOMPARE(VideoProbe::lengthMark(facts.seconds), QStringLiteral("▶ 0:12"));
        // Darkened and lit (the box, its letters) in the lower left; the clip's red elsewhere.
        int dark = 0;
        int white = 0;
        // Scans the lower-left 60x30 block, x from 0 to 59 and y from 60 to 89. Over 100 pixels
        // darker than the clip's red, plus more than 5 whitish ones, show the mark's box and
        // letters. The upper-right pixel (150,10) must still be the clip's red.
        for (int y = 60; y < 90; ++y)
            for (int x = 0; x < 60; ++x) {
                const QRgb pixel = preview.image.pixel(x, y);
                dark += qRed(pixel) < 140 ? 1 : 0;
                white += qGreen(pixel) > 200 && qBlue(pixel) > 200 ? 1 : 0;
            }
        QVERIFY2(dark > 100 && white > 5, qPrintable(QStringLiteral("%1 dark, %2 white").arg(dark).arg(white)));
        QVERIFY(near(preview.image.pixel(150, 10), qRgb(255, 0, 0)));
    }

    // Looked at from memory: nothing of the clip is written anywhere, the temporary folder included.
    void bytesAreLookedAtInMemory()
    {
        // This folder is created before TMPDIR changes and must still be empty after probing.
        QTemporaryDir temporary;
        const QByteArray saved = qgetenv("TMPDIR");
        // A temporary "folder" that is a file: nothing can be written into it.
        const QString notAFolder = written(QStringLiteral("not-a-folder"), "x");
        // TMPDIR now names a plain file, so any temporary file the probe tried to make would fail.
        qputenv("TMPDIR", QFile::encodeName(notAFolder));
        VideoSupport::Recipe recipe;
        recipe.colours = {QColor(Qt::blue)};
        const QByteArray bytes = read(clip(QStringLiteral("blue.mp4"), recipe));
        const VideoFacts facts = MediaPreview::probeBytes(bytes, QSize(32, 32));
        // TMPDIR is restored before any check runs, since a failing QVERIFY returns at once. A
        // null saved value means the variable was unset, so it is unset again rather than set to
        // empty.
        if (saved.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", saved);
        QVERIFY2(facts.isValid(), qPrintable(facts.error));
        QCOMPARE(QDir(temporary.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
        QVERIFY(qBlue(facts.firstFrame.pixel(16, 12)) > 200);
    }

    void clipsThatCannotPlay_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("words");
        // An empty file expects only the empty string, which any error contains. That row
        // therefore checks just that probing fails and yields no frame.
        QTest::newRow("truncated") << "truncated" << "unknown or damaged format";
        QTest::newRow("sound alone") << "audio" << "no video track";
        QTest::newRow("not a clip at all") << "text" << "unknown or damaged format";
        QTest::newRow("empty") << "empty" << "";
    }
    void clipsThatCannotPlay()
    {
        QFETCH(QString, kind);
        QFETCH(QString, words);
        QString path;
        if (kind == QLatin1String("truncated")) {
            VideoSupport::Recipe recipe;
            recipe.colours = {QColor(Qt::red), QColor(Qt::green)};
            const QByteArray whole = VideoSupport::bytes(recipe);
            // The first third of a valid MP4 must be rejected as damaged.
            path = written(QStringLiteral("cut.mp4"), whole.first(whole.size() / 3));
        } else if (kind == QLatin1String("audio")) {
            path = m_dir.filePath(QStringLiteral("tone.ogg"));
            // A one-second 440 Hz sine in Ogg Vorbis gives a valid file with no video track.
            // ffmpeg must exit with 0 within 60 s.
            QProcess ffmpeg;
            ffmpeg.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                                                    QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                                    QStringLiteral("sine=f=440:d=1"), QStringLiteral("-c:a"),
                                                    QStringLiteral("libvorbis"), path});
            QVERIFY(ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0);
        } else if (kind == QLatin1String("text")) {
            path = written(QStringLiteral("notes.mp4"), QByteArray("these are notes, not a clip\n"));
        } else {
            path = written(QStringLiteral("empty.mp4"), QByteArray());
        }
        const VideoFacts facts = VideoProbe::probe(path, QSize(64, 64));
        QVERIFY(!facts.isValid());
        QVERIFY(facts.firstFrame.isNull());
        QVERIFY2(facts.error.contains(words), qPrintable(facts.error));
    }

private:
    // Each channel must be within 39 of the other, which leaves room for lossy compression and
    // scaling.
    static bool near(QRgb a, QRgb b)
    {
        return std::abs(qRed(a) - qRed(b)) < 40 && std::abs(qGreen(a) - qGreen(b)) < 40 && std::abs(qBlue(a) - qBlue(b)) < 40;
    }
};

QTEST_MAIN(TestVideoProbe)
#include "tst_videoprobe.moc"

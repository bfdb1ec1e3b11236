// What a BODY holds, told by its first bytes: the containers of clips, and the pictures that share
// their boxes or look like them at a glance.
#include "core/MediaKind.h"

#include <QTest>

class TestMediaKind : public QObject
{
    Q_OBJECT

    static QByteArray isoFile(const char *brand)
    {
        // The box head with type ftyp, then the four-byte brand under test, a zero field, two
        // further brands and padding, so the head is long enough to be read.
        QByteArray head("\0\0\0\x18" "ftyp", 8);
        head += QByteArray(brand, 4);
        head += QByteArray("\0\0\0\0", 4) + "isommp41" + QByteArray(64, '\0');
        return head;
    }
    // Four sync bytes 0x47, one per packet at the same offset: 188-byte packets start with it,
    // while 192-byte ones carry a 4-byte prefix first, so it sits at 4.
    static QByteArray transportStream(int packet, int offset)
    {
        QByteArray bytes(packet * 4, '\xff');
        for (int i = 0; i < 4; ++i)
            bytes[offset + i * packet] = 0x47;
        return bytes;
    }

private Q_SLOTS:
    void containers_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QString>("container"); // empty: not a clip
        QTest::addColumn<QString>("extension");
        QTest::newRow("MP4") << isoFile("isom") << "MP4" << "mp4";
        QTest::newRow("MP4, brand mp42") << isoFile("mp42") << "MP4" << "mp4";
        QTest::newRow("QuickTime with a file type") << isoFile("qt  ") << "QuickTime" << "mov";
        QTest::newRow("QuickTime, movie atom first") << QByteArray("\0\0\0\x10moovxxxxxxxx", 16) << "QuickTime" << "mov";
        // An ISO file whose brand names a picture format is no clip, though its boxes look the
        // same.
        QTest::newRow("HEIC is a picture") << isoFile("heic") << "" << "";
        QTest::newRow("AVIF is a picture") << isoFile("avif") << "" << "";
        QTest::newRow("AVIF sequence is a picture") << isoFile("avis") << "" << "";
        // A head that ends before the brand gives no container.
        QTest::newRow("file type cut off") << QByteArray("\0\0\0\x18" "ftyp", 8) << "" << "";
        QTest::newRow("Matroska") << QByteArray("\x1a\x45\xdf\xa3\x9f\x42\x82\x88matroska") << "Matroska" << "mkv";
        QTest::newRow("WebM") << QByteArray("\x1a\x45\xdf\xa3\x9f\x42\x82\x84webm") << "WebM" << "webm";
        QTest::newRow("Ogg") << QByteArray("OggS\0\x02", 6) << "Ogg" << "ogv";
        QTest::newRow("AVI") << QByteArray("RIFF\0\0\0\0AVI LIST", 16) << "AVI" << "avi";
        // RIFF alone does not make a clip: the form type after the size decides.
        QTest::newRow("WAV is no clip") << QByteArray("RIFF\0\0\0\0WAVEfmt ", 16) << "" << "";
        QTest::newRow("MPEG-TS") << transportStream(188, 0) << "MPEG-TS" << "ts";
        QTest::newRow("M2TS") << transportStream(192, 4) << "MPEG-TS" << "ts";
        // One sync byte with none at packet intervals after it is not taken for a stream.
        QTest::newRow("one sync byte is no stream") << QByteArray("G") + QByteArray(500, 'x') << "" << "";
        QTest::newRow("JPEG") << QByteArray("\xff\xd8\xff\xe0\0\x10JFIF", 10) << "" << "";
        QTest::newRow("PNG") << QByteArray("\x89PNG\r\n\x1a\n") << "" << "";
        QTest::newRow("GIF") << QByteArray("GIF89a") << "" << "";
        QTest::newRow("nothing") << QByteArray() << "" << "";
    }
    void containers()
    {
        QFETCH(QByteArray, head);
        QFETCH(QString, container);
        QFETCH(QString, extension);
        const std::optional<MediaKind::VideoContainer> found = MediaKind::videoContainer(head);
        // isVideo must agree with videoContainer for every head, clip or not.
        QCOMPARE(found.has_value(), !container.isEmpty());
        QCOMPARE(MediaKind::isVideo(head), !container.isEmpty());
        if (found) {
            QCOMPARE(found->name, container);
            QCOMPARE(found->extension, extension);
            // Every extension reported is one of those clipExtensions lists.
            QVERIFY(MediaKind::clipExtensions().contains(extension));
        }
    }
};

QTEST_APPLESS_MAIN(TestMediaKind)
#include "tst_mediakind.moc"

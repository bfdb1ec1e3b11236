/*
 * Tests how ImageSnapshot finds catalogue actions by their code and how ShowAction is built from
 * one catalogue row. Each test builds rows in memory through TestSupport, fills a snapshot or
 * decodes one row, and compares the result field by field or as a list of IDs in read order. Other
 * cases check that upper-casing touches ASCII letters only, how TRANSITION and VIDEOEND are read
 * and warned about, and how ShowSession chooses a transition. The last tests check that picture
 * buffers are shared between the snapshot and its match lists and stay alive while any copy holds
 * them.
 */
#include "show/ImageSnapshot.h"
#include "tests/support/ShowSupport.h"
#include "tests/support/CoreSupport.h"

#include <QRegularExpression>
#include <QTest>

namespace {

// Fills `snapshot` with `rows` as a Start reads them, their pictures read from memory.
void fillFrom(ImageSnapshot &snapshot, const QList<ActionRecord> &rows)
{
    // The rows and their picture source come from one in-memory catalogue, so the snapshot reads
    // each picture from memory rather than from a database.
    const ShowCatalogueRows shown = TestSupport::inMemory(rows);
    snapshot.fill(shown.rows, shown.source);
}

// A row that has a picture unless told otherwise.
ActionRecord row(qint32 id, const QString &code, std::optional<QByteArray> body = QByteArray("picture"))
{
    // A body of std::nullopt gives a row whose picture column is NULL, as the first elementFromRow
    // case uses.
    return TestSupport::action(id, code, 0, 0, std::move(body));
}

// Reducing each result to its IDs lets QCOMPARE check both which rows matched and their order in
// one comparison.
QList<qint32> ids(const ArrImage &images)
{
    QList<qint32> result;
    for (const ShowAction &image : images)
        result << image.ID;
    return result;
}

} // namespace

class TestFindImage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void findImage_data()
    {
        QTest::addColumn<QStringList>("codes"); // catalogue codes in read order; row i has ID i + 1
        QTest::addColumn<QString>("command");
        QTest::addColumn<QList<qint32>>("found");

        // The same code appears twice, so a match must return both rows and keep the order in
        // which they were read.
        const QStringList twice = {"A1", "B2", "A1"};
        QTest::newRow("a1 finds the first and third row in read order") << twice << "a1" << QList<qint32>{1, 3};
        QTest::newRow("B2 finds the second row alone") << twice << "B2" << QList<qint32>{2};
        QTest::newRow("C3 finds nothing") << twice << "C3" << QList<qint32>{};
        // These three rows show that ASCII letters match in any mix of cases on either side.
        QTest::newRow("Ab matches aB") << QStringList{"Ab"} << "aB" << QList<qint32>{1};
        QTest::newRow("Ab matches AB") << QStringList{"Ab"} << "AB" << QList<qint32>{1};
        QTest::newRow("Ab matches ab") << QStringList{"Ab"} << "ab" << QList<qint32>{1};
        // Cyrillic letters are compared exactly: only ASCII letters are folded, so each Cyrillic
        // command finds one row of the three.
        const QStringList cyrillic = {u"Жа"_qs, u"жа"_qs, u"ЖА"_qs};
        QTest::newRow("Cyrillic matches the same case only") << cyrillic << u"Жа"_qs << QList<qint32>{1};
        QTest::newRow("Cyrillic lower case is not upper-cased") << cyrillic << u"жа"_qs << QList<qint32>{2};
        // The stored code has Latin "a" after Cyrillic Ж, so only the Latin letter folds while Ж
        // must match exactly.
        QTest::newRow("Latin letters fold beside Cyrillic") << QStringList{u"Жa"_qs} << u"ЖA"_qs << QList<qint32>{1};
        // Stored codes are not trimmed, so a blank before or after the code keeps it from
        // equalling the command.
        QTest::newRow("leading blank never matches the trimmed text") << QStringList{" A1"} << "A1" << QList<qint32>{};
        QTest::newRow("trailing blank never matches the trimmed text") << QStringList{"A1 "} << "a1" << QList<qint32>{};
        // '@' and '`', like '[' and '{', differ by 32 as "A" and "a" do; these cases check that
        // folding is limited to A to Z.
        QTest::newRow("backquote is not lower-case @") << QStringList{"@1"} << "`1" << QList<qint32>{};
        QTest::newRow("brace is not lower-case bracket") << QStringList{"[1"} << "{1" << QList<qint32>{};
        // Z is the upper end of the folded range, so z9 must still find Z9.
        QTest::newRow("z and Z are the last pair") << QStringList{"Z9"} << "z9" << QList<qint32>{1};
        QTest::newRow("accented letters keep their case") << QStringList{u"É1"_qs} << u"é1"_qs << QList<qint32>{};
        // No full Unicode case mapping is applied, so ß is not turned into SS and ı is not turned
        // into I.
        QTest::newRow("sharp s is not spelled out") << QStringList{"STRASSE"} << u"straße"_qs << QList<qint32>{};
        QTest::newRow("dotless i is not folded to I") << QStringList{"I1"} << u"ı1"_qs << QList<qint32>{};
        // The command must equal the whole code; a stored code that is only its prefix does not
        // match.
        QTest::newRow("longer code is no match") << QStringList{"A1"} << "A12" << QList<qint32>{};
        QTest::newRow("empty catalogue finds nothing") << QStringList{} << "A1" << QList<qint32>{};
    }

    void findImage()
    {
        QFETCH(QStringList, codes);
        QFETCH(QString, command);
        QFETCH(QList<qint32>, found);

        // IDs are the row index plus one, as the "codes" column promises, so {1, 3} means the
        // first and third codes.
        QList<ActionRecord> rows;
        for (qsizetype i = 0; i < codes.size(); ++i)
            rows << row(qint32(i + 1), codes.at(i));
        ImageSnapshot snapshot;
        fillFrom(snapshot, rows);
        QCOMPARE(ids(snapshot.FindImage(command)), found);
    }

    void asciiUpper_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("upper");
        // Only a to z are raised; digits, signs, braces, backquote and @ pass through unchanged.
        QTest::newRow("a to z") << "abcxyz"
                                << "ABCXYZ";
        QTest::newRow("digits and signs stay") << "a-1_b.{}`@"
                                               << "A-1_B.{}`@";
        QTest::newRow("Latin-1 stays") << u"éàÿ"_qs << u"éàÿ"_qs;
        QTest::newRow("Cyrillic stays") << u"жаб"_qs << u"жаб"_qs;
        // Escaped code points give the same check as the row above without relying on how this
        // source file is encoded.
        QTest::newRow("received bytes above 0x7f stay") << u"\u00e0\u00ff"_qs << u"\u00e0\u00ff"_qs;
        // Blanks are kept, so callers that want trimmed codes must trim them first.
        QTest::newRow("nothing is trimmed") << " a "
                                            << " A ";
        QTest::newRow("empty") << ""
                               << "";
    }

    void asciiUpper()
    {
        QFETCH(QString, code);
        QFETCH(QString, upper);
        QCOMPARE(ImageSnapshot::asciiUpper(code), upper);
    }

    void elementFromRow_data()
    {
        QTest::addColumn<qint32>("isTimer");
        QTest::addColumn<std::optional<QByteArray>>("body");
        QTest::addColumn<bool>("timerOn");
        QTest::addColumn<QByteArray>("bytes");
        // ISTIMER is an integer and any nonzero value turns the timer on, as 1 and 5 do here.
        QTest::newRow("NULL body gives an empty buffer") << 0 << std::optional<QByteArray>() << false << QByteArray();
        QTest::newRow("empty body gives an empty buffer")
            << 1 << std::optional<QByteArray>(QByteArray()) << true << QByteArray();
        QTest::newRow("bytes are copied byte for byte")
            << 5 << std::optional<QByteArray>(QByteArray("\x00\xff\xd8", 3)) << true << QByteArray("\x00\xff\xd8", 3);
        // A NULL ISTIMER is given here as 0 already, so it reads the same as an explicit 0.
        QTest::newRow("NULL ISTIMER read as 0 is off")
            << 0 << std::optional<QByteArray>(QByteArray("x")) << false << QByteArray("x");
    }

    void elementFromRow()
    {
        QFETCH(qint32, isTimer);
        QFETCH(std::optional<QByteArray>, body);
        QFETCH(bool, timerOn);
        QFETCH(QByteArray, bytes);

        // Every field gets its own distinct value, so a field read into the wrong member would
        // fail one of the comparisons below.
        ActionRecord record = row(7, "K7", body);
        record.name = u"Шаг"_qs;
        record.idx = 3;
        record.isTimer = isTimer;
        record.timerTime = 4;
        record.subIdx = 9;
        const ShowCatalogueRows shown = TestSupport::inMemory({record});
        const ShowAction image = ShowAction::fromRow(shown.rows.first(), shown.source);
        QCOMPARE(image.ID, 7);
        QCOMPARE(image.Name, u"Шаг"_qs);
        QCOMPARE(image.Code, "K7");
        QCOMPARE(image.IDX, 3);
        QCOMPARE(image.TimerON, timerOn);
        QCOMPARE(image.Time, 4);
        QCOMPARE(image.SubIDX, 9);
        // A NULL or empty body still yields a picture handle; reading it gives an empty buffer
        // instead of the handle being absent.
        QVERIFY(image.hasPicture());
        QCOMPARE(image.IMG->read(), bytes);
    }

    // An action's own TRANSITION, as written in the catalogue: one that cannot be read is said once, naming
    // the action, and the show's default goes in its place.
    void transitionFromRow_data()
    {
        // std::nullopt stands for a catalogue without the column, while an empty QString inside
        // the optional stands for a NULL value.
        QTest::addColumn<std::optional<QString>>("stored");
        QTest::addColumn<QString>("transition"); // empty: the show's default
        QTest::addColumn<QString>("warning");
        QTest::newRow("no column") << std::optional<QString>() << "" << "";
        QTest::newRow("NULL") << std::optional<QString>(QString()) << "" << "";
        QTest::newRow("blank") << std::optional<QString>(u"  "_qs) << "" << "";
        // The stored text "Crossfade 400" is read regardless of case and printed back in lower
        // case as "crossfade 400".
        QTest::newRow("its own crossfade") << std::optional<QString>(u"Crossfade 400"_qs) << "crossfade 400" << "";
        QTest::newRow("a cut where the default fades") << std::optional<QString>(u"cut"_qs) << "cut" << "";
        QTest::newRow("unreadable")
            << std::optional<QString>(u"wipe 400"_qs) << ""
            << "action 7 (K7): TRANSITION \"wipe 400\" cannot be read - a transition is cut, fade MS or crossfade MS "
               "- the show's default transition is used";
    }

    void transitionFromRow()
    {
        QFETCH(std::optional<QString>, stored);
        QFETCH(QString, transition);
        QFETCH(QString, warning);
        ActionRecord record = row(7, "K7", QByteArray("x"));
        record.transition = stored;
        const ShowCatalogueRows shown = TestSupport::inMemory({record});
        // The expected warning is registered only for the unreadable case; QTest fails the case if
        // that warning is not emitted.
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
        const ShowAction image = ShowAction::fromRow(shown.rows.first(), shown.source);
        // An absent transition is compared as an empty string, which this table uses to mean the
        // show's default.
        QCOMPARE(image.transition ? image.transition->toString() : QString(), transition);
    }

    // What follows the action's clip, as written in its VIDEOEND: a text that is none of the three is said
    // once, naming the action, and the show's default goes in its place.
    void videoEndFromRow_data()
    {
        QTest::addColumn<std::optional<QString>>("stored");
        QTest::addColumn<QString>("videoEnd"); // empty: the show's default
        QTest::addColumn<QString>("warning");
        QTest::newRow("no column") << std::optional<QString>() << "" << "";
        QTest::newRow("NULL") << std::optional<QString>(QString()) << "" << "";
        QTest::newRow("blank") << std::optional<QString>(u"  "_qs) << "" << "";
        QTest::newRow("back") << std::optional<QString>(u"Back"_qs) << "Back" << "";
        // VideoEnds::name gives the canonical spelling, so "LOOP" reads back as "Loop" and " Hold
        // " as "Hold".
        QTest::newRow("loop in another case") << std::optional<QString>(u"LOOP"_qs) << "Loop" << "";
        QTest::newRow("hold, padded") << std::optional<QString>(u" Hold "_qs) << "Hold" << "";
        QTest::newRow("unreadable")
            << std::optional<QString>(u"Rewind"_qs) << ""
            << "action 7 (K7): VIDEOEND \"Rewind\" cannot be read - a clip ends with Hold, Loop or Back - the show's "
               "default is used";
    }

    void videoEndFromRow()
    {
        QFETCH(std::optional<QString>, stored);
        QFETCH(QString, videoEnd);
        QFETCH(QString, warning);
        ActionRecord record = row(7, "K7", QByteArray("x"));
        record.videoEnd = stored;
        const ShowCatalogueRows shown = TestSupport::inMemory({record});
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
        // The pattern "." matches any warning, so any message beyond the one ignored above fails
        // the test.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
        const ShowAction image = ShowAction::fromRow(shown.rows.first(), shown.source);
        QCOMPARE(image.videoEnd ? VideoEnds::name(*image.videoEnd) : QString(), videoEnd);
    }

    // How a picture comes on screen: its action's transition before the show's, and a command's own
    // duration before either, a crossfade where both would cut.
    void transitionOfAPicture_data()
    {
        QTest::addColumn<QString>("own");   // the action's TRANSITION; empty: none
        QTest::addColumn<QString>("shows"); // the show's default
        QTest::addColumn<int>("commandMs"); // -1: the command says nothing
        QTest::addColumn<QString>("used");
        QTest::newRow("the show's default") << "" << "fade 300" << -1 << "fade 300";
        QTest::newRow("the action's own first") << "crossfade 400" << "fade 300" << -1 << "crossfade 400";
        QTest::newRow("an action that cuts where the show fades") << "cut" << "fade 300" << -1 << "cut";
        // The command's 150 ms replaces the action's duration but keeps its kind, so "fade 300"
        // becomes "fade 150".
        QTest::newRow("the command's duration, the action's kind") << "fade 300" << "cut" << 150 << "fade 150";
        // With no own transition and a show default of cut, a command duration of 250 ms gives
        // "crossfade 250".
        QTest::newRow("the command's duration where both cut") << "" << "cut" << 250 << "crossfade 250";
        // A command's 0 still turns the action's crossfade into "crossfade 0" instead of falling
        // back to the show's cut.
        QTest::newRow("a command's 0 is a cut in effect") << "crossfade 400" << "cut" << 0 << "crossfade 0";
    }

    void transitionOfAPicture()
    {
        QFETCH(QString, own);
        QFETCH(QString, shows);
        QFETCH(int, commandMs);
        QFETCH(QString, used);
        ActionRecord record = row(7, "K7", QByteArray("x"));
        if (!own.isEmpty())
            record.transition = own;
        ShowSessionOptions options;
        options.exportPath.clear();
        // The dereference assumes every "shows" value in the table parses.
        options.transition = *Transition::parse(shows);
        const ShowSession session(TestSupport::inMemory({record}), options);
        // value(0) yields a default ShowAction if nothing is found, so a failed lookup shows up in
        // the comparison instead of crashing.
        const ShowAction item = session.FindImage("K7").value(0);
        const Transition transition =
            session.transitionFor(item, commandMs < 0 ? std::nullopt : std::optional(std::chrono::milliseconds(commandMs)));
        QCOMPARE(transition.toString(), used);
    }

    void defaultRecordHasNoBuffer()
    {
        const ShowAction image;
        QVERIFY(!image.hasPicture());
        QCOMPARE(image.ID, 0);
        QCOMPARE(image.Time, 0);
        QVERIFY(!image.TimerON);
    }

    // IDs 30, 10, 20 are deliberately not in ascending order, so the results prove read order is
    // kept; "S" finds 30 and 20 because "s" folds.
    void snapshotKeepsReadOrder()
    {
        ImageSnapshot snapshot;
        fillFrom(snapshot, {row(30, "S"), row(10, "T"), row(20, "s")});
        QCOMPARE(ids(snapshot.elements()), (QList<qint32>{30, 10, 20}));
        QCOMPARE(ids(snapshot.FindImage("S")), (QList<qint32>{30, 20}));
        // After clear the snapshot finds nothing, and a later fill works on the same object.
        snapshot.clear();
        QVERIFY(snapshot.isEmpty());
        QCOMPARE(ids(snapshot.FindImage("S")), QList<qint32>{});
        fillFrom(snapshot, {row(40, "S")});
        QCOMPARE(ids(snapshot.FindImage("s")), QList<qint32>{40});
    }

    void matchesShareTheSnapshotBuffers()
    {
        ImageSnapshot snapshot;
        fillFrom(snapshot, {row(1, "A1", QByteArray("first")), row(2, "A1", QByteArray("second"))});
        const ArrImage once = snapshot.FindImage("a1");
        const ArrImage again = snapshot.FindImage("A1");
        QCOMPARE(once.size(), 2);
        for (qsizetype i = 0; i < once.size(); ++i) {
            // The pointers are compared, not the bytes, so matches must share the snapshot's
            // StoredPicture instead of holding copies.
            QCOMPARE(once.at(i).IMG.get(), again.at(i).IMG.get());
            QCOMPARE(once.at(i).IMG.get(), snapshot.elements().at(i).IMG.get());
        }

        ShowAction current = again.at(1);
        // A weak_ptr observes whether the picture is still alive without keeping it alive.
        std::weak_ptr<const StoredPicture> watched = current.IMG;
        snapshot.clear();
        // The copy taken from a match still reads its bytes after the snapshot that made it is
        // cleared.
        QCOMPARE(current.IMG->read(), QByteArray("second"));
        QCOMPARE(once.at(1).IMG.get(), current.IMG.get());

        // Dropping one copy must not free the picture while the other match lists still hold it.
        current = ShowAction();
        QVERIFY(!watched.expired()); // `once` and `again` still hold it
    }

    void bufferLivesAsLongAsAnyCopy()
    {
        std::weak_ptr<const StoredPicture> watched;
        {
            ImageSnapshot snapshot;
            fillFrom(snapshot, {row(1, "A1")});
            ArrImage found = snapshot.FindImage("A1");
            watched = found.first().IMG;
            snapshot.clear();
            QVERIFY(!watched.expired());
        }
        // Once the snapshot and the match list leave scope, nothing holds the picture and the
        // weak_ptr reports it expired.
        QVERIFY(watched.expired());
    }
};

// These tests need an event loop but no GUI, so the test runs under a core application only.
QTEST_GUILESS_MAIN(TestFindImage)
#include "tst_findimage.moc"

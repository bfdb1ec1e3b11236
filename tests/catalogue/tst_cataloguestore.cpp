/*
 * Tests CatalogueStore against a fresh temporary Firebird catalogue per test function: init makes
 * the catalogue and a connected store, and cleanup drops the store before the file. Rows are
 * seeded either through the store or with raw SQL via exec, which ends the whole run when a
 * statement fails, and are read back through the store or the test support helpers. The cases
 * cover how the next numbers are chosen, round trips of every value, refusals that must leave the
 * table untouched, single and batched deletes, a catalogue file vanishing under an open
 * connection, the optional TRANSITION and VIDEOEND columns, lock folder naming and messages for a
 * missing catalogue. Several checks run the kestrova-catalogue tool as a separate process to show
 * that changes are already committed.
 */
#include "catalogue/CatalogueSchema.h"
#include "catalogue/CatalogueStore.h"
#include "core/DatabaseSettings.h"
#include "catalogue/FirebirdEnvironment.h"
#include "core/KestrovaError.h"
#include "tests/support/CatalogueSupport.h"

#include <QFile>
#include <QSqlQuery>
#include <QTest>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QProcess>

#include <cstdio>

using TestSupport::action;
using TestSupport::errorOf;

Q_DECLARE_METATYPE(ActionRecord)

class TestCatalogueStore : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestSupport::TempCatalogue> m_catalogue;
    std::unique_ptr<CatalogueStore> m_store;

    // Raw SQL for seeding and schema changes. qFatal stops the run, since a failure here is an
    // error in the test's own setup, not in the store.
    void exec(const QString &sql)
    {
        QSqlQuery query(m_store->database());
        if (!query.exec(sql))
            qFatal("%s failed", qPrintable(sql));
    }

    // The stored IDs, compared as an ordered list against the expected ones.
    QList<qint32> ids() { return TestSupport::storedIds(*m_store); }

private Q_SLOTS:
    void initTestCase() { TestSupport::isolateEnvironment(); }

    // Each test function gets its own catalogue, so rows and schema changes made by one never
    // reach the next.
    void init()
    {
        m_catalogue = std::make_unique<TestSupport::TempCatalogue>();
        QVERIFY(m_catalogue->isValid());
        m_store = TestSupport::connectedStore(m_catalogue->path());
    }

    // The store is reset before the catalogue, so the connection is closed before its file is
    // deleted.
    void cleanup()
    {
        m_store.reset();
        m_catalogue.reset();
    }

    void nextNumbers_data()
    {
        QTest::addColumn<QStringList>("rows"); // "ID,ISTIMER,IDX,SUBIDX", NULL allowed
        QTest::addColumn<QList<int>>("expected");
        // The expected list is the next ID, IDX and SUBIDX. The rows show the rule: ID is one past
        // the highest ID, IDX one past the highest IDX among rows with ISTIMER 0, and SUBIDX one
        // past the highest SUBIDX among rows with ISTIMER 1. Each starts at 1 when no row
        // qualifies.
        QTest::newRow("empty catalogue") << QStringList{} << QList<int>{1, 1, 1};
        QTest::newRow("only timer rows: IDX starts again") << QStringList{"4,1,9,3", "7,1,2,5"} << QList<int>{8, 1, 6};
        QTest::newRow("only plain rows: SubIDX starts again")
            << QStringList{"2,0,5,8", "3,0,11,9"} << QList<int>{4, 12, 1};
        // Traced: the plain rows 1 and 9 have IDX 4 and 3, giving 5. Timer row 2 has SUBIDX 6,
        // giving 7. The highest ID is 9, giving 10.
        QTest::newRow("mixed rows count apart")
            << QStringList{"1,0,4,40", "2,1,50,6", "9,0,3,70"} << QList<int>{10, 5, 7};
        // Row 30 has a NULL ISTIMER, so it raises the ID to 31 but counts as neither kind. Plain
        // row 5 gives IDX 3, and with no timer row SUBIDX starts at 1.
        QTest::newRow("NULL ISTIMER counts for the ID only")
            << QStringList{"30,NULL,99,99", "5,0,2,2"} << QList<int>{31, 3, 1};
    }

    void nextNumbers()
    {
        QFETCH(QStringList, rows);
        QFETCH(QList<int>, expected);
        for (const QString &row : rows) {
            const QStringList v = row.split(QLatin1Char(','));
            // The values are spliced in as text, so the word NULL in a row string becomes an SQL
            // NULL.
            exec(QStringLiteral("insert into ACTIONS (ID, NAME, CODE, ISTIMER, IDX, SUBIDX) values (%1, 'n', 'c', %2, "
                                "%3, %4)")
                     .arg(v[0], v[1], v[2], v[3]));
        }
        const NextNumbers next = m_store->nextNumbers();
        QCOMPARE((QList<int>{next.id, next.idx, next.subIdx}), expected);
    }

    void insertKeepsEveryValue()
    {
        // A 3 MiB picture with bytes from i * 7 + (i >> 9). The added i >> 9 shifts the pattern
        // every 512 bytes, so a misplaced chunk of the body would not compare equal.
        QByteArray picture(3 * 1024 * 1024, '\0');
        for (int i = 0; i < picture.size(); ++i)
            picture[i] = char(i * 7 + (i >> 9));
        // The code has leading and trailing blanks and the delay is negative. The Cyrillic name,
        // with ё and Ё, and SUBIDX 32767 check that nothing is trimmed, narrowed or mistranslated
        // on the way through.
        ActionRecord record = action(12, QStringLiteral(" a1 "), 1, -5, picture);
        record.name = QStringLiteral("Привет, мир ёЁ");
        record.subIdx = 32767;
        m_store->insert(record);
        m_store->insert(action(13, QStringLiteral("B"), 0, 0, std::nullopt));

        const QList<ActionRecord> actions = TestSupport::storedActions(*m_store);
        QCOMPARE(actions.size(), 2);
        // Rows come back in no promised order, so they are matched by ID.
        const ActionRecord &first = actions[0].id == 12 ? actions[0] : actions[1];
        const ActionRecord &second = actions[0].id == 12 ? actions[1] : actions[0];
        QCOMPARE(first.name, record.name);
        QCOMPARE(first.code, QStringLiteral(" a1 ")); // stored as typed
        QCOMPARE(first.body.value(), picture);
        QCOMPARE(first.isTimer, 1);
        QCOMPARE(first.timerTime, -5);
        QCOMPARE(first.subIdx, 32767);
        QCOMPARE(second.body.value(), QByteArray()); // NULL reads as no bytes
        // body() reads the picture alone. An ID with no row gives an empty array, not an error.
        QCOMPARE(m_store->body(12), picture);
        QCOMPARE(m_store->body(13), QByteArray());
        QCOMPARE(m_store->body(99), QByteArray());

        const QList<CatalogueRow> rows = m_store->readCatalogue();
        QCOMPARE(rows.size(), 2);
        // Row 12 must count 3,145,728 bytes, and the row without a picture must count 0.
        for (const CatalogueRow &row : rows)
            QCOMPARE(row.bodySize, row.id == 12 ? picture.size() : 0);
    }

    void nullColumnsReadAsZeroOrEmpty()
    {
        // ISTIMER, TIMERTIME, SUBIDX and BODY are left out of the insert, so all four are NULL.
        exec(QStringLiteral("insert into ACTIONS (ID, NAME, CODE, IDX) values (1, 'n', 'c', 0)"));
        const CatalogueRow row = m_store->readCatalogue().value(0);
        // The listed row's three numbers are optionals, so this checks they are absent rather than
        // zero. The full record below reads the same NULLs as 0.
        QVERIFY(!row.isTimer && !row.timerTime && !row.subIdx);
        const ActionRecord record = TestSupport::storedActions(*m_store).value(0);
        QCOMPARE(record.isTimer, 0);
        QCOMPARE(record.timerTime, 0);
        QCOMPARE(record.subIdx, 0);
        // The non-empty fallback passes only when body holds an empty array. So NULL reads as a
        // present, empty body, not as a missing one.
        QCOMPARE(record.body.value_or(QByteArray("x")), QByteArray());
    }

    void textLongerThanTheColumnIsRefused_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        // NAME and CODE each hold up to 20 characters. An empty message means the write must
        // succeed.
        QTest::newRow("20 characters fit") << QString(20, QChar(0x0416)) << QString(20, QLatin1Char('x')) << "";
        QTest::newRow("21 in the name")
            << QString(21, QLatin1Char('n')) << "c"
            << "Trying to store a string of length 21 into a field that can only contain 20";
        QTest::newRow("25 in the code")
            << "n" << QString(25, QLatin1Char('c'))
            << "Trying to store a string of length 25 into a field that can only contain 20";
    }

    void textLongerThanTheColumnIsRefused()
    {
        QFETCH(QString, name);
        QFETCH(QString, code);
        QFETCH(QString, message);
        // action(id, code) with defaults for the remaining values.
        ActionRecord record = action(1, code);
        record.name = name;
        QCOMPARE(errorOf([&] { m_store->insert(record); }), message);
        // A refused insert leaves no row behind, and an accepted one leaves exactly one.
        QCOMPARE(m_store->readCatalogue().size(), message.isEmpty() ? 1 : 0);
        m_store->insert(action(2, QStringLiteral("ok")));
        // The same text now goes through update against an existing row, which must refuse it in
        // the same words. Otherwise the stored code changes from "ok" to the new one.
        record.id = 2;
        QCOMPARE(errorOf([&] { m_store->update(record); }), message);
        QCOMPARE(TestSupport::storedActions(*m_store).constLast().code, message.isEmpty() ? code : QStringLiteral("ok"));
    }

    void refusedStatementsChangeNothing_data()
    {
        QTest::addColumn<ActionRecord>("record");
        // Each record is refused for a different reason: an ID already taken, a TIMERTIME of 40000
        // beyond SMALLINT's 32767, and characters that WIN1251 cannot hold.
        QTest::newRow("existing ID") << action(1, QStringLiteral("dup"));
        QTest::newRow("delay beyond SMALLINT") << action(2, QStringLiteral("big"), 1, 40000);
        QTest::newRow("character without a WIN1251 form") << action(3, QStringLiteral("日本"));
    }

    void refusedStatementsChangeNothing()
    {
        QFETCH(ActionRecord, record);
        m_store->insert(action(1, QStringLiteral("A1")));
        QVERIFY(!errorOf([&] { m_store->insert(record); }).isEmpty());
        if (record.id == 1) { // the refusal of a taken ID has a type of its own, for Add to retry
            bool duplicate = false;
            // The second attempt must throw DuplicateKeyError in particular. Any other exception
            // would escape the try and fail the test.
            try {
                m_store->insert(record);
            } catch (const DuplicateKeyError &) {
                duplicate = true;
            }
            QVERIFY(duplicate);
        }
        // Whatever the reason for the refusal, only row 1 remains.
        QCOMPARE(ids(), QList<qint32>{1});
        // The connection stays usable after a refusal.
        m_store->insert(action(5, QStringLiteral("C")));
        QCOMPARE(ids(), (QList<qint32>{1, 5}));
    }

    void updateChangesOnlyItsRow()
    {
        m_store->insert(action(1, QStringLiteral("A"), 0, 0, QByteArray("big picture bytes")));
        m_store->insert(action(2, QStringLiteral("B")));
        // Every value of row 1 changes, and its picture shrinks to a shorter one.
        ActionRecord changed = action(1, QStringLiteral("Z"), 1, 3, QByteArray("small"));
        m_store->update(changed);
        changed.body.reset(); // no picture: BODY becomes NULL
        changed.id = 2;
        // The same record is written under ID 2, so both rows end with code Z and differ only in
        // body.
        m_store->update(changed);
        // No such row (deleted meanwhile): nothing is stored, and the caller is told.
        QVERIFY(errorOf([&] {
                    m_store->update(action(77, QStringLiteral("nobody")));
                }).contains(QStringLiteral("no longer")));
        // The helper reads the NULL body of row 2 as an empty array, so value() is safe for both
        // rows.
        for (const ActionRecord &record : TestSupport::storedActions(*m_store)) {
            QCOMPARE(record.code, QStringLiteral("Z"));
            QCOMPARE(record.body.value(), record.id == 1 ? QByteArray("small") : QByteArray());
        }
        QCOMPARE(ids(), (QList<qint32>{1, 2}));
        // readAction keeps NULL as an absent body, unlike the stored-actions helper. An unknown ID
        // gives no record at all.
        QCOMPARE(m_store->readAction(1)->body.value(), QByteArray("small"));
        QVERIFY(!m_store->readAction(2)->body); // NULL stays apart from empty
        QVERIFY(!m_store->readAction(77));
    }

    void deleteOneGoesByIdAlone()
    {
        // One row has no picture and the other has one, and both are deleted by ID alone.
        m_store->insert(action(1, QStringLiteral("A"), 0, 0, std::nullopt)); // no picture
        m_store->insert(action(2, QStringLiteral("B"), 0, 0, QByteArray("p")));
        m_store->deleteOne(1);
        QCOMPARE(ids(), QList<qint32>{2});
        // Deleting an ID that is already gone is refused with "Update Failed", and the other row
        // stays.
        QCOMPARE(errorOf([&] { m_store->deleteOne(1); }), QStringLiteral("Update Failed"));
        QCOMPARE(ids(), QList<qint32>{2});
    }

    void deleteManyStatementIsOneLinePerId()
    {
        // Each ID sits on its own line after a CRLF, separated by ", ", with a CRLF before the
        // closing bracket. A single negative ID keeps its sign.
        QCOMPARE(CatalogueStore::deleteManyStatement({5, 7}),
                 QStringLiteral("delete from ACTIONS where ID in (\r\n5, \r\n7\r\n)"));
        QCOMPARE(CatalogueStore::deleteManyStatement({-3}),
                 QStringLiteral("delete from ACTIONS where ID in (\r\n-3\r\n)"));
    }

    void deleteManyRemovesExactlyTheListedRows_data()
    {
        QTest::addColumn<QList<qint32>>("doomed");
        QTest::addColumn<QList<qint32>>("left");
        // The order of the listed IDs does not matter, and an ID with no row (40) is passed over
        // without error.
        QTest::newRow("several") << QList<qint32>{4, 1} << QList<qint32>{2, 3};
        QTest::newRow("none selected") << QList<qint32>{} << QList<qint32>{1, 2, 3, 4};
        QTest::newRow("IDs gone already") << QList<qint32>{40, 3} << QList<qint32>{1, 2, 4};
    }

    void deleteManyRemovesExactlyTheListedRows()
    {
        QFETCH(QList<qint32>, doomed);
        QFETCH(QList<qint32>, left);
        // Row 1 has no picture and the others have "p", so deletes are checked with and without a
        // body.
        for (qint32 id : {1, 2, 3, 4})
            m_store->insert(
                action(id, QStringLiteral("X"), 0, 0, id == 1 ? std::nullopt : std::optional(QByteArray("p"))));
        m_store->deleteMany(doomed);
        QCOMPARE(ids(), left);
    }

    // Firebird refuses an IN list of more than 1,500 values, yet a select-all may pick thousands.
    void deleteManyTakesAnyNumberOfRows_data()
    {
        QTest::addColumn<int>("doomed"); // the highest IDs of 2,000, in descending selection order
        // 1500 is exactly the IN-list limit named above, and 1501 is one past it.
        QTest::newRow("one full list") << 1500;
        QTest::newRow("one past a full list") << 1501;
        QTest::newRow("all 2,000") << 2000;
    }

    void deleteManyTakesAnyNumberOfRows()
    {
        QFETCH(int, doomed);
        // One execute block inserts IDs 1 to 2000, each with IDX equal to its ID.
        exec(QStringLiteral("execute block as declare i integer = 1; begin while (i <= 2000) do begin "
                            "insert into ACTIONS (ID, NAME, CODE, IDX) values (:i, 'n', 'c', :i); i = i + 1; end end"));
        QList<qint32> selected;
        // Selects the highest IDs from 2000 downward. For 1501 that is 2000 down to 500.
        for (qint32 id = 2000; id > 2000 - doomed; --id)
            selected << id;
        const QString refused = errorOf([&] { m_store->deleteMany(selected); });
        QVERIFY2(refused.isEmpty(), qPrintable(refused));
        QList<qint32> left;
        // The rows kept are 1 to 2000 - doomed, so for 1501 they are 1 to 499.
        for (qint32 id = 1; id <= 2000 - doomed; ++id)
            left << id;
        QCOMPARE(ids(), left);
        // Committed: another process sees the rows gone.
        const TestSupport::Run run =
            TestSupport::runTool(QStringLiteral("kestrova-catalogue"), {QStringLiteral("list"), m_catalogue->path()});
        QCOMPARE(run.exitCode, 0);
        // The tool's list output is a header line plus one newline-ended line per row.
        QCOMPARE(run.out.count(QLatin1Char('\n')), 1 + 2000 - doomed); // the header and the rows
    }

    // The many rows are one change: when the database refuses a later part, the earlier parts stay too.
    void deleteManyRefusedInPartDeletesNothing()
    {
        exec(QStringLiteral("execute block as declare i integer = 1; begin while (i <= 2000) do begin "
                            "insert into ACTIONS (ID, NAME, CODE, IDX) values (:i, 'n', 'c', :i); i = i + 1; end end"));
        // The exception's message is what the caller must see.
        exec(QStringLiteral("create exception KEEP_ME 'action 1990 is kept'"));
        // The trigger raises KEEP_ME when row 1990 is about to be deleted, so deleting all 2000
        // fails partway through.
        exec(QStringLiteral("create trigger ACTIONS_KEEP for ACTIONS before delete as begin "
                            "if (old.ID = 1990) then exception KEEP_ME; end"));
        QList<qint32> all;
        for (qint32 id = 1; id <= 2000; ++id)
            all << id;
        QVERIFY(errorOf([&] { m_store->deleteMany(all); }).contains(QStringLiteral("action 1990 is kept")));
        // All 2000 rows are still there, so none of the IDs before 1990 stayed deleted.
        QCOMPARE(ids(), all);
        // IDs 1 to 1600 do not include 1990, so this delete succeeds and the store goes on working
        // after the refusal.
        m_store->deleteMany(all.mid(0, 1600)); // the connection goes on
        QCOMPARE(ids(), all.mid(1600));
    }

    // The engine goes on writing to a catalogue file that was deleted or replaced under it, and
    // every change would vanish with the connection; the operator is told, and the store opens
    // whatever is at the catalogue's path now.
    void catalogueFileGoneFromUnderTheConnection_data()
    {
        QTest::addColumn<bool>("replaced");
        QTest::addColumn<int>("operation");
        // The operation number indexes this list, in the same order as the lambdas in the test.
        const QStringList operations{"refresh", "add", "edit", "delete one", "delete several"};
        for (int operation = 0; operation < operations.size(); ++operation) {
            QTest::addRow("deleted, %s", qPrintable(operations[operation])) << false << operation;
            QTest::addRow("replaced, %s", qPrintable(operations[operation])) << true << operation;
        }
    }

    void catalogueFileGoneFromUnderTheConnection()
    {
        QFETCH(bool, replaced);
        QFETCH(int, operation);
        m_store->insert(action(1, QStringLiteral("A1")));
        m_store->insert(action(2, QStringLiteral("B2")));
        const QString path = m_catalogue->path();
        std::unique_ptr<TestSupport::TempCatalogue> other;
        // A second catalogue holding only row 7 is renamed over the path. The path then names a
        // new file while the connection still has the old one open.
        if (replaced) {
            other = std::make_unique<TestSupport::TempCatalogue>();
            QVERIFY(other->isValid());
            TestSupport::insertActions(other->path(), {action(7, QStringLiteral("R7"))});
            // POSIX rename replaces the existing path in one step.
            QCOMPARE(::rename(QFile::encodeName(other->path()).constData(), QFile::encodeName(path).constData()), 0);
        } else {
            QVERIFY(QFile::remove(path));
        }

        // Same order as the names in the data function: refresh, add, edit, delete one, delete
        // several.
        const std::function<void()> operations[] = {
            [&] { m_store->readCatalogue(); },
            [&] { m_store->insert(action(3, QStringLiteral("C3"))); },
            [&] { m_store->update(action(1, QStringLiteral("Z1"))); },
            [&] { m_store->deleteOne(2); },
            [&] {
                m_store->deleteMany({1, 2});
            },
        };
        const QString message = errorOf(operations[operation]);
        QVERIFY2(message.contains(path) && message.contains(replaced ? "replaced" : "deleted"), qPrintable(message));
        // Operation 0 is the read, which saves nothing, so only the four changes must say nothing
        // was saved.
        if (operation > 0)
            QVERIFY2(message.contains(QStringLiteral("nothing was saved")), qPrintable(message));
        if (replaced) {
            // Reconnected: the store now reads and changes the file at the path, untouched by the refused change.
            QVERIFY2(m_store->isConnected(), qPrintable(message));
            // The store is now on the replacement file, which holds only row 7; the refused change
            // never reached it.
            QCOMPARE(ids(), QList<qint32>{7});
            m_store->insert(action(8, QStringLiteral("R8")));
            const TestSupport::Run run =
                TestSupport::runTool(QStringLiteral("kestrova-catalogue"), {QStringLiteral("list"), path});
            // Rows 7 and 8 follow the header line.
            QCOMPARE(run.out.count(QLatin1Char('\n')), 1 + 2); // the header and the rows
        } else {
            // Reconnecting fails the usual way for a missing catalogue, and so does the next attempt.
            QVERIFY2(message.contains(QStringLiteral("No such file")), qPrintable(message));
            QVERIFY(!m_store->isConnected());
            QVERIFY(errorOf([&] { m_store->readCatalogue(); }).contains(QStringLiteral("No such file")));
        }
    }

    // An action's own transition is kept in catalogues that have the column, left as it is by a writer
    // that does not know it, and cleared to NULL when emptied; a catalogue without the column reads and
    // writes every other value as before.
    void transitionIsKeptWhereTheColumnIs_data()
    {
        QTest::addColumn<bool>("column");
        QTest::newRow("a catalogue with TRANSITION") << true;
        QTest::newRow("a catalogue made before it") << false;
    }

    void transitionIsKeptWhereTheColumnIs()
    {
        QFETCH(bool, column);
        // Adds TRANSITION, then reconnects so that hasTransitionColumn reflects the altered table.
        if (column) {
            exec(CatalogueSchema::kAddTransition);
            m_store->disconnect();
            m_store->connect();
        }
        QCOMPARE(m_store->hasTransitionColumn(), column);
        // The expected transition is the given text when the column exists, and absent when there
        // is nowhere to keep it.
        const auto kept = [column](const char *text) {
            return column ? std::optional<QString>(QString::fromLatin1(text)) : std::nullopt;
        };
        ActionRecord record = action(1, QStringLiteral("A1"), 0, 0, QByteArray("picture"));
        record.transition = QStringLiteral("crossfade 400");
        m_store->insert(record);
        // insertAll takes a count and a function from index to record; here it writes one record,
        // ID 2.
        m_store->insertAll(1, [](qsizetype) {
            ActionRecord other = action(2, QStringLiteral("B2"));
            other.transition = QStringLiteral("fade 300");
            return other;
        });
        QCOMPARE(m_store->readAction(1)->transition, kept("crossfade 400"));
        QCOMPARE(m_store->readAction(2)->transition, kept("fade 300"));
        const QList<ShowRow> shown = m_store->readShowRows();
        QCOMPARE(shown.size(), 2);
        for (const ShowRow &row : shown)
            QCOMPARE(row.action.transition, kept(row.action.id == 1 ? "crossfade 400" : "fade 300"));

        record.name = QStringLiteral("renamed");
        record.transition.reset(); // a writer that does not know the transition
        m_store->update(record);
        QCOMPARE(m_store->readAction(1)->name, QStringLiteral("renamed"));
        // An absent transition in an update leaves the stored text as it was.
        QCOMPARE(m_store->readAction(1)->transition, kept("crossfade 400"));
        // An empty but present text clears the value. readAction then gives an empty string, while
        // the count below proves it was stored as NULL.
        record.transition = QString();
        m_store->update(record);
        QCOMPARE(m_store->readAction(1)->transition, kept(""));
        if (column) {
            QSqlQuery nulls(m_store->database());
            QVERIFY(nulls.exec(QStringLiteral("select count(*) from ACTIONS where TRANSITION is null")));
            QVERIFY(nulls.next());
            // Only row 1 was cleared; row 2 keeps "fade 300".
            QCOMPARE(nulls.value(0).toInt(), 1);
        }
    }

    // What follows an action's clip is kept where the catalogue has VIDEOEND, beside TRANSITION or
    // without it, each column with its own value; left as it is by a writer that does not know it,
    // cleared to NULL when emptied; a catalogue without the column reads and writes as before.
    void videoEndIsKeptWhereTheColumnIs_data()
    {
        QTest::addColumn<bool>("transitions");
        QTest::addColumn<bool>("videoEnds");
        QTest::newRow("both columns") << true << true;
        QTest::newRow("VIDEOEND alone") << false << true;
        QTest::newRow("TRANSITION alone") << true << false;
        QTest::newRow("neither") << false << false;
    }

    void videoEndIsKeptWhereTheColumnIs()
    {
        QFETCH(bool, transitions);
        QFETCH(bool, videoEnds);
        // Each column is added on its own, so all four combinations occur. The store always
        // reconnects so both column checks see the current table.
        if (videoEnds)
            exec(CatalogueSchema::kAddVideoEnd);
        if (transitions)
            exec(CatalogueSchema::kAddTransition);
        m_store->disconnect();
        m_store->connect();
        QCOMPARE(m_store->hasVideoEndColumn(), videoEnds);
        QCOMPARE(m_store->hasTransitionColumn(), transitions);
        const auto ended = [videoEnds](const char *text) {
            return videoEnds ? std::optional<QString>(QString::fromLatin1(text)) : std::nullopt;
        };
        // The transition is expected only where TRANSITION exists.
        const std::optional<QString> fading =
            transitions ? std::optional<QString>(QStringLiteral("fade 300")) : std::nullopt;
        ActionRecord record = action(1, QStringLiteral("A1"), 0, 0, QByteArray("clip"));
        record.videoEnd = QStringLiteral("Back");
        record.transition = QStringLiteral("fade 300");
        m_store->insert(record);
        m_store->insertAll(1, [](qsizetype) {
            ActionRecord other = action(2, QStringLiteral("B2"));
            other.videoEnd = QStringLiteral("Loop");
            other.transition = QStringLiteral("fade 300");
            return other;
        });
        QCOMPARE(m_store->readAction(1)->videoEnd, ended("Back"));
        QCOMPARE(m_store->readAction(2)->videoEnd, ended("Loop"));
        QCOMPARE(m_store->readAction(1)->transition, fading);
        const QList<CatalogueRow> listed = m_store->readCatalogue();
        QCOMPARE(listed.size(), 2);
        for (const CatalogueRow &row : listed) {
            QCOMPARE(row.videoEnd, ended(row.id == 1 ? "Back" : "Loop"));
            QCOMPARE(row.transition, fading);
        }
        const QList<ShowRow> shown = m_store->readShowRows();
        QCOMPARE(shown.size(), 2);
        for (const ShowRow &row : shown) {
            QCOMPARE(row.action.videoEnd, ended(row.action.id == 1 ? "Back" : "Loop"));
            QCOMPARE(row.action.transition, fading);
        }

        record.name = QStringLiteral("renamed");
        record.videoEnd.reset(); // a writer that does not know the clip's end
        m_store->update(record);
        QCOMPARE(m_store->readAction(1)->name, QStringLiteral("renamed"));
        QCOMPARE(m_store->readAction(1)->videoEnd, ended("Back"));
        record.videoEnd = QString();
        m_store->update(record);
        QCOMPARE(m_store->readAction(1)->videoEnd, ended(""));
        // Clearing VIDEOEND must leave TRANSITION as it was.
        QCOMPARE(m_store->readAction(1)->transition, fading);
        if (videoEnds) {
            QSqlQuery nulls(m_store->database());
            QVERIFY(nulls.exec(QStringLiteral("select count(*) from ACTIONS where VIDEOEND is null")));
            QVERIFY(nulls.next());
            QCOMPARE(nulls.value(0).toInt(), 1);
        }
    }

    void missingColumnIsNamed()
    {
        // Dropping a column the reader needs makes readCatalogue fail with the column's name
        // behind an "IBTActions: " prefix.
        exec(QStringLiteral("alter table ACTIONS drop SUBIDX"));
        m_store->disconnect();
        m_store->connect();
        QCOMPARE(errorOf([&] { m_store->readCatalogue(); }), QStringLiteral("IBTActions: Field 'SUBIDX' not found"));
    }

    // Changes are committed when their call returns: another process sees them while this
    // connection stays open, and the two share the file.
    void changesReachOtherProcessesAtOnce()
    {
        m_store->insert(action(1, QStringLiteral("A1")));
        m_store->insert(action(2, QStringLiteral("B2")));
        m_store->deleteOne(1);
        TestSupport::Run run =
            TestSupport::runTool(QStringLiteral("kestrova-catalogue"), {QStringLiteral("list"), m_catalogue->path()});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out.count(QLatin1Char('\n')), 1 + 1); // the header and the row
        // The one row left after the header starts with its ID and code, separated by tabs.
        QVERIFY2(run.out.section(QLatin1Char('\n'), 1).startsWith(QStringLiteral("2\tB2\t")), qPrintable(run.out));

        // And the other way round: a row another process adds is read by the next catalogue read.
        run = TestSupport::runTool(QStringLiteral("kestrova-catalogue"), {QStringLiteral("demo"), m_catalogue->path()});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(ids(), (QList<qint32>{2, 3, 4, 5, 6}));
    }

    // Every process that opens one file must share one lock folder, whoever runs it and from
    // whatever session: beside the file when its folder is writable, else one named after the
    // file alone, never one per user or per session.
    void lockFolderDependsOnTheFileAlone()
    {
        // When the file's folder is writable, the lock folder is the catalogue path with ".lock"
        // appended.
        QCOMPARE(FirebirdEnvironment::lockFolderFor(m_catalogue->path()),
                 m_catalogue->path() + QStringLiteral(".lock"));
        // A path under /proc has no writable folder beside it, so its lock folder must fall under
        // /var/tmp/kestrova-locks/.
        const QString unwritable = QStringLiteral("/proc/kestrova-none/Kestrova.gdb");
        const QString first = FirebirdEnvironment::lockFolderFor(unwritable);
        QVERIFY2(first.startsWith(QStringLiteral("/var/tmp/kestrova-locks/")), qPrintable(first));
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        // Another session's runtime folder must give the same answer. The earlier value is put
        // back afterwards.
        qputenv("XDG_RUNTIME_DIR", "/tmp/another-session");
        QCOMPARE(FirebirdEnvironment::lockFolderFor(unwritable), first);
        qputenv("XDG_RUNTIME_DIR", runtime);
        // A different file name in the same folder must get a different lock folder.
        QVERIFY(FirebirdEnvironment::lockFolderFor(QStringLiteral("/proc/kestrova-none/Other.gdb")) != first);
    }

    void connectingToAMissingFileFails()
    {
        CatalogueStore store;
        // Connecting to a missing file must fail with its name in the message. A store with no
        // name set must also fail.
        store.setDatabaseName(m_catalogue->folder() + QStringLiteral("/absent.gdb"));
        const QString message = errorOf([&] { store.connect(); });
        QVERIFY2(message.contains(QStringLiteral("absent.gdb")), qPrintable(message));
        QVERIFY(!store.isConnected());
        CatalogueStore unnamed;
        QVERIFY(!errorOf([&] { unnamed.connect(); }).isEmpty());
    }

    // A catalogue that is not there is named with the command that makes it; the command, run as
    // the operator copies it, gives a catalogue that opens.
    void missingCatalogueSaysHowToMakeIt_data()
    {
        QTest::addColumn<QString>("name");    // in a temporary folder
        QTest::addColumn<QString>("command"); // %1 the folder
        // %1 stands for the temporary folder. A missing folder adds mkdir -p, and a path with
        // blanks or a quote is single-quoted, each ' written as '\'' for the shell.
        QTest::newRow("its folder there") << "K.gdb"
                                          << "kestrova-catalogue init %1/K.gdb";
        QTest::newRow("its folder missing")
            << "share/Kestrova/K.gdb"
            << "mkdir -p %1/share/Kestrova && kestrova-catalogue init %1/share/Kestrova/K.gdb";
        QTest::newRow("blanks and a quote")
            << "it's here/K 1.gdb"
            << "mkdir -p '%1/it'\\''s here' && kestrova-catalogue init '%1/it'\\''s here/K 1.gdb'";
    }

    void missingCatalogueSaysHowToMakeIt()
    {
        QFETCH(QString, name);
        QFETCH(QString, command);
        QTemporaryDir dir;
        const QString path = dir.filePath(name);
        // QTemporaryDir deletes the folder and whatever the command made when the test ends.
        command = command.arg(dir.path());
        CatalogueStore store;
        store.setDatabaseName(path);
        const QString message = errorOf([&] { store.connect(); });
        QCOMPARE(message,
                 QStringLiteral("The catalogue %1 does not exist (No such file or directory). Create it with: %2")
                     .arg(path, command));
        QProcess shell;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The tool's folder goes first in PATH, so the command runs exactly as printed in the
        // message, with no path to the tool.
        environment.insert(QStringLiteral("PATH"),
                           QFileInfo(TestSupport::binary(QStringLiteral("kestrova-catalogue"))).absolutePath()
                               + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
        shell.setProcessEnvironment(environment);
        shell.start(QStringLiteral("bash"), {QStringLiteral("-c"), command});
        // The shell gets 60 seconds to make the catalogue.
        QVERIFY(shell.waitForFinished(60000));
        QVERIFY2(shell.exitCode() == 0, shell.readAllStandardError().constData());
        // The catalogue the command made must now open.
        store.connect();
        QVERIFY(store.isConnected());
        store.disconnect();
    }
};

QTEST_GUILESS_MAIN(TestCatalogueStore)
#include "tst_cataloguestore.moc"

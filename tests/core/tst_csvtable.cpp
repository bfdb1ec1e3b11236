/*
 * Exercises CsvTable's reader and writer with table-driven cases. parse turns bytes into records,
 * each holding its fields and the line it starts on, or into an error naming a line with no
 * records kept. formatRecord and format write records back as CRLF-ended lines. guardedText and
 * unguardedText add and strip an apostrophe for cells a spreadsheet would run as formulas. The
 * round-trip tests write with one side and read with the other, so a change to either side must
 * keep the two in step.
 */
#include "core/CsvTable.h"

#include <QTest>

using Records = QList<QStringList>;
using Lines = QList<qsizetype>;

class TestCsvTable : public QObject
{
    Q_OBJECT

    static Records fieldsOf(const CsvTable::Table &table)
    {
        // The line numbers are dropped so cases compare fields alone; readsWhatSpreadsheetsWrite
        // checks the lines on their own.
        Records records;
        for (const CsvTable::Record &record : table.records)
            records.append(record.fields);
        return records;
    }

private Q_SLOTS:
    void readsWhatSpreadsheetsWrite_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<Records>("records");
        QTest::addColumn<Lines>("lines");
        QTest::newRow("CRLF") << QByteArray("a,b\r\n1,2\r\n") << Records{{"a", "b"}, {"1", "2"}} << Lines{1, 2};
        QTest::newRow("LF, no break at the end") << QByteArray("a,b\n1,2") << Records{{"a", "b"}, {"1", "2"}}
                                                 << Lines{1, 2};
        QTest::newRow("lone CR") << QByteArray("a\r1\r") << Records{{"a"}, {"1"}} << Lines{1, 2};
        QTest::newRow("empty fields") << QByteArray(",x,\n") << Records{{"", "x", ""}} << Lines{1};
        QTest::newRow("quoted comma and doubled quote")
            << QByteArray("\"a,b\",\"say \"\"hi\"\"\",\"\"\n") << Records{{"a,b", "say \"hi\"", ""}} << Lines{1};
        QTest::newRow("line breaks inside a field count as lines")
            << QByteArray("\"one\r\ntwo\nthree\",x\r\nnext\r\n") << Records{{"one\r\ntwo\nthree", "x"}, {"next"}}
            << Lines{1, 4};
        QTest::newRow("blank lines skipped") << QByteArray("a\n\n\r\nb\n") << Records{{"a"}, {"b"}} << Lines{1, 4};
        QTest::newRow("byte-order mark skipped") << QByteArray("\xEF\xBB\xBFID,NAME\n") << Records{{"ID", "NAME"}}
                                                 << Lines{1};
        // Blanks at either end of a field are kept: the reader trims nothing.
        QTest::newRow("UTF-8 text and blanks kept")
            << QByteArray(" \xD0\x97\xD0\xB0\xD0\xBB 1 ,x") << Records{{QStringLiteral(" Зал 1 "), "x"}} << Lines{1};
        // Empty input is a valid table with no records, not an error.
        QTest::newRow("nothing") << QByteArray() << Records{} << Lines{};
    }

    void readsWhatSpreadsheetsWrite()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(Records, records);
        QFETCH(Lines, lines);
        const CsvTable::Table table = CsvTable::parse(bytes);
        QVERIFY2(table.isValid(), qPrintable(table.error));
        QCOMPARE(fieldsOf(table), records);
        Lines read;
        for (const CsvTable::Record &record : table.records)
            read.append(record.line);
        QCOMPARE(read, lines);
    }

    void refusesMalformedTablesNamingTheLine_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<qsizetype>("line");
        QTest::addColumn<QString>("says");
        QTest::newRow("quote inside a plain field") << QByteArray("a,b\n1,2\"3\n") << qsizetype(2) << "double quote";
        QTest::newRow("text after a closing quote") << QByteArray("a\r\n\"x\"y\r\n") << qsizetype(2) << "after the closing";
        QTest::newRow("quote never closed, named where it opened")
            << QByteArray("a\n\"open\nmore\nlines") << qsizetype(2) << "never closed";
        QTest::newRow("not UTF-8") << QByteArray("ok\nok\n\xC0\xFFx\n") << qsizetype(3) << "not UTF-8";
        // A multi-byte sequence cut off by the end of the input is refused like any other invalid
        // UTF-8.
        QTest::newRow("UTF-8 cut off at the end") << QByteArray("ok\n\xD0") << qsizetype(2) << "not UTF-8";
    }

    void refusesMalformedTablesNamingTheLine()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(qsizetype, line);
        QFETCH(QString, says);
        const CsvTable::Table table = CsvTable::parse(bytes);
        QVERIFY(!table.isValid());
        QVERIFY2(table.error.contains(says), qPrintable(table.error));
        QCOMPARE(table.errorLine, line);
        QVERIFY(table.records.isEmpty()); // nothing half-read passes for the table
    }

    void writesAndReadsBack_data()
    {
        QTest::addColumn<QStringList>("fields");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("plain") << QStringList{"1", "A1", ""} << QByteArray("1,A1,\r\n");
        QTest::newRow("comma, quote, break") << QStringList{"a,b", "\"q\"", "x\ny"}
                                             << QByteArray("\"a,b\",\"\"\"q\"\"\",\"x\ny\"\r\n");
        // A record of one empty field is written as "" so that it does not read back as a blank
        // line, which parse skips.
        QTest::newRow("one empty field") << QStringList{""} << QByteArray("\"\"\r\n");
        // A field that starts with a byte-order mark is quoted; unquoted at the start of a file it
        // would be taken for the mark that parse skips (see the row above).
        QTest::newRow("leading byte-order mark") << QStringList{QStringLiteral("\uFEFFx")}
                                                 << QByteArray("\"\xEF\xBB\xBFx\"\r\n");
        QTest::newRow("UTF-8") << QStringList{QStringLiteral("Шаг 1")} << QByteArray("\xD0\xA8\xD0\xB0\xD0\xB3 1\r\n");
    }

    void writesAndReadsBack()
    {
        QFETCH(QStringList, fields);
        QFETCH(QByteArray, bytes);
        QCOMPARE(CsvTable::formatRecord(fields), bytes);
        // A second record "next" follows, so a field ending in a break, or an empty one, is shown
        // not to swallow or merge with what comes after it.
        const CsvTable::Table table = CsvTable::parse(CsvTable::format({fields, {"next"}}));
        QVERIFY2(table.isValid(), qPrintable(table.error));
        QCOMPARE(fieldsOf(table), (Records{fields, {"next"}}));
    }

    // A text that a spreadsheet would run as a formula is written after an apostrophe (and quoted),
    // and every text comes back as it was; a number is never a text cell, so "-5" in IDX stays.
    void guardsFormulasAndGivesEveryTextBack_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("cell");
        QTest::newRow("formula") << "=HYPERLINK(1)" << "'=HYPERLINK(1)";
        QTest::newRow("plus") << "+A" << "'+A";
        QTest::newRow("minus") << "-5" << "'-5";
        QTest::newRow("at sign") << "@SUM(A1)" << "'@SUM(A1)";
        QTest::newRow("tab first") << "\tx" << "'\tx";
        QTest::newRow("carriage return first") << "\rx" << "'\rx";
        // A text that already starts with an apostrophe before a formula character gets one more,
        // so that unguardedText, which strips one, gives back "'=x".
        QTest::newRow("a text that reads as guarded") << "'=x" << "''=x";
        QTest::newRow("apostrophes before a formula") << "''+1" << "'''+1";
        // An apostrophe before a character that needs no guard is left alone both ways, so
        // "'plain" and "'" are their own cells.
        QTest::newRow("apostrophe before plain text") << "'plain" << "'plain";
        QTest::newRow("apostrophe alone") << "'" << "'";
        // Only the first character decides: a sign later in the text needs no guard.
        QTest::newRow("sign inside") << "a=b" << "a=b";
        QTest::newRow("plain") << QStringLiteral("Зал 1") << QStringLiteral("Зал 1");
        QTest::newRow("empty") << "" << "";
    }

    void guardsFormulasAndGivesEveryTextBack()
    {
        QFETCH(QString, text);
        QFETCH(QString, cell);
        QCOMPARE(CsvTable::guardedText(text), cell);
        QCOMPARE(CsvTable::unguardedText(cell), text);
        const CsvTable::Table table = CsvTable::parse(CsvTable::formatRecord({cell, "next"}));
        QVERIFY2(table.isValid(), qPrintable(table.error));
        QCOMPARE(fieldsOf(table), (Records{{cell, "next"}}));
        // A guarded cell is always quoted by formatRecord, so its line starts with a quote and
        // then the apostrophe.
        if (cell.startsWith(QLatin1Char('\'')))
            QVERIFY(CsvTable::formatRecord({cell}).startsWith("\"'"));
    }
};

QTEST_GUILESS_MAIN(TestCsvTable)
#include "tst_csvtable.moc"

/*
 * Checks that the CatalogueRows readers put each result column into its field by the column's
 * name, not by its position. Three ACTIONS rows are inserted once with raw SQL, including NULLs
 * and empty texts. Each case builds a select from a row type's column list, in list order or
 * reversed, reads the first row through a Reader and compares a '|'-joined description of it. A
 * second test removes one column from the select and expects reading to fail with a message naming
 * that column. One store and one temporary catalogue serve every test function and are released
 * together at the end.
 */
#include "catalogue/CatalogueRows.h"
#include "catalogue/CatalogueStore.h"
#include "tests/support/CatalogueSupport.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QTest>

#include <algorithm>

using CatalogueRows::Column;
using TestSupport::errorOf;

namespace {

// Prints an optional number as its digits, or the word NULL when it is absent, so a missing value
// never looks the same as zero.
QString number(const std::optional<qint32> &value)
{
    return value ? QString::number(*value) : QStringLiteral("NULL");
}

QString describe(const ActionRecord &record)
{
    // Fields in a fixed order: id, name, code, idx, body, isTimer, timerTime, subIdx. The
    // two-argument arg fills %2 and %3 at once. The body shows as the Latin-1 text of its bytes or
    // as NULL, so row 7 gives "7|Имя|c7|3|abcdef|1|250|9".
    return QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8")
        .arg(record.id)
        .arg(record.name, record.code)
        .arg(record.idx)
        .arg(record.body ? QString::fromLatin1(*record.body) : QStringLiteral("NULL"))
        .arg(record.isTimer)
        .arg(record.timerTime)
        .arg(record.subIdx);
}

QString describe(const CatalogueRow &row)
{
    // Same order as the action form, but the picture shows only as its byte count ("size 6"). The
    // three numbers go through number(), so a NULL stays NULL here.
    return QStringLiteral("%1|%2|%3|%4|size %5|%6|%7|%8")
        .arg(row.id)
        .arg(row.name, row.code)
        .arg(row.idx)
        .arg(row.bodySize)
        .arg(number(row.isTimer), number(row.timerTime), number(row.subIdx));
}

QString describe(const ShowRow &row)
{
    // A ShowRow keeps its values in a nested action beside the body size. Its numbers print as
    // plain ints, so a NULL in the database appears as 0.
    return QStringLiteral("%1|%2|%3|%4|size %5|%6|%7|%8")
        .arg(row.action.id)
        .arg(row.action.name, row.action.code)
        .arg(row.action.idx)
        .arg(row.bodySize)
        .arg(row.action.isTimer)
        .arg(row.action.timerTime)
        .arg(row.action.subIdx);
}

// Chooses which Mapper column list and which Reader a case exercises.
enum class RowType { Action, Listed, Shown };

// The columns a row type reads, in the order of its list or turned around.
QList<Column> columnsOf(RowType type, bool reversed)
{
    // The trailing return is reached only by a value outside the enum.
    const auto list = [type] {
        switch (type) {
        case RowType::Action:
            return CatalogueRows::Mapper<ActionRecord>::kColumns;
        case RowType::Listed:
            return CatalogueRows::Mapper<CatalogueRow>::kColumns;
        case RowType::Shown:
            return CatalogueRows::Mapper<ShowRow>::kColumns;
        }
        return CatalogueRows::Mapper<ActionRecord>::kColumns;
    }();
    // The list is copied into a QList so it can be reversed or have a column removed.
    QList<Column> columns(list.begin(), list.end());
    if (reversed)
        std::reverse(columns.begin(), columns.end());
    return columns;
}

QString selectOf(const QList<Column> &columns)
{
    QStringList parts;
    // Each column goes through selectList alone, so the select names columns in exactly the list's
    // order.
    for (const Column column : columns)
        parts << CatalogueRows::selectList({column});
    // Only %1 is filled here. The ID placeholder %2 stays in the text for the caller's own arg
    // call.
    return QStringLiteral("select %1 from ACTIONS where ID = %2").arg(parts.join(QStringLiteral(", ")));
}

template<typename Row>
QString readFirst(QSqlQuery &query)
{
    // The reader is built from the executed query before stepping to its first row.
    const CatalogueRows::Reader<Row> reader(query);
    // A missing ID gives "no row" instead of an error, so a wrong ID shows as a plain mismatch.
    if (!query.next())
        return QStringLiteral("no row");
    return describe(reader.read(query));
}

} // namespace

// Registered so both enums can be columns of QTest data tables.
Q_DECLARE_METATYPE(RowType)
Q_DECLARE_METATYPE(Column)

class TestCatalogueRows : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestSupport::TempCatalogue> m_catalogue;
    std::unique_ptr<CatalogueStore> m_store;

    // Runs the statement on a forward-only query. It returns the description of the first row, or
    // the database's error text when the statement fails, so a bad select shows up as a comparison
    // mismatch.
    QString read(RowType type, const QString &statement)
    {
        QSqlQuery query(m_store->database());
        query.setForwardOnly(true);
        if (!query.exec(statement))
            return query.lastError().text();
        switch (type) {
        case RowType::Action:
            return readFirst<ActionRecord>(query);
        case RowType::Listed:
            return readFirst<CatalogueRow>(query);
        case RowType::Shown:
            return readFirst<ShowRow>(query);
        }
        return {};
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestSupport::isolateEnvironment();
        m_catalogue = std::make_unique<TestSupport::TempCatalogue>();
        QVERIFY(m_catalogue->isValid());
        m_store = TestSupport::connectedStore(m_catalogue->path());
        // Written as another program would, NULLs included: the store writes none.
        for (const char *row : {"(7, 'Имя', 'abcdef', 'c7', 3, 1, 250, 9)", "(8, 'n', NULL, 'c8', 0, NULL, NULL, NULL)",
                                "(9, '', '', '', -2, 0, 0, 0)"}) {
            // One insert per row, so a failure reports that row's own error.
            QSqlQuery insert(m_store->database());
            QVERIFY2(insert.exec(QStringLiteral("insert into ACTIONS (ID, NAME, BODY, CODE, IDX, ISTIMER, TIMERTIME, "
                                                "SUBIDX) values %1")
                                     .arg(QString::fromUtf8(row))),
                     qPrintable(insert.lastError().text()));
        }
    }

    void cleanupTestCase()
    {
        // The store goes first so its connection closes before the temporary catalogue is removed.
        m_store.reset();
        m_catalogue.reset();
    }

    // Every value lands in its own field whatever the order of the result's columns: a value read at
    // a fixed position would land in another field, or read a number where a text is.
    void valuesAreReadByTheirColumnsName_data()
    {
        QTest::addColumn<RowType>("type");
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("expected");
        const struct
        {
            const char *name;
            RowType type;
            int id;
            const char *expected;
        } cases[] = {
            {"action, every value", RowType::Action, 7, "7|Имя|c7|3|abcdef|1|250|9"},
            {"action, NULLs: no picture apart from an empty one", RowType::Action, 8, "8|n|c8|0|NULL|0|0|0"},
            {"action, empty picture and texts", RowType::Action, 9, "9|||-2||0|0|0"},
            {"grid row, every value", RowType::Listed, 7, "7|Имя|c7|3|size 6|1|250|9"},
            {"grid row, NULL numbers stay apart from zero", RowType::Listed, 8, "8|n|c8|0|size 0|NULL|NULL|NULL"},
            {"grid row, zeros", RowType::Listed, 9, "9|||-2|size 0|0|0|0"},
            {"show row, every value", RowType::Shown, 7, "7|Имя|c7|3|size 6|1|250|9"},
            {"show row, NULL numbers read as zero", RowType::Shown, 8, "8|n|c8|0|size 0|0|0|0"},
        };
        // Each case is added twice. The reversed copy carries the negated ID (7 becomes -7), which
        // the test reads as "reverse the columns" and turns back into 7 with abs.
        for (const auto &c : cases) {
            for (const bool reversed : {false, true}) {
                QTest::addRow("%s%s", c.name, reversed ? ", columns turned around" : "")
                    << c.type << (reversed ? -c.id : c.id) << QString::fromUtf8(c.expected);
            }
        }
    }

    void valuesAreReadByTheirColumnsName()
    {
        QFETCH(RowType, type);
        QFETCH(int, id);
        QFETCH(QString, expected);
        // A negative id selects the reversed column order, and abs fills the ID placeholder left
        // by selectOf.
        QCOMPARE(read(type, selectOf(columnsOf(type, id < 0)).arg(std::abs(id))), expected);
    }

    // A result without one of the row type's columns is refused by that column's name.
    void missingColumnIsNamed_data()
    {
        QTest::addColumn<RowType>("type");
        QTest::addColumn<Column>("left");
        QTest::newRow("action without its picture") << RowType::Action << Column::Body;
        QTest::newRow("action without SUBIDX") << RowType::Action << Column::SubIdx;
        QTest::newRow("grid row without the picture's size") << RowType::Listed << Column::BodySize;
        QTest::newRow("grid row without NAME") << RowType::Listed << Column::Name;
        QTest::newRow("show row without the row's version") << RowType::Shown << Column::RowVersion;
    }

    void missingColumnIsNamed()
    {
        QFETCH(RowType, type);
        QFETCH(Column, left);
        QList<Column> columns = columnsOf(type, false);
        // removeAll returns how many it removed, so exactly one proves the column was listed once.
        QVERIFY(columns.removeAll(left) == 1);
        // errorOf captures the failure's message. read's return value is dropped because the read
        // is expected not to finish.
        QCOMPARE(errorOf([&] { read(type, selectOf(columns).arg(7)); }),
                 QStringLiteral("Field '%1' not found").arg(CatalogueRows::nameOf(left)));
    }
};

QTEST_GUILESS_MAIN(TestCatalogueRows)
#include "tst_cataloguerows.moc"

// The grid's grouping, sorting and filtering over the catalogue model, without a window.
#include "grid/CatalogueGroups.h"
#include "grid/CatalogueModel.h"
#include "grid/CatalogueSortProxy.h"

#include <QSignalSpy>
#include <QTest>

namespace {

// Builds a catalogue row whose name is "зал" and its ID. Timer time and sub-index are zero, and
// passing std::nullopt for isTimer makes that column NULL.
CatalogueRow row(qint32 id, const QString &code, qint32 idx = 0, std::optional<qint32> isTimer = 0)
{
    CatalogueRow made;
    made.id = id;
    made.code = code;
    made.name = QStringLiteral("зал %1").arg(id);
    made.idx = idx;
    made.isTimer = isTimer;
    made.timerTime = 0;
    made.subIdx = 0;
    return made;
}

// What a level of the grid shows: a caption, or an ID, and then the IDs under a group.
struct Shown
{
    QString caption;
    QList<qint32> ids;
    // The defaulted equality lets QCOMPARE compare whole lists of levels.
    bool operator==(const Shown &) const = default;
};

// Walks only the top level. A group contributes its caption and the ColID of each child. An
// ungrouped row has an empty caption and its own ID.
QList<Shown> shown(const QAbstractItemModel &model)
{
    QList<Shown> top;
    for (int row = 0; row < model.rowCount(); ++row) {
        const QModelIndex index = model.index(row, 0);
        Shown line;
        if (CatalogueGroups::isGroup(index)) {
            line.caption = index.data().toString();
            for (int child = 0; child < model.rowCount(index); ++child)
                line.ids << model.index(child, CatalogueModel::ColID, index).data().toInt();
        } else {
            line.ids << model.index(row, CatalogueModel::ColID).data().toInt();
        }
        top << line;
    }
    return top;
}

} // namespace

// Both types must be registered with the meta-type system before QTest::addColumn and QFETCH can
// carry them.
Q_DECLARE_METATYPE(Shown)
Q_DECLARE_METATYPE(CatalogueRow)

namespace QTest {
// Lets a failed QCOMPARE print each level as caption[1,2,3]. The copy comes from qstrdup because
// QTest deletes the string it is handed.
template<>
char *toString(const Shown &line)
{
    QStringList ids;
    for (const qint32 id : line.ids)
        ids << QString::number(id);
    return qstrdup(qPrintable(line.caption + u'[' + ids.join(u',') + u']'));
}
} // namespace QTest

// Data-driven tests of the view pipeline. The proxy sorts and filters the grouping model, which in
// turn wraps the catalogue model.
class TestCatalogueGroups : public QObject
{
    Q_OBJECT

    CatalogueModel m_model;
    CatalogueGroups m_groups;
    CatalogueSortProxy m_proxy;

private Q_SLOTS:
    // Runs before each test function. It rewires the chain, clears the filter, restores source
    // order with sort column -1 and removes grouping, so no test sees another's settings.
    void init()
    {
        m_groups.setSourceModel(&m_model);
        m_proxy.setSourceModel(&m_groups);
        m_proxy.setSortRole(CatalogueModel::SortRole);
        m_proxy.setFilterCaseSensitivity(Qt::CaseInsensitive);
        m_proxy.setFilterFixedString({});
        m_proxy.sort(-1, Qt::AscendingOrder);
        m_groups.setGroupColumn(-1);
    }

    void rowsGatherUnderTheirValue_data()
    {
        QTest::addColumn<QList<CatalogueRow>>("rows");
        QTest::addColumn<int>("column");
        QTest::addColumn<QList<Shown>>("expected");
        // "A1" and "a1" fall into one group, captioned with the "A1" spelling. Rows inside a group
        // keep catalogue order, so A1 holds 1, 3 and 5.
        const QList<CatalogueRow> codes{row(1, "A1"), row(2, "B2"), row(3, "a1"),
                                        row(4, "C3"), row(5, "A1"), row(6, "b2")};
        QTest::newRow("by command, Latin letters in either case, in catalogue order")
            << codes << int(CatalogueModel::ColCODE)
            << QList<Shown>{{"Команда: A1 (3)", {1, 3, 5}}, {"Команда: B2 (2)", {2, 6}}, {"Команда: C3 (1)", {4}}};
        // Groups are ordered by value, not by first appearance. Although row 1 is A10, the groups
        // run A1, A2, A10, so digits compare as numbers.
        QTest::newRow("codes with numbers: A2 before A10")
            << QList<CatalogueRow>{row(1, "A10"), row(2, "A2"), row(3, "A1")} << int(CatalogueModel::ColCODE)
            << QList<Shown>{{"Команда: A1 (1)", {3}}, {"Команда: A2 (1)", {2}}, {"Команда: A10 (1)", {1}}};
        // Order numbers compare numerically: 9, then 10, then 100, never the text order 10, 100,
        // 9. Both 9s share a group.
        QTest::newRow("order numbers as numbers")
            << QList<CatalogueRow>{row(1, "X", 10), row(2, "X", 9), row(3, "X", 100), row(4, "X", 9)}
            << int(CatalogueModel::ColIDX)
            << QList<Shown>{{"Порядок: 9 (2)", {2, 4}}, {"Порядок: 10 (1)", {1}}, {"Порядок: 100 (1)", {3}}};
        QTest::newRow("negative numbers")
            << QList<CatalogueRow>{row(1, "X", -5), row(2, "X", 3), row(3, "X", -10)} << int(CatalogueModel::ColIDX)
            << QList<Shown>{{"Порядок: -10 (1)", {3}}, {"Порядок: -5 (1)", {1}}, {"Порядок: 3 (1)", {2}}};
        // The NULL value gets its own group, captioned "пусто", ahead of 0 and 1.
        QTest::newRow("NULL apart from every value, first")
            << QList<CatalogueRow>{row(1, "X", 0, std::nullopt), row(2, "X", 0, 1), row(3, "X", 0, 0),
                                   row(4, "X", 0, std::nullopt)}
            << int(CatalogueModel::ColISTIMER)
            << QList<Shown>{{"ISTIMER: пусто (2)", {1, 4}}, {"ISTIMER: 0 (1)", {3}}, {"ISTIMER: 1 (1)", {2}}};
        // With grouping off, each top-level row is a catalogue row with no caption.
        QTest::newRow("not grouped: the rows as read")
            << codes << -1 << QList<Shown>{{{}, {1}}, {{}, {2}}, {{}, {3}}, {{}, {4}}, {{}, {5}}, {{}, {6}}};
    }

    void rowsGatherUnderTheirValue()
    {
        QFETCH(QList<CatalogueRow>, rows);
        QFETCH(int, column);
        QFETCH(QList<Shown>, expected);
        m_model.setRows(rows);
        m_groups.setGroupColumn(column);
        QCOMPARE(shown(m_proxy), expected);

        // Whichever column is first on screen carries a group's caption; every grid row maps to the
        // catalogue row it shows and back.
        for (int top = 0; top < m_groups.rowCount(); ++top) {
            const QModelIndex group = m_groups.index(top, 0);
            // Without grouping, the top-level row is itself the item to check. With grouping, the
            // children are taken at ColNAME, so the mapping is checked at a column other than 0.
            const QList<QModelIndex> items = column < 0 ? QList<QModelIndex>{group} : [&] {
                QList<QModelIndex> children;
                for (int child = 0; child < m_groups.rowCount(group); ++child)
                    children << m_groups.index(child, CatalogueModel::ColNAME, group);
                return children;
            }();
            if (column >= 0) {
                QCOMPARE(m_groups.index(top, CatalogueModel::ColSUBIDX).data().toString(), group.data().toString());
                // A group row has no catalogue row behind it, so it maps to an invalid index.
                QVERIFY(!m_groups.mapToSource(group).isValid());
            }
            for (const QModelIndex &item : items) {
                const QModelIndex source = m_groups.mapToSource(item);
                // The mapping must be a round trip: the source row carries the same ID as the grid
                // row, and mapping back gives the same cell.
                QCOMPARE(m_model.idAt(source.row()), item.siblingAtColumn(CatalogueModel::ColID).data().toInt());
                QCOMPARE(m_groups.mapFromSource(source), item.siblingAtColumn(source.column()));
            }
        }
    }

    // The filter keeps a group while one of its rows matches and counts what it shows; sorting orders the
    // rows within their groups, and the groups themselves only when it is by the grouped column.
    void filterAndSortWithinGroups_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<int>("sortColumn");
        QTest::addColumn<int>("order");
        QTest::addColumn<QList<Shown>>("expected");
        // Only row 6's name matches, and the caption counts the single row shown, not the group's
        // two.
        QTest::newRow("filter by a name")
            << "зал 6" << -1 << int(Qt::AscendingOrder) << QList<Shown>{{"Команда: B2 (1)", {6}}};
        QTest::newRow("filter by a code")
            << "a1" << -1 << int(Qt::AscendingOrder) << QList<Shown>{{"Команда: A1 (3)", {1, 3, 5}}};
        // "команда" appears in every caption but in no row, so every group is filtered away.
        QTest::newRow("a group's caption is no match") << "команда" << -1 << int(Qt::AscendingOrder) << QList<Shown>{};
        QTest::newRow("IDs descending: groups stay")
            << "" << int(CatalogueModel::ColID) << int(Qt::DescendingOrder)
            << QList<Shown>{{"Команда: A1 (3)", {5, 3, 1}}, {"Команда: B2 (2)", {6, 2}}, {"Команда: C3 (1)", {4}}};
        // Within A1 the expected order is 3, 1, 5. The lowercase "a1" row comes first, and the
        // tied "A1" rows keep catalogue order.
        QTest::newRow("by the grouped column, descending: groups too")
            << "" << int(CatalogueModel::ColCODE) << int(Qt::DescendingOrder)
            << QList<Shown>{{"Команда: C3 (1)", {4}}, {"Команда: B2 (2)", {6, 2}}, {"Команда: A1 (3)", {3, 1, 5}}};
    }

    void filterAndSortWithinGroups()
    {
        QFETCH(QString, filter);
        QFETCH(int, sortColumn);
        QFETCH(int, order);
        QFETCH(QList<Shown>, expected);
        // These are the same six rows as in the grouping test, so the expected groups above start
        // from A1 {1, 3, 5}, B2 {2, 6} and C3 {4}.
        m_model.setRows({row(1, "A1"), row(2, "B2"), row(3, "a1"), row(4, "C3"), row(5, "A1"), row(6, "b2")});
        m_groups.setGroupColumn(CatalogueModel::ColCODE);
        m_proxy.setFilterFixedString(filter);
        m_proxy.sort(sortColumn, Qt::SortOrder(order));
        QCOMPARE(shown(m_proxy), expected);
    }

    // A re-read groups the new rows; a new thumbnail size reaches every grouped row, one signal a group.
    void changesReachGroupedRows()
    {
        m_model.setRows({row(1, "A1"), row(2, "B2"), row(3, "A1")});
        m_groups.setGroupColumn(CatalogueModel::ColCODE);
        QSignalSpy changed(&m_groups, &QAbstractItemModel::dataChanged);
        QSignalSpy reset(&m_groups, &QAbstractItemModel::modelReset);

        CatalogueRow withPicture = row(4, "B2");
        withPicture.bodySize = 100;
        // Replacing the rows must arrive as exactly one reset of the grouping model, after which
        // the new row 4 sits under B2.
        m_model.setRows({row(1, "A1"), row(2, "B2"), row(3, "A1"), withPicture});
        QCOMPARE(reset.size(), 1);
        QCOMPARE(shown(m_groups), (QList<Shown>{{"Команда: A1 (2)", {1, 3}}, {"Команда: B2 (2)", {2, 4}}}));

        m_model.setThumbnailSize(QSize(50, 40));
        // One dataChanged per group. Each covers rows 0 to 1 of that group in ColBODY and has the
        // group as its parent, never a top-level range.
        QCOMPARE(changed.size(), 2);
        QSet<int> groups;
        for (const QList<QVariant> &signal : std::as_const(changed)) {
            const auto topLeft = signal.at(0).value<QModelIndex>();
            const auto bottomRight = signal.at(1).value<QModelIndex>();
            QVERIFY(topLeft.parent().isValid());
            QCOMPARE(bottomRight.parent(), topLeft.parent());
            QCOMPARE(topLeft.column(), int(CatalogueModel::ColBODY));
            QCOMPARE(topLeft.row(), 0);
            QCOMPARE(bottomRight.row(), 1);
            groups.insert(topLeft.parent().row());
        }
        QCOMPARE(groups, (QSet<int>{0, 1}));
        // The requested height of 40 is ignored. The hint keeps width 50 and takes height 50 × 9 /
        // 16 = 28.125, which becomes 28.
        QCOMPARE(m_groups.index(1, CatalogueModel::ColBODY, m_groups.index(1, 0)).data(Qt::SizeHintRole).toSize(),
                 QSize(50, 28)); // the 16:9 estimate until decoded
    }
};

// The tests run under QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestCatalogueGroups)
#include "tst_cataloguegroups.moc"

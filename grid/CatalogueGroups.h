#pragma once

#include <QAbstractProxyModel>
#include <QList>
#include <QString>
#include <QVariant>

// The grid's rows grouped by one column, as the operator asks by dragging its header into the box
// above the grid: a group row for each value, in ascending order, holding that value's rows in
// catalogue order, so that a sequence shows together in the order it plays. Codes are grouped as
// commands are matched (Latin letters in either case). Without a column the rows pass through as
// they are, one level, row for row.
class CatalogueGroups final : public QAbstractProxyModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CatalogueGroups)

public:
    // True on a group row.
    static constexpr int IsGroupRole = Qt::UserRole + 20;
    // What tells a group from the others across a re-read of the catalogue: its value as matched.
    static constexpr int GroupKeyRole = Qt::UserRole + 21;

    explicit CatalogueGroups(QObject *parent = nullptr);

    // A CatalogueModel, or a model with its columns and roles.
    void setSourceModel(QAbstractItemModel *source) override;

    // The column the rows are grouped by; -1 for none.
    void setGroupColumn(int column);
    int groupColumn() const { return m_column; }
    static bool isGroup(const QModelIndex &index) { return index.data(IsGroupRole).toBool(); }
    // A group row's text, "Команда: A1 (3)": the column's caption, the value as the group's first
    // row has it, and `shown`, how many of its rows are shown.
    QString caption(const QModelIndex &group, int shown) const;

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    QModelIndex sibling(int row, int column, const QModelIndex &index) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    bool hasChildren(const QModelIndex &parent = {}) const override;
    QModelIndex mapToSource(const QModelIndex &proxyIndex) const override;
    QModelIndex mapFromSource(const QModelIndex &sourceIndex) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    struct Group
    {
        QVariant key;    // the value as matched; null for NULL
        QString shown;   // the value as its first row has it
        QList<int> rows; // source rows, ascending
    };

    bool grouped() const { return m_column >= 0; }
    void rebuild();
    void sourceDataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles);

    int m_column = -1;
    QList<Group> m_groups;
    QList<int> m_groupOfRow; // source row: its group
    QList<int> m_placeOfRow; // source row: its place in its group
};

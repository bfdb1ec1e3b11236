#include "forms/CatalogueCommands.h"

#include "forms/CatalogueGridPanel.h"
#include "forms/ActionDialog.h"
#include "forms/MainWindow.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QScrollBar>
#include <QSortFilterProxyModel>

#include <algorithm>
#include <utility>

CatalogueCommands::CatalogueCommands(MainWindow &main) : m_main(main)
{
}

CatalogueCommands::~CatalogueCommands() = default;

bool CatalogueCommands::confirm(const QString &question)
{
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Warning"), question, QMessageBox::Ok | QMessageBox::Cancel,
                    &m_main);
    box.setObjectName(QStringLiteral("DeleteQuestion"));
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Cancel);
    return box.exec() == QMessageBox::Ok;
}

void CatalogueCommands::reportError(const QString &message)
{
    // Logged by the step that failed; the main window decides whether a box may come up.
    m_main.reportError(message);
}

void CatalogueCommands::showStatus(const QString &text)
{
    m_main.showStatus(text);
}

std::optional<qint32> CatalogueCommands::focusedId() const
{
    const int row = m_main.gridPanel().modelRow(m_main.grid()->currentIndex());
    if (row < 0) // none, or a group's row
        return std::nullopt;
    return m_main.model().idAt(row);
}

QList<qint32> CatalogueCommands::selectedIds() const
{
    // In view order: by group, then by row within it (or by row, when the rows are not grouped).
    const auto place = [](const QModelIndex &index) {
        const QModelIndex parent = index.parent();
        return parent.isValid() ? std::pair(parent.row(), index.row()) : std::pair(index.row(), -1);
    };
    QModelIndexList rows = m_main.grid()->selectionModel()->selectedRows();
    std::sort(rows.begin(), rows.end(),
              [&](const QModelIndex &a, const QModelIndex &b) { return place(a) < place(b); });
    QList<qint32> ids;
    for (const QModelIndex &index : std::as_const(rows)) {
        const int row = m_main.gridPanel().modelRow(index);
        if (row >= 0)
            ids << m_main.model().idAt(row);
    }
    return ids;
}

void CatalogueCommands::clearRows()
{
    m_main.model().clear();
}

void CatalogueCommands::showRows(QList<CatalogueRow> rows)
{
    m_main.model().setRows(std::move(rows));
    if (m_main.proxy().rowCount() > 0)
        m_main.grid()->setCurrentIndex(m_main.proxy().index(0, 0));
}

void CatalogueCommands::updateRows(QList<CatalogueRow> rows)
{
    QTreeView *grid = m_main.grid();
    const CatalogueGridPanel &panel = m_main.gridPanel();
    const std::optional<qint32> current = focusedId();
    const QModelIndex currentAt = grid->currentIndex();
    const int currentColumn = std::max(currentAt.column(), 0);
    // Where the current row stands (in a group, the group's row): the index itself is no use once the
    // rows are replaced.
    const int currentTop = currentAt.parent().isValid() ? currentAt.parent().row() : currentAt.row();
    const QList<qint32> selected = selectedIds();
    const int scrolled = grid->verticalScrollBar()->value();
    const int scrolledAcross = grid->horizontalScrollBar()->value();

    // The proxy keeps its sort and filter through the model's reset and applies them to the new
    // rows; the grid keeps its groups open.
    m_main.model().setRows(std::move(rows));

    const CatalogueModel &model = m_main.model();
    const QSortFilterProxyModel &proxy = m_main.proxy();
    const auto viewIndexOf = [&](qint32 id, int column) {
        const int row = model.rowOfId(id);
        return row < 0 ? QModelIndex() : panel.viewIndex(row, column);
    };
    QItemSelectionModel *selection = grid->selectionModel();
    QModelIndex currentIndex = current ? viewIndexOf(*current, currentColumn) : QModelIndex();
    if (!currentIndex.isValid() && proxy.rowCount() > 0) {
        // It was deleted, or was a group's row: the row that took its place (in a group, the group's).
        currentIndex = proxy.index(std::clamp(currentTop, 0, proxy.rowCount() - 1), currentColumn);
    }
    if (currentIndex.isValid())
        selection->setCurrentIndex(currentIndex, QItemSelectionModel::NoUpdate);
    QItemSelection kept;
    for (qint32 id : selected) {
        const QModelIndex index = viewIndexOf(id, 0);
        if (index.isValid())
            kept.select(index, index);
    }
    selection->select(kept, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    grid->verticalScrollBar()->setValue(scrolled);
    grid->horizontalScrollBar()->setValue(scrolledAcross);
}

std::optional<QString> CatalogueCommands::focusRow(qint32 id)
{
    const CatalogueModel &model = m_main.model();
    const int sourceRow = model.rowOfId(id);
    if (sourceRow < 0)
        return std::nullopt;
    std::optional<QString> clearedFilter;
    QModelIndex index = m_main.gridPanel().viewIndex(sourceRow);
    if (!index.isValid()) {
        clearedFilter = m_main.filterLine()->text();
        m_main.filterLine()->clear();
        index = m_main.gridPanel().viewIndex(sourceRow);
    }
    QTreeView *grid = m_main.grid();
    grid->setCurrentIndex(index);
    grid->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    grid->scrollTo(index); // opens its group
    return clearedFilter;
}

bool CatalogueCommands::edit(const ActionRecord &record, const Commit &commit)
{
    ActionDialog dialog(m_main.environment().reportError, &m_main);
    dialog.fill(record);
    dialog.setCommit([&] { commit(dialog.record(record.id)); });
    m_editor = &dialog;
    const bool accepted = dialog.exec() == QDialog::Accepted;
    m_editor = nullptr;
    return accepted;
}

void CatalogueCommands::showId(qint32 id)
{
    if (m_editor)
        m_editor->setIdText(QString::number(id));
}

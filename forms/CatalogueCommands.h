#pragma once

#include "catalogue/CatalogueController.h"

#include <QPointer>

class ActionDialog;
class MainWindow;

// The main window's side of the catalogue commands: its boxes and status line, its grid, and the
// editor "Действия". The sequences themselves are CatalogueController's.
class CatalogueCommands final : public CatalogueOperator, public CatalogueGrid, public ActionEditor
{
public:
    explicit CatalogueCommands(MainWindow &main);
    ~CatalogueCommands() override;
    Q_DISABLE_COPY_MOVE(CatalogueCommands)

    // A warning box with OK (default) and Cancel, object name "DeleteQuestion".
    bool confirm(const QString &question) override;
    void reportError(const QString &message) override;
    void showStatus(const QString &text) override;

    std::optional<qint32> focusedId() const override;
    QList<qint32> selectedIds() const override;
    void clearRows() override;
    void showRows(QList<CatalogueRow> rows) override;
    void updateRows(QList<CatalogueRow> rows) override;
    std::optional<QString> focusRow(qint32 id) override;

    bool edit(const ActionRecord &record, const Commit &commit) override;
    void showId(qint32 id) override;

private:
    MainWindow &m_main;
    QPointer<ActionDialog> m_editor; // while one is open
};

#include "forms/CatalogueCommands.h"

#include "forms/TFAction.h"
#include "forms/TFMain.h"
#include "core/Logging.h"

#include <QMessageBox>
#include <QTableView>

namespace CatalogueCommands {

bool confirmDelete(QWidget *parent, const QString &question)
{
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Warning"), question, QMessageBox::Ok | QMessageBox::Cancel,
                    parent);
    box.setObjectName(QStringLiteral("DeleteQuestion"));
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Cancel);
    return box.exec() == QMessageBox::Ok;
}

void AAddExecute(TFMain &main)
{
    const ErrorReporter &reporter = main.environment().reportError;
    CatalogueStore &store = main.store();
    NextNumbers next;
    if (!reportErrors(reporter, &main, [&] { next = store.nextNumbers(); }))
        return;

    TFAction dialog(reporter, &main);
    ActionRecord blank;
    blank.id = next.id;
    blank.idx = next.idx;
    blank.subIdx = next.subIdx;
    dialog.fill(blank);
    const qint32 shownId = next.id;
    dialog.setCommit([&] {
        // The numbers were read before the dialog opened; another station or the catalogue tool
        // may have taken the ID since. Take the next free one rather than refuse for ever.
        for (int attempt = 1;; ++attempt) {
            try {
                store.insert(dialog.record(next.id));
                return;
            } catch (const DuplicateKeyError &) {
                if (attempt == 3)
                    throw;
                const qint32 taken = next.id;
                next.id = store.nextNumbers().id;
                dialog.setIdText(QString::number(next.id));
                qCInfo(lcCatalogue) << "Add: ID" << taken << "was taken meanwhile; saving as" << next.id;
            }
        }
    });
    const bool saved = dialog.exec() == QDialog::Accepted;
    qCInfo(lcCatalogue) << "Add: action" << next.id << (saved ? "saved" : "cancelled");
    main.ARefreshExecute();
    if (!saved)
        return;
    // The operator saw one ID in the editor; a row stored under another must not pass unnoticed.
    const QString note = next.id == shownId
        ? QString()
        : QStringLiteral("The new action was saved as ID %1: ID %2 was taken meanwhile by another station.")
              .arg(next.id)
              .arg(shownId);
    if (!main.focusAction(next.id, note) && !note.isEmpty())
        main.showStatus(note);
}

void AEditExecute(TFMain &main)
{
    const QModelIndex current = main.grid()->currentIndex();
    if (!current.isValid()) {
        qCInfo(lcCatalogue) << "Edit: no row is focused; nothing to edit";
        return;
    }
    const CatalogueRow row = main.model().rowAt(main.proxy().mapToSource(current).row());
    const ErrorReporter &reporter = main.environment().reportError;
    CatalogueStore &store = main.store();
    // The row as it is now, not as the grid last read it: another station may have changed it.
    std::optional<ActionRecord> stored;
    if (!reportErrors(reporter, &main, [&] { stored = store.readAction(row.id); }))
        return;
    if (!stored) {
        if (reporter)
            reporter(&main, QStringLiteral("Action %1 is no longer in the catalogue (it was deleted meanwhile).").arg(row.id));
        main.ARefreshExecute();
        return;
    }
    ActionRecord record = std::move(*stored);
    record.isTimer = record.isTimer == 1 ? 1 : 0;
    if (record.body && record.body->isEmpty())
        record.body.reset();

    TFAction dialog(reporter, &main);
    dialog.fill(record);
    bool refused = false;
    dialog.setCommit([&] {
        try {
            store.update(dialog.record(row.id));
        } catch (const KestrovaError &) {
            refused = true;
            throw;
        }
    });
    if (dialog.exec() != QDialog::Accepted) {
        qCInfo(lcCatalogue) << "Edit: action" << row.id << "left unchanged";
        // A refused OK may mean the row is gone (another station deleted it): the grid must not
        // go on showing it.
        if (refused) {
            main.ARefreshExecute();
            main.focusAction(row.id);
        }
        return;
    }
    main.ARefreshExecute();
    main.focusAction(row.id);
}

void ADelExecute(TFMain &main)
{
    const QList<qint32> ids = main.selectedIds();
    if (ids.isEmpty()) {
        qCInfo(lcCatalogue) << "Delete: no row is selected; nothing to delete";
        return;
    }
    const bool one = ids.size() == 1;
    if (confirmDelete(&main, one ? kDeleteOneQuestion : kDeleteManyQuestion)) {
        const bool deleted = reportErrors(main.environment().reportError, &main, [&] {
            if (one)
                main.store().deleteOne(ids.constFirst());
            else
                main.store().deleteMany(ids);
        });
        if (!deleted)
            return;
    } else {
        qCInfo(lcCatalogue) << "Delete: declined for IDs" << ids;
    }
    main.ARefreshExecute();
}

} // namespace CatalogueCommands

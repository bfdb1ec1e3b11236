#include "forms/CatalogueCommands.h"

#include "forms/TFAction.h"
#include "forms/TFMain.h"
#include "serial/Logging.h"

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
    dialog.setCommit([&] { store.insert(dialog.record(next.id)); });
    const bool saved = dialog.exec() == QDialog::Accepted;
    qCInfo(lcCatalogue) << "Add: action" << next.id << (saved ? "saved" : "cancelled");
    main.ARefreshExecute();
}

void AEditExecute(TFMain &main)
{
    const QModelIndex current = main.grid()->currentIndex();
    if (!current.isValid()) {
        qCInfo(lcCatalogue) << "Edit: no row is focused; nothing to edit";
        return;
    }
    const CatalogueRow row = main.model().rowAt(main.proxy().mapToSource(current).row());
    ActionRecord record;
    record.id = row.id;
    record.name = row.name;
    record.code = row.code;
    record.idx = row.idx;
    record.isTimer = row.isTimer.value_or(0) == 1 ? 1 : 0;
    record.timerTime = row.timerTime.value_or(0);
    record.subIdx = row.subIdx.value_or(0);

    const ErrorReporter &reporter = main.environment().reportError;
    CatalogueStore &store = main.store();
    QByteArray body;
    if (!reportErrors(reporter, &main, [&] { body = store.body(row.id); }))
        return;
    if (!body.isEmpty())
        record.body = std::move(body);

    TFAction dialog(reporter, &main);
    dialog.fill(record);
    dialog.setCommit([&] { store.update(dialog.record(row.id)); });
    if (dialog.exec() != QDialog::Accepted) {
        qCInfo(lcCatalogue) << "Edit: action" << row.id << "left unchanged";
        return;
    }
    main.ARefreshExecute();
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

#include "catalogue/CatalogueController.h"

#include "core/KestrovaError.h"
#include "core/Logging.h"
#include "core/PortSettingsStore.h"
#include "core/SettingsFile.h"

#include <QStringList>

CatalogueController::CatalogueController(CatalogueStore &store, CatalogueGrid &grid, CatalogueOperator &op,
                                         ActionEditor &editor)
    : m_store(store),
      m_grid(grid),
      m_operator(op),
      m_editor(editor)
{
}

bool CatalogueController::step(const std::function<void()> &work)
{
    return runReportingErrors(work, [this](const QString &message) { m_operator.reportError(message); });
}

bool CatalogueController::read()
{
    return step([this] { m_grid.showRows(m_store.readCatalogue()); });
}

bool CatalogueController::refresh()
{
    m_grid.clearRows();
    return read();
}

bool CatalogueController::followChange()
{
    QString failure;
    // A connection lost meanwhile (a server restarted) fails once and is made again by the next try.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            m_grid.updateRows(m_store.readCatalogue());
            return true;
        } catch (const KestrovaError &error) {
            failure = error.message();
            if (!m_store.connectionLost())
                break;
        }
    }
    qCWarning(lcCatalogue).noquote() << "the catalogue could not be read again after a change:" << failure;
    m_operator.showStatus(failure);
    return false;
}

bool CatalogueController::open()
{
    return step([this] { m_store.connect(); }) && read();
}

bool CatalogueController::settingsConfirmed(const PortSettings &settings, SettingsFile &file,
                                            const std::function<void(SettingsFile &file)> &storeMore)
{
    m_grid.clearRows();
    m_store.disconnect();
    if (!open())
        return false;
    return step([&] {
        if (storeMore)
            storeMore(file);
        // Writing goes through QSettings, which drops the operator's comments and orders the keys
        // its own way: a file that holds these values already is left as it is.
        if (!file.hasPendingValues() && PortSettingsStore::isStored(settings, file)) {
            qCInfo(lcSettings).noquote() << "settings unchanged; the settings file"
                                         << SettingsFile::printable(file.location().userFile) << "is left as it is";
            return;
        }
        PortSettingsStore::store(settings, file);
    });
}

void CatalogueController::showAction(qint32 id, const QString &note)
{
    QStringList status;
    if (!note.isEmpty())
        status << note;
    // A row the filter hides would leave the operator wondering where a just-saved action went.
    if (const std::optional<QString> filter = m_grid.focusRow(id))
        status << QStringLiteral("The filter \"%1\" was cleared: it hid action %2.").arg(*filter).arg(id);
    if (!status.isEmpty())
        m_operator.showStatus(status.join(u' '));
}

void CatalogueController::add()
{
    NextNumbers next;
    if (!step([&] { next = m_store.nextNumbers(); }))
        return;
    ActionRecord blank;
    blank.id = next.id;
    blank.idx = next.idx;
    blank.subIdx = next.subIdx;
    // The editor shows the transition's and the clip's end's fields where the catalogue keeps them.
    if (!step([&] {
            if (m_store.hasTransitionColumn())
                blank.transition = QString();
            if (m_store.hasVideoEndColumn())
                blank.videoEnd = QString();
        }))
        return;
    const qint32 shownId = next.id;
    qint32 id = next.id;
    const bool saved = m_editor.edit(blank, [&](const ActionRecord &typed) {
        // The numbers were read before the editor opened; another station or the catalogue tool
        // may have taken the ID since. Take the next free one rather than refuse for ever.
        ActionRecord record = typed;
        for (int attempt = 1;; ++attempt) {
            record.id = id;
            const CatalogueStore::InsertResult result = m_store.insertUnlessTaken(record);
            if (result.stored)
                return;
            if (attempt == kAddTries)
                throw KestrovaError(result.refusal);
            const qint32 taken = id;
            id = m_store.nextNumbers().id;
            m_editor.showId(id);
            qCInfo(lcCatalogue) << "Add: ID" << taken << "was taken meanwhile; saving as" << id;
        }
    });
    qCInfo(lcCatalogue) << "Add: action" << id << (saved ? "saved" : "cancelled");
    refresh();
    if (!saved)
        return;
    // The operator saw one ID in the editor; a row stored under another must not pass unnoticed.
    showAction(id, id == shownId ? QString()
                                 : QStringLiteral("The new action was saved as ID %1: ID %2 was taken meanwhile by "
                                                  "another station.")
                                       .arg(id)
                                       .arg(shownId));
}

void CatalogueController::edit()
{
    const std::optional<qint32> focused = m_grid.focusedId();
    if (!focused) {
        qCInfo(lcCatalogue) << "Edit: no row is focused; nothing to edit";
        return;
    }
    const qint32 id = *focused;
    // The row as it is now, not as the grid last read it: another station may have changed it.
    std::optional<ActionRecord> stored;
    if (!step([&] { stored = m_store.readAction(id); }))
        return;
    if (!stored) {
        m_operator.reportError(
            QStringLiteral("Action %1 is no longer in the catalogue (it was deleted meanwhile).").arg(id));
        refresh();
        return;
    }
    ActionRecord record = std::move(*stored);
    record.isTimer = record.isTimer == 1 ? 1 : 0;
    if (record.body && record.body->isEmpty())
        record.body.reset();

    bool refused = false;
    const bool saved = m_editor.edit(record, [&](const ActionRecord &typed) {
        ActionRecord changed = typed;
        changed.id = id;
        try {
            m_store.update(changed);
        } catch (const KestrovaError &) {
            refused = true;
            throw;
        }
    });
    if (!saved) {
        qCInfo(lcCatalogue) << "Edit: action" << id << "left unchanged";
        // A refused OK may mean the row is gone (another station deleted it): the grid must not
        // go on showing it.
        if (refused) {
            refresh();
            showAction(id);
        }
        return;
    }
    refresh();
    showAction(id);
}

void CatalogueController::remove()
{
    const QList<qint32> ids = m_grid.selectedIds();
    if (ids.isEmpty()) {
        qCInfo(lcCatalogue) << "Delete: no row is selected; nothing to delete";
        return;
    }
    const bool one = ids.size() == 1;
    if (m_operator.confirm(one ? kDeleteOneQuestion : kDeleteManyQuestion)) {
        const bool deleted = step([&] {
            if (one)
                m_store.deleteOne(ids.constFirst());
            else
                m_store.deleteMany(ids);
        });
        // The grid still shows the rows that are still there.
        if (!deleted)
            return;
    } else {
        qCInfo(lcCatalogue) << "Delete: declined for IDs" << ids;
    }
    refresh();
}

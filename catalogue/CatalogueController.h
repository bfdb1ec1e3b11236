#pragma once

#include "catalogue/CatalogueStore.h"
#include "core/ActionRecord.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

class SettingsFile;
struct PortSettings;

// What the catalogue commands ask of the operator: questions, errors, notes on the status line.
class CatalogueOperator
{
public:
    virtual ~CatalogueOperator() = default;
    // A question answered with OK (true) or Cancel.
    virtual bool confirm(const QString &question) = 0;
    virtual void reportError(const QString &message) = 0;
    // A line for the operator that covers nothing and waits for no click.
    virtual void showStatus(const QString &text) = 0;
};

// The grid the commands work on: which rows the operator picked, and what it shows.
class CatalogueGrid
{
public:
    virtual ~CatalogueGrid() = default;
    // The ID of the row with the focus; nullopt when no row has it (an empty catalogue).
    virtual std::optional<qint32> focusedId() const = 0;
    // IDs of the selected rows, in view order.
    virtual QList<qint32> selectedIds() const = 0;
    virtual void clearRows() = 0;
    // Shows these rows, the first one current.
    virtual void showRows(QList<CatalogueRow> rows) = 0;
    // Shows these rows in place of the ones shown, keeping the operator's place: the current row, the
    // selection and the scroll position where those rows are still there, the sort and the filter.
    virtual void updateRows(QList<CatalogueRow> rows) = 0;
    // Makes the row of this action the current and only selected one, in view. When the filter
    // hid it, the filter is cleared and its text returned. Nothing happens when no row has the ID.
    virtual std::optional<QString> focusRow(qint32 id) = 0;
};

// The editor of one action.
class ActionEditor
{
public:
    // What OK does with the values as typed. A KestrovaError it throws is shown over the editor,
    // which stays open with every value, so nothing typed is lost.
    using Commit = std::function<void(const ActionRecord &typed)>;

    virtual ~ActionEditor() = default;
    // Opens the editor filled from `record` and waits until it closes. True when it closed with
    // OK, after a commit that did not throw.
    virtual bool edit(const ActionRecord &record, const Commit &commit) = 0;
    // While the editor is open: shows this ID in place of the one it opened with.
    virtual void showId(qint32 id) = 0;
};

// The commands that change the catalogue (Add, Edit, Delete), its re-reading and the steps that
// follow the settings dialog's OK, as steps over the store. The windows only forward to it. Every
// change is committed when its command ends; a failed step is reported to the operator and stops
// the steps after it.
class CatalogueController final
{
public:
    static inline const QString kDeleteOneQuestion = QStringLiteral("Удалить запись?");
    static inline const QString kDeleteManyQuestion = QStringLiteral("Удалить выбранные записи?");
    // Tries of Add when other stations keep taking the ID it is about to use.
    static constexpr int kAddTries = 3;

    CatalogueController(CatalogueStore &store, CatalogueGrid &grid, CatalogueOperator &op, ActionEditor &editor);
    Q_DISABLE_COPY_MOVE(CatalogueController)

    // Next ID, "Порядок" and "Номер картинки" first, then the editor; OK inserts the row, under
    // the next free ID when another station took the one shown meanwhile. The grid is re-read
    // and the saved row shown.
    void add();
    // The editor filled from the focused row as stored now; OK updates it. No focused row: nothing.
    void edit();
    // Deletes the selected rows after a question; with nothing selected nothing happens.
    void remove();
    // Empties the grid and reads the catalogue into it. False when the reading failed.
    bool refresh();
    // Connects and reads the catalogue into the grid. False when a step failed.
    bool open();
    // Reads the catalogue again after somebody else changed it, keeping the operator's place in the
    // grid. Nobody asked for it, so a failure goes to the status line and the log, never to a box.
    // False when the reading failed.
    bool followChange();
    // After the settings dialog's OK, in this order: empty the grid, close the connection, open
    // it again, read the catalogue again, store the port settings, with what `storeMore` puts into
    // the file committed together with them. A file that holds all of them already is not written.
    // True when the file holds them.
    bool settingsConfirmed(const PortSettings &settings, SettingsFile &file,
                           const std::function<void(SettingsFile &file)> &storeMore = {});

private:
    // Runs one step; a KestrovaError it throws is reported. False when it failed.
    bool step(const std::function<void()> &work);
    bool read();
    // Brings the row into view; the status line gets `note` and, when the filter had to go, says so.
    void showAction(qint32 id, const QString &note = QString());

    CatalogueStore &m_store;
    CatalogueGrid &m_grid;
    CatalogueOperator &m_operator;
    ActionEditor &m_editor;
};

#pragma once

#include <QString>

class QWidget;
class TFMain;

// The main window's commands that change the catalogue: Add, Edit and Delete. Each works on
// the window's store and ends with its Refresh (Edit only after OK); errors go to the window's
// error reporter and stop the command where they happen.
namespace CatalogueCommands {

inline const QString kDeleteOneQuestion = QStringLiteral("Удалить запись?");
inline const QString kDeleteManyQuestion = QStringLiteral("Удалить выбранные записи?");

// The warning box with OK and Cancel (object name "DeleteQuestion"); true only for OK.
bool confirmDelete(QWidget *parent, const QString &question);

// Next ID, "Порядок" and "Номер картинки" first, then the editor; OK inserts the row.
void AAddExecute(TFMain &main);
// The editor filled from the focused row, its picture read into memory; OK updates the row.
// An empty catalogue (no focused row) has nothing to edit: nothing happens.
void AEditExecute(TFMain &main);
// Deletes the selected rows by ID after a question; with nothing selected nothing happens.
void ADelExecute(TFMain &main);

} // namespace CatalogueCommands

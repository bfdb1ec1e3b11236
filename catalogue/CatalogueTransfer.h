#pragma once

#include "core/ActionRecord.h"
#include "core/KestrovaError.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class CatalogueStore;

// Moving a catalogue in and out of plain files, so that an operator can fill one from a folder of
// pictures, keep a copy that any spreadsheet and picture viewer opens, and bring it back:
//
//   FOLDER/actions.csv   one line per action: ID,NAME,CODE,IDX,ISTIMER,TIMERTIME,SUBIDX,PICTURE
//   FOLDER/0001-A1.jpg   each picture, its bytes as stored, named by ID and code, with the extension
//                        of the format its bytes are in
//
// An import checks every line before it changes anything and then adds every row in one
// transaction: a table with one bad line adds nothing (unless told to skip it), and each bad line
// is named. The text cells of the table are guarded against spreadsheet formulas (CsvTable).
namespace CatalogueTransfer {

inline const QString kTableFile = QStringLiteral("actions.csv");
inline const QStringList kColumns = {QStringLiteral("ID"),      QStringLiteral("NAME"),      QStringLiteral("CODE"),
                                     QStringLiteral("IDX"),     QStringLiteral("ISTIMER"),   QStringLiteral("TIMERTIME"),
                                     QStringLiteral("SUBIDX"),  QStringLiteral("PICTURE")};
// After those, in a table of a catalogue that keeps each action's transition ("crossfade 400").
inline const QString kTransitionColumn = QStringLiteral("TRANSITION");
// And then, in a table of a catalogue that keeps what follows each action's clip ("Hold", "Loop", "Back").
inline const QString kVideoEndColumn = QStringLiteral("VIDEOEND");

// Called as the work goes on: `done` of `total` items of the stage named (checking, adding, writing).
using Progress = std::function<void(const QString &stage, qsizetype done, qsizetype total)>;

// One thing wrong with the input, where it is: "FILE:LINE: message", or "FILE: message" when the
// whole file is meant (line 0).
struct Problem
{
    QString file;
    qsizetype line = 0;
    QString message;

    QString text() const;
};

// An import refused before anything was changed; every problem found is listed, and the files of
// a plain folder that would not have been taken anyway.
class ImportRefused : public KestrovaError
{
public:
    explicit ImportRefused(QList<Problem> problems, QList<Problem> notTaken = {});
    const QList<Problem> &problems() const { return m_problems; }
    const QList<Problem> &notTaken() const { return m_notTaken; }

private:
    QList<Problem> m_problems;
    QList<Problem> m_notTaken;
};

struct ExportResult
{
    qsizetype actions = 0;
    qsizetype pictures = 0;
};

// Writes the catalogue into `folder` (made when missing). A folder that holds an actions.csv
// already is refused unless `overwrite`, and so is a folder that other users can write (unless it
// is sticky and ours): a link planted there must never have the export write through it. Every
// file is written under a private name and renamed into place, so a link of the same name is
// replaced, not followed. The table is written last, so an export that fails half-way never
// leaves a table naming missing pictures.
ExportResult exportCatalogue(CatalogueStore &store, const QString &folder, bool overwrite,
                             const Progress &progress = {});

struct ImportOptions
{
    bool keepIds = false; // the table's IDs instead of new ones
    bool skipBad = false; // add what is right, name what is skipped, instead of adding nothing
    bool dryRun = false;  // check and tell what would be added; change nothing
};

// An action an import adds (or would add, in a dry run), without its picture.
struct ImportedAction
{
    ActionRecord record;
    QString source; // the picture file, or "FILE:LINE" of its table line
};

struct ImportResult
{
    qsizetype added = 0;    // with dryRun: would be added
    bool fromTable = false; // false: a plain folder of pictures
    qint32 firstId = 0;
    qint32 lastId = 0;
    QList<ImportedAction> actions;
    QList<Problem> skipped;  // with skipBad: lines and files left out, and why
    QList<Problem> notTaken; // files of a plain folder that are not pictures, and notes on those taken
};

// Adds the folder's actions to the catalogue: those of its actions.csv, or, without one, one
// action per picture file (see the usage of kestrova-catalogue). New IDs are taken as Add takes
// them unless `keepIds`. Throws ImportRefused, having changed nothing, when any line or picture is
// wrong (unless `skipBad`); KestrovaError for a catalogue that cannot be read or written. Each
// file is opened once for its check, no link is followed, and the bytes stored are the bytes
// checked: a file changed between the check and the insert refuses the whole import.
ImportResult importFolder(CatalogueStore &store, const QString &folder, const ImportOptions &options,
                          const Progress &progress = {});

// The one check of a row to be added, as the editor checks it: NAME and CODE filled, stored
// without loss (StoredValues), CODE able to arrive (CommandCode), the numbers within their
// columns. Each problem names its column. The picture is checked by pictureProblem.
QStringList rowProblems(const ActionRecord &record);

// What is wrong with picture bytes that would be stored, or an empty text: not a picture this
// program shows, too large, or damaged (a JPEG cut off). `note` gets a decoder's warning about a
// picture that is taken all the same.
QString pictureProblem(const QByteArray &bytes, QString *note = nullptr);

// The first line of actions.csv for the catalogue: kColumns, then TRANSITION and VIDEOEND where the
// catalogue keeps them (the table of a catalogue made before them reads as it did).
QStringList tableHeader(CatalogueStore &store);
// A row as a line of actions.csv, in kColumns' order, then its TRANSITION and VIDEOEND where the row has
// them: the text cells guarded against being taken for formulas, NULL numbers empty. `pictureName` is
// its PICTURE cell.
QStringList tableRecord(const CatalogueRow &row, const QString &pictureName);

// How many bytes from the start of a picture tell its format: enough for every format read here.
constexpr qsizetype kPictureHeadBytes = 4096;
// The file extension of the picture format the bytes are in ("jpg", "png", ...), from their
// first kPictureHeadBytes; "bin" when they are in none that this program reads.
QString pictureExtension(const QByteArray &bytes);
// The file name an export gives a row's picture: the ID, four digits at least, and the code made
// safe for a file name (no path separator, no "..", no control character).
QString pictureFileName(qint32 id, const QString &code, const QByteArray &bytes);
// The command code a picture file named `baseName` gets in a plain-folder import: its first
// characters that a command can arrive with and that the catalogue can store, at most 20; empty
// when it has none.
QString codeFromFileName(const QString &baseName);

} // namespace CatalogueTransfer

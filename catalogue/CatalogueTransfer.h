#pragma once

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
// transaction: a table with one bad line adds nothing, and each bad line is named.
namespace CatalogueTransfer {

inline const QString kTableFile = QStringLiteral("actions.csv");
inline const QStringList kColumns = {QStringLiteral("ID"),      QStringLiteral("NAME"),      QStringLiteral("CODE"),
                                     QStringLiteral("IDX"),     QStringLiteral("ISTIMER"),   QStringLiteral("TIMERTIME"),
                                     QStringLiteral("SUBIDX"),  QStringLiteral("PICTURE")};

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

// An import refused before anything was changed; every problem found is listed.
class ImportRefused : public KestrovaError
{
public:
    explicit ImportRefused(QList<Problem> problems);
    const QList<Problem> &problems() const { return m_problems; }

private:
    QList<Problem> m_problems;
};

struct ExportResult
{
    qsizetype actions = 0;
    qsizetype pictures = 0;
};

// Writes the catalogue into `folder` (made when missing). A folder that holds an actions.csv
// already is refused unless `overwrite`. The table is written last and replaces any older one
// in one step, so an export that fails half-way never leaves a table naming missing pictures.
ExportResult exportCatalogue(CatalogueStore &store, const QString &folder, bool overwrite,
                             const Progress &progress = {});

struct ImportResult
{
    qsizetype added = 0;
    bool fromTable = false; // false: a plain folder of pictures
    qint32 firstId = 0;
    qint32 lastId = 0;
};

// Adds the folder's actions to the catalogue: those of its actions.csv, or, without one, one
// action per picture file (see the usage of kestrova-catalogue). New IDs are taken as Add takes
// them unless `keepIds`. Throws ImportRefused, having changed nothing, when any line or picture is
// wrong; KestrovaError for a catalogue that cannot be read or written.
ImportResult importFolder(CatalogueStore &store, const QString &folder, bool keepIds, const Progress &progress = {});

// The file extension of the picture format the bytes are in ("jpg", "png", ...); "bin" when
// they are in none that this program reads.
QString pictureExtension(const QByteArray &bytes);
// The file name an export gives a row's picture: the ID, four digits at least, and the code made
// safe for a file name (no path separator, no "..", no control character).
QString pictureFileName(qint32 id, const QString &code, const QByteArray &bytes);
// The command code a picture file named `baseName` gets in a plain-folder import: its first
// characters that a command can arrive with and that the catalogue can store, at most 20; empty
// when it has none.
QString codeFromFileName(const QString &baseName);

} // namespace CatalogueTransfer

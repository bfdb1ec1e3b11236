#pragma once

// Real catalogue files in temporary folders, for tests of the catalogue layer and above.

#include "catalogue/CatalogueStore.h"
#include "core/ActionRecord.h"
#include "tests/support/CoreSupport.h"

#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace TestSupport {

// A folder holding a newly created, empty catalogue file.
class TempCatalogue
{
public:
    TempCatalogue();
    const QString &path() const { return m_path; }
    QString folder() const { return m_dir.path(); }
    bool isValid() const { return m_valid; }

private:
    QTemporaryDir m_dir;
    QString m_path;
    bool m_valid = false;
};

// A connection of its own to a catalogue file, connected, with the default credentials.
std::unique_ptr<CatalogueStore> connectedStore(const QString &path);
// The same to any catalogue name (a file, or one on a server) with these credentials.
std::unique_ptr<CatalogueStore> connectedStore(const QString &name, const QString &user, const QString &password);

// Adds the rows to a catalogue file through a connection of its own.
void insertActions(const QString &path, const QList<ActionRecord> &records);

// The IDs of every row `store` reads, in ascending order.
QList<qint32> storedIds(CatalogueStore &store);
// Every row with its picture (a NULL one as no bytes), in the store's read order, read one by one as
// the editor reads a row.
QList<ActionRecord> storedActions(CatalogueStore &store);

} // namespace TestSupport

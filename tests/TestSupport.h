#pragma once

#include "core/ActionRecord.h"
#include "catalogue/CatalogueStore.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace TestSupport {

// Points Firebird's lock folder and the user's settings at a temporary folder for this process
// and the programs it starts, so tests never touch an operator's files.
void isolateEnvironment();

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

// Adds the rows to a catalogue file through a connection of its own.
void insertActions(const QString &path, const QList<ActionRecord> &records);

ActionRecord action(qint32 id, const QString &code, qint32 isTimer = 0, qint32 timerTime = 0,
                    std::optional<QByteArray> body = std::nullopt);

// Runs a program of the build (kestrova-catalogue, ...) and waits for it.
struct Run
{
    int exitCode = -1;
    QString out;
    QString err;
};
Run runTool(const QString &program, const QStringList &arguments, int timeoutMs = 60000);
QString binary(const QString &program);

} // namespace TestSupport

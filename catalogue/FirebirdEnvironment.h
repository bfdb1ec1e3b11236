#pragma once

#include <QString>

// Prepares Firebird's embedded engine for the catalogue file before the process's first attach.
//
// The embedded engine's default mode locks a file to one process, and Debian keeps its lock
// files in a folder only the `firebird` group may use. The program, the catalogue tool and a
// second station process must share one file, as ordinary users: so the engine gets a root
// folder of ours in SuperClassic mode, and the catalogue file gets a lock folder of its own
// beside it, shared by every process that opens that file. Variables the user set are kept.
//
// The lock folder is the operator's own: created owner-only (owner and group, setgid, when the
// catalogue file is shared by its group), and one that another user owns or may write is refused,
// since the engine follows links when it creates its lock files there.
namespace FirebirdEnvironment {

// True for "host:/path" and "host/port:/path" names, which go to a Firebird server.
bool isRemote(const QString &databaseName);

// Sets FIREBIRD and FIREBIRD_LOCK for this process unless the user set them, making or checking the
// lock folder (at each call) and removing trace files left by killed processes (at the first).
// Throws KestrovaError, naming the folder and what to do, for a lock folder that is not safe.
// Returns a line for the log.
QString prepare(const QString &databaseName);

// The folder of the system's Firebird 3 engine (plugins, messages, character sets); empty when none.
QString systemFirebirdDir();

// The lock folder a local catalogue file uses.
QString lockFolderFor(const QString &databaseName);

} // namespace FirebirdEnvironment

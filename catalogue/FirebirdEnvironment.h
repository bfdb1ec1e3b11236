#pragma once

#include <QString>

#include <chrono>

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
//
// The root folder holds the engine's character sets, which it loads as code: it is a private folder
// of the operator's (see PrivateFolder), normally ~/.cache/kestrova/firebird. One refused, or that
// cannot be written (a full disk), is named with its cause, and another takes its place: the session's
// runtime folder, else a folder of this process's own in the temporary folder. Without any, the engine
// would open a catalogue for its process alone, and every other one would be locked out.
namespace FirebirdEnvironment {

// How long the client library waits for a Firebird server to answer a connection before it gives up:
// a host that does not answer holds a connection (and the program's exit) no longer than this.
inline constexpr std::chrono::seconds kConnectTimeout{5};

// True for "host:/path" and "host/port:/path" names, which go to a Firebird server.
bool isRemote(const QString &databaseName);

// Sets FIREBIRD (at the first call, for a server too) and FIREBIRD_LOCK (at the first call for a
// local file) for this process unless the user set them, making or checking the lock folder (at each
// call for a local file) and removing trace files left by killed processes (at the first). Safe to
// call from several threads at once; the environment is written at the first call only.
// Throws KestrovaError, naming the folder and what to do, for a lock folder that is not safe.
// Returns a line for the log.
QString prepare(const QString &databaseName);

// The folder of the system's Firebird 3 engine (plugins, messages, character sets); empty when none.
QString systemFirebirdDir();

// The lock folder a local catalogue file uses.
QString lockFolderFor(const QString &databaseName);

} // namespace FirebirdEnvironment

#pragma once

#include <QString>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// A folder of the user's own for what the program reads back and acts on (the database engine's
// files, prepared frames): whoever may put files there chooses the code that runs or the picture
// that shows, so nobody else may.
namespace PrivateFolder {

// Makes `folder` when it is missing (and the folders above it that are missing), each for `owner`
// alone (0700), then checks it: a folder, `owner`'s, that nobody else may write; every folder
// above it `owner`'s or root's and writable by others only with the sticky bit (as /tmp), so that
// nobody else can put another folder in its place; and every link on the way `owner`'s or root's.
// Empty when it is safe; otherwise what is wrong, naming the folder and the command that puts it
// right (or the system's own words when it cannot be made: a full or read-only disk).
QString make(const QString &folder, uid_t owner = ::geteuid());

// Whether a file found in such a folder is a regular file that only `owner` (or root) may change.
bool isOwnFile(const struct stat &status, uid_t owner = ::geteuid());

} // namespace PrivateFolder

#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <sys/types.h>

// Files read and written where someone else may have put something in the way: a folder another
// user can write, a file named in a table someone sent, a path in the settings. Nothing here
// follows a link unless told to, opens a FIFO or a device (opening one may hang, or reset the
// device behind a serial port), reads more than the caller's bound, or goes on reading once the
// program is asked to end. Each refusal comes with its reason in words.
namespace SafeFile {

// What a file's mode says it is, in words: "a regular file", "a folder", "a FIFO", "a character device", ...
QString kindOf(mode_t mode);

enum class Links {
    Refuse, // a link where the file should be is refused, never followed
    Follow, // the operator named the path: a link to a regular file is fine
};

enum class Failure {
    None,
    Missing,     // nothing of that name
    Link,        // a link, with Links::Refuse
    NotRegular,  // a FIFO, a device, a socket, a folder
    TooLarge,    // more bytes than the caller takes
    Unreadable,  // permission, I/O error
    Interrupted, // a termination signal came while reading
};

struct Read
{
    QByteArray bytes;
    Failure failure = Failure::None;
    QString error; // why nothing was read, e.g. "is a FIFO, not a regular file"

    bool ok() const { return failure == Failure::None; }
};

// The regular file at `path`, whole, if it has at most `limit` bytes. What is there is looked at
// before it is opened, and what was opened is checked to be the same regular file.
Read read(const QString &path, qint64 limit, Links links);

// A folder opened once: whatever is renamed or replaced on the way to it afterwards, every read
// and write below goes to this folder, and no link below it is followed.
class Folder final
{
public:
    enum class Kind { File, Link, Folder, Other };
    struct Entry
    {
        QString name;
        Kind kind = Kind::Other;
        QString kindText; // "a link", "a FIFO", ...
    };
    enum class Replace { Yes, No };
    enum class Durable { Yes, No };

    // Links on the way to `path` are followed: the operator named it.
    explicit Folder(const QString &path);
    ~Folder();
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    // Why the folder could not be opened.
    const QString &error() const { return m_error; }
    const QString &path() const { return m_path; }

    // The folder's entries (not "." and ".."), each as it is, a link not followed; empty with
    // `error` set when the folder cannot be listed.
    QList<Entry> entries(QString *error) const;
    // Whether anything, a dangling link included, has this name in the folder.
    bool contains(const QString &name) const;
    // A regular file at `relative` ("a.jpg", "hall/a.jpg"): no component may be a link or "..".
    Read read(const QString &relative, qint64 limit) const;

    // Why users other than this one could put or replace files in the folder, for the operator:
    // it belongs to another user, or others can write it and it is not sticky and ours. Empty when
    // only this user (or root) can.
    QString writableByOthers() const;

    // Writes `bytes` as the file `name` of the folder: into a new file of a private name, made
    // with O_EXCL and no link followed, then renamed into place in one step, so that a reader
    // never sees half a file and a link of that name is replaced, never written through.
    // Replace::No refuses when the name is taken. Durable::Yes has the bytes on disk before the
    // rename. Returns the reason of a failure, or an empty text.
    QString write(const QString &name, const QByteArray &bytes, Replace replace, Durable durable) const;

private:
    int m_fd = -1;
    QString m_path;
    QString m_error;
};

} // namespace SafeFile

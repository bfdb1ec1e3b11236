#pragma once

#include "core/LogOnce.h"
#include "core/PosixFile.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// One command offered to the station and what became of it: the proof that something was shown, or
// why nothing was.
struct PlayRecord
{
    enum class Media { None, Picture, Clip };

    // When the outcome was known, in UTC to the millisecond: for a play, when its picture went on screen.
    QDateTime time;
    // The way in: "serial", "udp", "tcp", "osc"; later ones bring their own ("http", "schedule", ...).
    QString source;
    // The sender's address and port where there is one: "127.0.0.1:5555", "[::1]:40000".
    QString peer;
    QString code;
    QList<qint32> matched;
    // The first action shown, and whether as a picture or a clip; 0 and None when nothing was.
    qint32 shown = 0;
    Media media = Media::None;
    // Why nothing was shown: "none" (no match), "queued" (kept for a sequence's end, recorded again when
    // taken), "busy" (dropped during a sequence), "no show", or what kept a picture or a clip off screen.
    QString reason;

    bool operator==(const PlayRecord &) const = default;

    // `origin` as the command gate has it ("udp 127.0.0.1:5555", "serial") split into source and peer.
    void setOrigin(const QString &origin);
    static QString mediaName(Media media);

    // One line of JSON, ending with a line feed.
    QByteArray toJsonLine() const;
    // A line as toJsonLine() wrote it; nothing for a torn or foreign line.
    static std::optional<PlayRecord> fromJson(QByteArrayView line);
    // The cells of the CSV rendering, in the order of csvHeader().
    QStringList csvFields() const;
    static QStringList csvHeader();
};

// The records of plays on disk, as JSON Lines: each record one write(2) to a file opened for appending,
// so a process killed at any moment has lost nothing it wrote, and a line torn by a power cut is skipped
// when read. Bounded: the current file is plays.jsonl; when the next record would take it beyond its
// size it becomes plays.1.jsonl (the older ones move up, the oldest goes), so the folder never holds more
// than `files` files of `fileBytes` each. The folder is the user's alone (0700), the files 0600.
//
// Appending is one small write on the caller's thread. A folder or file that cannot be written is
// logged once (until a write succeeds again) and the record is lost: the show never waits for it.
class PlayLog final
{
public:
    static constexpr qint64 kFileBytes = 4 * 1024 * 1024;
    static constexpr int kFiles = 4;
    // What a reason may hold of the text it was given; a record stays one short line.
    static constexpr qsizetype kMaxReasonCharacters = 500;

    // $XDG_STATE_HOME/kestrova/plays, or ~/.local/state/kestrova/plays.
    static QString defaultFolder();

    // An empty folder keeps no records.
    explicit PlayLog(QString folder = defaultFolder(), qint64 fileBytes = kFileBytes, int files = kFiles);
    ~PlayLog();
    PlayLog(const PlayLog &) = delete;
    PlayLog &operator=(const PlayLog &) = delete;

    const QString &folder() const { return m_folder; }
    // plays.jsonl for 0, plays.N.jsonl for the N-th older one.
    QString filePath(int index) const;

    // False when the record could not be written (said in the log once until a write succeeds).
    bool append(const PlayRecord &record);
    // Records later than `since` (every one when it is not valid), the newest `limit` of them (every one
    // when negative), oldest first, across the rotated files.
    QList<PlayRecord> records(const QDateTime &since = {}, qsizetype limit = -1) const;
    // RFC 4180, with the header time,source,peer,code,matched,shown,reason; text cells guarded against
    // spreadsheet formulas.
    static QByteArray csv(const QList<PlayRecord> &records);

private:
    // Opens plays.jsonl for appending, making the folder when needed; empty, or what went wrong.
    QString open();
    // Moves every file one place older; empty, or what went wrong.
    QString rotate();
    void failed(const QString &problem);

    const QString m_folder;
    const qint64 m_fileBytes;
    const int m_files;
    PosixFile::Descriptor m_file;
    qint64 m_size = 0;
    // The file does not end with a line feed (a write cut short, a power cut): the next record starts a
    // line of its own.
    bool m_torn = false;
    LogOnce m_failure;
};

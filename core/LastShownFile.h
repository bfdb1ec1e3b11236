#pragma once

#include "core/CoalescingWriter.h"
#include "core/LogOnce.h"

#include <QString>

#include <optional>

// The action a station showed last, as it is kept across restarts.
struct LastShown
{
    qint32 id = 0;
    QString code;
    bool operator==(const LastShown &) const = default;
};

// Keeps the action shown last in a small file of the user's state folder, so that a station killed
// or cut from power shows the same picture again as soon as it is back. Recording returns at once:
// the file is replaced atomically on a worker thread, and a burst of commands writes only the
// latest one.
class LastShownFile final
{
public:
    // $XDG_STATE_HOME/kestrova/last-shown, or ~/.local/state/kestrova/last-shown.
    static QString defaultPath();

    explicit LastShownFile(QString path = defaultPath());
    ~LastShownFile();
    Q_DISABLE_COPY_MOVE(LastShownFile)

    const QString &path() const { return m_path; }

    void record(const LastShown &shown);
    // Waits until what was recorded is in the file.
    void flush();
    // What the file holds; nothing when there is no file, or a damaged one (which is logged).
    std::optional<LastShown> read() const;

private:
    void write(const LastShown &shown);

    const QString m_path;
    LogOnce m_failure; // the writer's thread only
    CoalescingWriter<LastShown> m_writer;
};

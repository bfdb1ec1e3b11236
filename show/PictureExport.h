#pragma once

#include "core/CoalescingWriter.h"
#include "show/ShowAction.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

// Keeps a file holding the bytes of the picture on screen, for whoever wants to look at it. Every
// picture shown is written, as it is shown, also one that cannot be decoded: the file says what the
// catalogue asked to show. Writes go to a thread of their own, atomically: a slow or failing disk
// never holds up the screen. One write at a time; a picture still waiting when a newer one comes is
// skipped, so a burst of commands faster than the disk costs one write at a time and ends on its last
// picture.
class PictureExport final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PictureExport)

public:
    // kestrova/1.jpg in the user's runtime folder, or in the cache folder when there is none.
    static QString defaultPath();

    explicit PictureExport(QString path = defaultPath(), QObject *parent = nullptr);
    ~PictureExport() override;

    const QString &path() const { return m_path; }
    // Returns at once; the file follows as soon as the writer is free (a picture of the catalogue is
    // read for it then, after any read the screen waits for).
    void publish(PictureRef picture);
    bool waitForIdle(int msecs);

Q_SIGNALS:
    void written(const QString &path);
    void failed(const QString &message);

private:
    struct Owner;

    const QString m_path;
    // Held by the writer's thread too: letting go of the export never waits for a read that a server
    // does not answer.
    std::shared_ptr<Owner> m_owner;
    CoalescingWriter<PictureRef> m_writer;
};

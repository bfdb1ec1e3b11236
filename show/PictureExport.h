#pragma once

#include "show/RImage.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <memory>

// Keeps a file holding the bytes of the picture on screen, for whoever wants to look at it.
// Writes go to a thread of their own, atomically, newest first: a slow or failing disk never
// holds up the screen. A picture is written once it has stayed on screen for a moment (`settle`):
// one replaced sooner is skipped, so a burst of commands reads and writes only the picture it ends
// on, and never competes with the screen for the catalogue and the disk.
class PictureExport final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PictureExport)

public:
    // kestrova/1.jpg in the user's runtime folder, or in the cache folder when there is none.
    static QString defaultPath();

    static constexpr std::chrono::milliseconds kSettle{250};

    explicit PictureExport(QString path = defaultPath(), QObject *parent = nullptr,
                           std::chrono::milliseconds settle = kSettle);
    ~PictureExport() override;

    const QString &path() const { return m_path; }
    // Returns at once; the file follows shortly (a picture of the catalogue is read for it then).
    void publish(PictureRef picture);
    bool waitForIdle(int msecs);

Q_SIGNALS:
    void written(const QString &path);
    void failed(const QString &message);

private:
    void writePending();

    const QString m_path;
    QMutex m_mutex;
    PictureRef m_pending;
    PictureRef m_lastWritten;
    bool m_scheduled = false;
    const std::chrono::milliseconds m_settle;
    QElapsedTimer m_sincePublish;
    std::atomic<bool> m_closing{false}; // the last picture is written at once
    bool m_failing = false;             // worker thread only
    QThreadPool m_pool;
};

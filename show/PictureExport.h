#pragma once

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <memory>

// Keeps a file holding the bytes of the picture on screen, for whoever wants to look at it.
// Writes go to a thread of their own, atomically, newest first: a slow or failing disk never
// holds up the screen, and a picture replaced before it was written is skipped.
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
    // Returns at once; the file follows shortly.
    void publish(std::shared_ptr<const QByteArray> bytes);
    bool waitForIdle(int msecs);

Q_SIGNALS:
    void written(const QString &path);
    void failed(const QString &message);

private:
    void writePending();

    const QString m_path;
    QMutex m_mutex;
    std::shared_ptr<const QByteArray> m_pending;
    std::shared_ptr<const QByteArray> m_lastWritten;
    bool m_scheduled = false;
    bool m_failing = false; // worker thread only
    QThreadPool m_pool;
};

#pragma once

// Show sessions in tests: a catalogue held in memory, without a database.

#include "core/ActionRecord.h"
#include "core/PictureSource.h"
#include "show/ShowSession.h"
#include "show/ShowView.h"

#include <QImage>
#include <QStringList>

#include <QHash>
#include <QList>

#include <mutex>

namespace TestSupport {

// The pictures of a few actions, held in memory and read as a show reads a catalogue's.
class MemoryCatalogue final : public PictureSource
{
public:
    explicit MemoryCatalogue(const QList<ActionRecord> &rows);
    QByteArray body(qint32 actionId, Lane lane = Lane::Screen) override;
    void release() override;
    bool isReleased() const;
    // How many reads it has answered.
    int reads() const;

private:
    QHash<qint32, QByteArray> m_bodies;
    mutable std::mutex m_mutex;
    bool m_released = false;
    int m_reads = 0;
};

// A view that only notes how each picture was to come on screen, for tests of what reaches a window.
class RecordingView final : public ShowView
{
public:
    void showPicture(const QImage &picture, const Transition &transition) override
    {
        if (!picture.isNull())
            transitions << transition.toString();
    }
    void appendLog(const QString &) override {}
    void hideView() override {}
    void showView() override {}

    QStringList transitions; // "crossfade 400", one a picture shown
};

// `rows` as a Start reads them: each picture named by a version of its own and read, when needed,
// from a MemoryCatalogue.
ShowCatalogueRows inMemory(const QList<ActionRecord> &rows);

} // namespace TestSupport

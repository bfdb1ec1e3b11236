/*
 * Serves the catalogue rows as an eight-column table and decodes their pictures as thumbnails on
 * demand. A DecorationRole request queues the row's id. The zero-delay timer runs readSomeBodies,
 * which reads bodies through m_bodyReader in short slices with at most eight pictures waiting.
 * decodeInBackground decodes on the pool and collects results under a mutex; the first result of a
 * batch posts takeDecoded back to this object's thread. takeDecoded drops results from an older
 * generation of rows and stores the rest through keep, which signals the cell. setRows bumps the
 * generation and keeps thumbnails whose row version is unchanged.
 */
#include "grid/CatalogueModel.h"

#include "core/KestrovaError.h"
#include "core/Logging.h"
#include "core/PictureDecoder.h"
#include "video/MediaPreview.h"

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>

namespace {
constexpr qint64 kSliceMs = 12; // reading time per event-loop turn, so the window stays responsive
// Pictures read and waiting for a worker at most: scrolling through a large catalogue must not
// pile up its pictures in memory.
constexpr int kMaxInFlight = 8;

// An empty optional becomes an invalid QVariant, the NULL the roles report.
QVariant optionalNumber(const std::optional<qint32> &value)
{
    return value ? QVariant(*value) : QVariant();
}

// The order must match the Col enum, because fieldName and columnOfField index this table by
// column. For example, "ID" is column 0.
const char16_t *const kFields[CatalogueModel::ColumnCount] = {u"ID",   u"NAME",    u"CODE",      u"IDX",
                                                              u"BODY", u"ISTIMER", u"TIMERTIME", u"SUBIDX"};
} // namespace

QString CatalogueModel::fieldName(int column)
{
    return column >= 0 && column < ColumnCount ? QString::fromUtf16(kFields[column]) : QString();
}

int CatalogueModel::columnOfField(const QString &field)
{
    // The match is exact and case-sensitive; an unknown field gives -1.
    for (int column = 0; column < ColumnCount; ++column) {
        if (field == QStringView(kFields[column]))
            return column;
    }
    return -1;
}

QSize CatalogueModel::fitted(QSize own, QSize box)
{
    // As PictureDecoder's ShrinkToFit makes it, to the pixel.
    if (!own.isValid() || own.isEmpty())
        return {};
    // A picture is never enlarged. For example, 1920x1080 into a 200x200 box becomes 200x112, and
    // a 10000x1 strip would scale to 200x0 and is raised to 200x1.
    if (own.width() <= box.width() && own.height() <= box.height())
        return own;
    return own.scaled(box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

CatalogueModel::CatalogueModel(QObject *parent) : QAbstractTableModel(parent)
{
    // A single-shot timer with zero delay runs once control returns to the event loop, so many
    // data() requests in one paint share one read.
    m_loadTimer.setSingleShot(true);
    m_loadTimer.setInterval(0);
    connect(&m_loadTimer, &QTimer::timeout, this, [this] { readSomeBodies(true); });
    // Leave a core to the interface thread.
    m_decoders.setMaxThreadCount(std::max(1, QThread::idealThreadCount() - 1));
    m_decoders.setObjectName(QStringLiteral("thumbnails"));
}

CatalogueModel::~CatalogueModel()
{
    // A worker reports to this object: none may be left running.
    m_decoders.clear();
    // The pending tasks are dropped, then the running ones are awaited, because each task's
    // closure holds this.
    m_decoders.waitForDone();
}

void CatalogueModel::setRows(QList<CatalogueRow> rows)
{
    beginResetModel();
    // A thumbnail stays while its row is the version it was decoded from: a catalogue read again
    // after another station's edit decodes only what changed.
    QHash<qint32, Thumbnail> kept;
    // A thumbnail is kept only when its id existed before with the same non-zero rowVersion. A
    // rowVersion of 0 never keeps one.
    for (const CatalogueRow &row : std::as_const(rows)) {
        const auto old = m_rowOfId.constFind(row.id);
        if (row.rowVersion == 0 || old == m_rowOfId.cend() || m_rows.at(*old).rowVersion != row.rowVersion)
            continue;
        const auto thumbnail = m_thumbnails.constFind(row.id);
        if (thumbnail != m_thumbnails.cend())
            kept.insert(row.id, *thumbnail);
    }
    m_rows = std::move(rows);
    m_rowOfId.clear();
    for (int i = 0; i < m_rows.size(); ++i)
        m_rowOfId.insert(m_rows[i].id, i);
    m_thumbnails = std::move(kept);
    // Queued ids belonged to the old rows. Workers still running finish, but their generation no
    // longer matches, so takeDecoded drops their results, while m_inFlight still counts down for
    // them.
    m_queue.clear();
    m_queued.clear();
    ++m_generation;
    endResetModel();
}

void CatalogueModel::clear()
{
    setRows({});
}

void CatalogueModel::setThumbnailSize(QSize box)
{
    // The box is at least 1x1. A new box marks every picture cell, and the views' new requests to
    // data() are what queue fresh decodes.
    box = box.expandedTo(QSize(1, 1));
    if (box == m_thumbnailSize)
        return;
    m_thumbnailSize = box;
    if (!m_rows.isEmpty())
        Q_EMIT dataChanged(index(0, ColBODY), index(int(m_rows.size()) - 1, ColBODY),
                           {Qt::DecorationRole, Qt::SizeHintRole});
}

QSize CatalogueModel::thumbnailSizeAt(int row) const
{
    if (row < 0 || row >= m_rows.size() || m_rows.at(row).bodySize <= 0)
        return {};
    const auto found = m_thumbnails.constFind(m_rows.at(row).id);
    // For example, a 200x100 box gives 177x100 for a picture not decoded yet.
    if (found == m_thumbnails.cend()) // most pictures are made for a 16:9 screen
        return QSize(16, 9).scaled(m_thumbnailSize, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    // A picture that failed takes no picture space.
    if (found->image.isNull())
        return {};
    if (found->box == m_thumbnailSize)
        return found->image.size();
    // A thumbnail decoded for another box is sized from the picture's own size, so rows settle
    // before the new decode arrives.
    return fitted(found->own, m_thumbnailSize);
}

int CatalogueModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

int CatalogueModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

Qt::ItemFlags CatalogueModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

QVariant CatalogueModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const CatalogueRow &row = m_rows.at(index.row());
    const int column = index.column();

    // Most columns give one value for all three roles. ISTIMER differs: ValueRole gives NULL as
    // invalid, SortRole gives NULL as -1 so it sorts first, and DisplayRole leaves 0 and 1 to the
    // check box.
    if (role == ValueRole || role == Qt::DisplayRole || role == SortRole) {
        switch (column) {
        case ColID:
            return row.id;
        case ColNAME:
            return row.name;
        case ColCODE:
            return row.code;
        case ColIDX:
            return row.idx;
        case ColISTIMER:
            if (role == ValueRole)
                return optionalNumber(row.isTimer);
            if (role == SortRole)
                return row.isTimer.value_or(-1);
            // Another tool may have written a value the program never writes: its number shows.
            return row.isTimer && *row.isTimer != 0 && *row.isTimer != 1 ? QVariant(*row.isTimer) : QVariant();
        case ColTIMERTIME:
            return optionalNumber(row.timerTime);
        case ColSUBIDX:
            return optionalNumber(row.subIdx);
        case ColBODY:
            // The picture column shows no text and sorts by body size.
            return role == SortRole ? QVariant(row.bodySize) : QVariant();
        default:
            return {};
        }
    }
    if (role == Qt::CheckStateRole && column == ColISTIMER) {
        // An empty optional equals neither 0 nor 1, so NULL shows as partially checked, like any
        // other value.
        if (row.isTimer == 0)
            return Qt::Unchecked;
        return row.isTimer == 1 ? Qt::Checked : Qt::PartiallyChecked;
    }
    if (role == Qt::ToolTipRole && column == ColISTIMER && row.isTimer != 0 && row.isTimer != 1) {
        return row.isTimer ? QStringLiteral("ISTIMER = %1: ни 0, ни 1").arg(*row.isTimer)
                           : QStringLiteral("ISTIMER пусто (NULL): ни 0, ни 1");
    }
    if (role == Qt::TextAlignmentRole
        && (column == ColID || column == ColIDX || column == ColTIMERTIME || column == ColSUBIDX))
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    // Size hints, tooltips and decorations exist only for rows that have a body.
    if (column == ColBODY && row.bodySize > 0) {
        const auto found = m_thumbnails.constFind(row.id);
        if (role == Qt::SizeHintRole) {
            const QSize size = thumbnailSizeAt(index.row());
            return size.isValid() ? QVariant(size) : QVariant();
        }
        if (role == Qt::ToolTipRole && found != m_thumbnails.cend() && found->image.isNull())
            return QStringLiteral("Картинку не удаётся показать: %1").arg(found->error);
        if (role == Qt::DecorationRole) {
            // A picture that cannot be shown is not tried again at another size, nor one whose size
            // the new box does not change (a small picture, shown at its own size).
            const bool current = found != m_thumbnails.cend()
                                 && (found->box == m_thumbnailSize || found->image.isNull()
                                     || found->image.size() == fitted(found->own, m_thumbnailSize));
            // A thumbnail whose image already equals its fitted size needs no new decode. For
            // example, with own size 100x50, boxes of 200x200 and 300x300 both give 100x50. An id
            // stays in m_queued until keep(), so one that is queued or still decoding is not
            // queued twice.
            if (!current && !m_queued.contains(row.id)) {
                m_queued.insert(row.id);
                m_queue.append(row.id);
                m_loadTimer.start();
            }
            if (found != m_thumbnails.cend() && !found->image.isNull())
                return found->image; // at the old size until decoded again at the new one
        }
    }
    return {};
}

QVariant CatalogueModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal)
        return QAbstractTableModel::headerData(section, orientation, role);
    static const char16_t *const captions[ColumnCount] = {u"ID",       u"Название", u"Команда",   u"Порядок",
                                                          u"Картинка", u"ISTIMER",  u"TIMERTIME", u"SUBIDX"};
    if (role == Qt::DisplayRole && section >= 0 && section < ColumnCount)
        return QString::fromUtf16(captions[section]);
    // Horizontal headers only: headings up to the picture column are centred, the rest
    // left-aligned.
    if (role == Qt::TextAlignmentRole)
        return QVariant((section <= ColBODY ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignVCenter);
    return {};
}

void CatalogueModel::readSomeBodies(bool withinSlice)
{
    QElapsedTimer clock;
    clock.start();
    // loadPendingThumbnails passes false, which lifts the time limit but not the in-flight limit.
    while (!m_queue.isEmpty() && m_inFlight < kMaxInFlight && (!withinSlice || clock.elapsed() < kSliceMs)) {
        const qint32 id = m_queue.takeFirst();
        // With no reader, the failure is stored as a thumbnail. A null image counts as current, so
        // the id is not queued again.
        if (!m_bodyReader) {
            keep(id, {QImage(), m_thumbnailSize, QStringLiteral("no picture reader"), QSize()});
            continue;
        }
        try {
            // A read that throws is kept as a failure too, so it is not retried while the entry
            // stays.
            decodeInBackground(id, m_bodyReader(id));
        } catch (const KestrovaError &error) {
            qCWarning(lcCatalogue).noquote() << "cannot read the picture of action" << id << ":" << error.message();
            keep(id, {QImage(), m_thumbnailSize, error.message(), QSize()});
        }
    }
    // With every worker busy, the next read waits for a result (takeDecoded).
    if (!m_queue.isEmpty() && m_inFlight < kMaxInFlight)
        m_loadTimer.start();
}

void CatalogueModel::decodeInBackground(qint32 id, const QByteArray &bytes)
{
    // The count rises before the task starts and falls in takeDecoded. The box and generation are
    // captured now, so each result records what it was decoded for.
    ++m_inFlight;
    m_decoders.start([this, id, bytes, box = m_thumbnailSize, generation = m_generation] {
        // A clip shows its first frame, marked with its length.
        PictureDecoder::Result result = MediaPreview::preview(bytes, box);
        // A picture whose header declares no size counts as large as it was decoded.
        const QSize own = result.declaredSize.isValid() ? result.declaredSize : result.image.size();
        bool first = false;
        {
            QMutexLocker lock(&m_decodedMutex);
            // Only the worker that finds the list empty posts takeDecoded. Later results join the
            // same batch until it is taken. The queued call runs on the model's thread.
            first = m_decoded.isEmpty();
            m_decoded.append({generation, id, {std::move(result.image), box, std::move(result.error), own}});
        }
        if (first)
            QMetaObject::invokeMethod(this, &CatalogueModel::takeDecoded, Qt::QueuedConnection);
    });
}

void CatalogueModel::takeDecoded()
{
    QList<Decoded> decoded;
    {
        QMutexLocker lock(&m_decodedMutex);
        // The batch is swapped out under the lock and processed after it is released.
        decoded.swap(m_decoded);
    }
    for (Decoded &result : decoded) {
        // Every result frees a slot, stale ones included.
        --m_inFlight;
        if (result.generation != m_generation) // the rows were read again meanwhile
            continue;
        if (result.thumbnail.image.isNull())
            qCWarning(lcCatalogue).noquote()
                << "the picture of action" << result.id << "is not shown:" << result.thumbnail.error;
        keep(result.id, std::move(result.thumbnail));
    }
    // Freed slots let the queued reads resume.
    if (!m_queue.isEmpty())
        m_loadTimer.start();
}

void CatalogueModel::keep(qint32 id, Thumbnail thumbnail)
{
    // Leaving m_queued lets a later box change queue this id again. The cell is signalled only if
    // the id is still among the rows.
    m_queued.remove(id);
    m_thumbnails.insert(id, std::move(thumbnail));
    if (const auto row = m_rowOfId.constFind(id); row != m_rowOfId.cend()) {
        const QModelIndex cell = index(*row, ColBODY);
        Q_EMIT dataChanged(cell, cell, {Qt::DecorationRole, Qt::SizeHintRole, Qt::ToolTipRole});
    }
}

void CatalogueModel::loadPendingThumbnails()
{
    // This is a blocking drain: it reads, waits for the pool, takes the results, and repeats until
    // nothing is queued or running. The calls that workers posted later find the list empty.
    while (!m_queue.isEmpty() || m_inFlight > 0) {
        readSomeBodies(false);
        m_decoders.waitForDone();
        takeDecoded();
    }
}

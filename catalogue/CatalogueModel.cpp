/*
 * Holds the catalogue rows as a read-only table model and decodes the picture thumbnails lazily. A
 * picture cell that data() finds without a thumbnail queues its action ID and starts a
 * zero-interval single-shot timer. loadSomeThumbnails then decodes from that queue in short
 * slices, reading the bytes through m_bodyReader, caching each result and signalling the changed
 * cell. setRows replaces the rows, the ID-to-row index, the cache and the queue together, so
 * nothing queued for the old rows is decoded afterwards.
 */
#include "catalogue/CatalogueModel.h"

#include "serial/KestrovaError.h"
#include "serial/Logging.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImageReader>

namespace {
// The clock is checked only between pictures, so one slow decode can run past the slice; the loop
// never stops in the middle of a picture.
constexpr qint64 kSliceMs = 12; // decoding time per event-loop turn, so the window stays responsive

QVariant optionalNumber(const std::optional<qint32> &value)
{
    // An unset number gives an empty QVariant, so the cell shows blank rather than 0.
    return value ? QVariant(*value) : QVariant();
}
} // namespace

CatalogueModel::CatalogueModel(QObject *parent) : QAbstractTableModel(parent)
{
    m_loadTimer.setSingleShot(true);
    m_loadTimer.setInterval(0);
    connect(&m_loadTimer, &QTimer::timeout, this, &CatalogueModel::loadSomeThumbnails);
}

CatalogueModel::~CatalogueModel() = default;

void CatalogueModel::setRows(QList<CatalogueRow> rows)
{
    beginResetModel();
    m_rows = std::move(rows);
    m_rowOfId.clear();
    // m_rowOfId lets a decoded thumbnail find its row by ID without a scan; it must be rebuilt on
    // every change of m_rows.
    for (int i = 0; i < m_rows.size(); ++i)
        m_rowOfId.insert(m_rows[i].id, i);
    m_thumbnails.clear();
    m_queue.clear();
    m_queued.clear();
    endResetModel();
}

void CatalogueModel::clear()
{
    setRows({});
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

    if (role == Qt::DisplayRole || role == SortRole) {
        switch (column) {
        case ColID: return row.id;
        case ColNAME: return row.name;
        case ColCODE: return row.code;
        case ColIDX: return row.idx;
        // ISTIMER shows only its check box; for sorting, an unset value counts as -1, so those
        // rows sort before 0 and 1.
        case ColISTIMER: return role == SortRole ? QVariant(row.isTimer.value_or(-1)) : QVariant();
        case ColTIMERTIME: return optionalNumber(row.timerTime);
        case ColSUBIDX: return optionalNumber(row.subIdx);
        // The picture column shows no text and sorts by the size of the stored picture.
        case ColBODY: return role == SortRole ? QVariant(row.bodySize) : QVariant();
        default: return {};
        }
    }
    if (role == Qt::CheckStateRole && column == ColISTIMER)
        return row.isTimer == 1 ? Qt::Checked : Qt::Unchecked;
    if (role == Qt::TextAlignmentRole && (column == ColID || column == ColIDX || column == ColTIMERTIME
                                          || column == ColSUBIDX))
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    // Rows with no picture bytes never queue a decode.
    if (role == Qt::DecorationRole && column == ColBODY && row.bodySize > 0) {
        if (const auto found = m_thumbnails.constFind(row.id); found != m_thumbnails.cend())
            return found->isNull() ? QVariant() : QVariant(*found);
        // m_queued keeps repeated repaints of the same cell from queuing the same ID again.
        if (!m_queued.contains(row.id)) {
            m_queued.insert(row.id);
            m_queue.append(row.id);
            m_loadTimer.start();
        }
    }
    return {};
}

QVariant CatalogueModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal)
        return QAbstractTableModel::headerData(section, orientation, role);
    static const char16_t *const captions[ColumnCount] = {u"ID",      u"Название", u"Команда",   u"Порядок",
                                                          u"Картинка", u"ISTIMER",  u"TIMERTIME", u"SUBIDX"};
    if (role == Qt::DisplayRole && section >= 0 && section < ColumnCount)
        return QString::fromUtf16(captions[section]);
    if (role == Qt::TextAlignmentRole)
        return QVariant((section <= ColBODY ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignVCenter);
    return {};
}

QImage CatalogueModel::thumbnail(const QByteArray &bytes, QSize size)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize full = reader.size();
    // Asking the reader for the smaller size lets formats that support it decode at that size; a
    // 1600x1200 picture into 64x64 becomes 64x48.
    if (full.isValid() && (full.width() > size.width() || full.height() > size.height()))
        reader.setScaledSize(full.scaled(size, Qt::KeepAspectRatio));
    QImage image = reader.read();
    // Scales again for readers that ignored the request or could not tell the size beforehand.
    if (!image.isNull() && (image.width() > size.width() || image.height() > size.height()))
        image = image.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

void CatalogueModel::loadSomeThumbnails()
{
    QElapsedTimer clock;
    clock.start();
    while (!m_queue.isEmpty() && clock.elapsed() < kSliceMs) {
        const qint32 id = m_queue.takeFirst();
        QImage image;
        if (m_bodyReader) {
            try {
                image = thumbnail(m_bodyReader(id), m_thumbnailSize);
                if (image.isNull())
                    qCWarning(lcCatalogue) << "the picture of action" << id << "cannot be decoded";
            } catch (const KestrovaError &error) {
                qCWarning(lcCatalogue).noquote() << "cannot read the picture of action" << id << ":"
                                                 << error.message();
            }
        }
        // The image is cached even when null, so a failed picture is not queued again.
        m_thumbnails.insert(id, image);
        if (const auto row = m_rowOfId.constFind(id); row != m_rowOfId.cend()) {
            const QModelIndex cell = index(*row, ColBODY);
            Q_EMIT dataChanged(cell, cell, {Qt::DecorationRole});
        }
    }
    // Restarting the timer hands control back to the event loop; thumbnailsLoaded is emitted only
    // once the queue is empty.
    if (!m_queue.isEmpty())
        m_loadTimer.start();
    else
        Q_EMIT thumbnailsLoaded();
}

// Decodes everything still queued at once, blocking until done.
void CatalogueModel::loadPendingThumbnails()
{
    while (!m_queue.isEmpty())
        loadSomeThumbnails();
}

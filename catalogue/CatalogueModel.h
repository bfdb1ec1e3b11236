#pragma once

#include "catalogue/ActionRecord.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QImage>
#include <QList>
#include <QSet>
#include <QSize>
#include <QTimer>

#include <functional>

// The catalogue as the main window's grid lists it: one row per table row, in read order.
// Pictures are not read with the rows: a thumbnail is read and decoded at thumbnail size only
// when a view asks for it, a few at a time from the event loop, so a large catalogue lists at once.
class CatalogueModel final : public QAbstractTableModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CatalogueModel)

public:
    enum Column { ColID, ColNAME, ColCODE, ColIDX, ColBODY, ColISTIMER, ColTIMERTIME, ColSUBIDX, ColumnCount };
    static constexpr int SortRole = Qt::UserRole + 1;

    using BodyReader = std::function<QByteArray(qint32 id)>;

    explicit CatalogueModel(QObject *parent = nullptr);
    ~CatalogueModel() override;

    void setBodyReader(BodyReader reader) { m_bodyReader = std::move(reader); }
    void setThumbnailSize(QSize size) { m_thumbnailSize = size; }
    QSize thumbnailSize() const { return m_thumbnailSize; }

    void setRows(QList<CatalogueRow> rows);
    void clear();
    const CatalogueRow &rowAt(int row) const { return m_rows.at(row); }
    qint32 idAt(int row) const { return m_rows.at(row).id; }

    // Thumbnails asked for and not yet decoded.
    int pendingThumbnails() const { return int(m_queue.size()); }
    // Decodes every pending thumbnail now.
    void loadPendingThumbnails();

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    // A thumbnail of encoded picture bytes, decoded by content at (at most) the given size.
    static QImage thumbnail(const QByteArray &bytes, QSize size);

Q_SIGNALS:
    void thumbnailsLoaded();

private:
    void loadSomeThumbnails();

    QList<CatalogueRow> m_rows;
    QHash<qint32, int> m_rowOfId;
    BodyReader m_bodyReader;
    QSize m_thumbnailSize{96, 54};
    mutable QHash<qint32, QImage> m_thumbnails;
    mutable QList<qint32> m_queue;
    mutable QSet<qint32> m_queued;
    mutable QTimer m_loadTimer;
};

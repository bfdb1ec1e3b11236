#pragma once

#include "core/ActionRecord.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QImage>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QSize>
#include <QThreadPool>
#include <QTimer>

#include <functional>

// The catalogue as the main window's grid lists it: one row per table row, in read order.
// Pictures are not read with the rows: a thumbnail is read only when a view asks for it, a few at a
// time from the event loop, and decoded at thumbnail size on a worker thread, so a large catalogue
// lists at once and no picture, however large it claims to be, holds up the window.
class CatalogueModel final : public QAbstractTableModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CatalogueModel)

public:
    enum Column { ColID, ColNAME, ColCODE, ColIDX, ColBODY, ColISTIMER, ColTIMERTIME, ColSUBIDX, ColumnCount };
    static constexpr int SortRole = Qt::UserRole + 1;
    // The value as stored; a null QVariant for NULL. None for the picture.
    static constexpr int ValueRole = Qt::UserRole + 2;

    // The column's field in ACTIONS ("ID", "NAME", ...), and the column of a field (-1 for none).
    static QString fieldName(int column);
    static int columnOfField(const QString &field);

    using BodyReader = std::function<QByteArray(qint32 id)>;

    explicit CatalogueModel(QObject *parent = nullptr);
    ~CatalogueModel() override;

    void setBodyReader(BodyReader reader) { m_bodyReader = std::move(reader); }
    // The box a thumbnail fits, proportions kept: a larger picture is reduced, a smaller one keeps
    // its own size (a 64 x 64 icon blown up to a row's height only shows its pixels). After a change
    // a thumbnail whose size changes with it is decoded again when it is next asked for; until then
    // the one decoded before is shown.
    void setThumbnailSize(QSize box);
    QSize thumbnailSize() const { return m_thumbnailSize; }
    // The size of a row's thumbnail at the current box (also Qt::SizeHintRole of the picture cell):
    // exact once decoded, a 16:9 estimate before; invalid for a row without a picture that can be shown.
    QSize thumbnailSizeAt(int row) const;
    // The size a picture of `own` size is shown at in `box`.
    static QSize fitted(QSize own, QSize box);

    void setRows(QList<CatalogueRow> rows);
    void clear();
    const CatalogueRow &rowAt(int row) const { return m_rows.at(row); }
    qint32 idAt(int row) const { return m_rows.at(row).id; }
    // The row that holds the action with this ID; -1 when none does.
    int rowOfId(qint32 id) const { return m_rowOfId.value(id, -1); }

    // Thumbnails asked for and not yet in the model (waiting to be read or being decoded).
    int pendingThumbnails() const { return int(m_queue.size()) + m_inFlight; }
    // Waits until every pending thumbnail is decoded and in the model.
    void loadPendingThumbnails();

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    struct Thumbnail
    {
        QImage image; // null when the picture cannot be shown
        QSize box;    // the box it was decoded for
        QString error;
        QSize own; // the picture's own size
    };
    struct Decoded
    {
        quint64 generation;
        qint32 id;
        Thumbnail thumbnail;
    };

    // Reads queued pictures (the store is used from this thread only) and hands them to the workers.
    void readSomeBodies(bool withinSlice);
    void decodeInBackground(qint32 id, const QByteArray &bytes);
    // Takes the workers' results into the model; runs on the model's thread.
    void takeDecoded();
    void keep(qint32 id, Thumbnail thumbnail);

    QList<CatalogueRow> m_rows;
    QHash<qint32, int> m_rowOfId;
    BodyReader m_bodyReader;
    QSize m_thumbnailSize{96, 54};
    QHash<qint32, Thumbnail> m_thumbnails;
    mutable QList<qint32> m_queue;
    mutable QSet<qint32> m_queued;
    mutable QTimer m_loadTimer;
    quint64 m_generation = 0; // rows read again: results for the old rows are dropped
    int m_inFlight = 0;       // pictures handed to the workers, results not yet taken
    QMutex m_decodedMutex;
    QList<Decoded> m_decoded;
    QThreadPool m_decoders;
};

#pragma once

#include "core/ActionRecord.h"

#include <QString>

#include <array>
#include <initializer_list>
#include <optional>

class QSqlQuery;
class QVariant;

// The columns read from ACTIONS, named once: each row type has its list, the select list is made
// from it, and a value is read at the index its name has in the statement's result, found once a
// statement. A column the result lacks is refused by its name, never read as another one.
namespace CatalogueRows {

enum class Column {
    Id,
    Name,
    Code,
    Idx,
    Body,
    IsTimer,
    TimerTime,
    SubIdx,
    BodySize,   // the picture's length in bytes, without its bytes
    RowVersion, // the transaction that wrote the row as it is read
    Transition, // only in catalogues upgraded to have it
    VideoEnd,   // likewise
};
inline constexpr int kColumnCount = int(Column::VideoEnd) + 1;

// The name a column has in a result.
QString nameOf(Column column);
// "ID, NAME, octet_length(BODY) BODYSIZE": what a statement selects for these columns.
QString selectList(std::initializer_list<Column> columns);

// Where each column is in one statement's result.
class Columns
{
public:
    // Throws KestrovaError "Field 'NAME' not found" for a column the result lacks; a column that only
    // some catalogues have is found when the result holds it.
    Columns(const QSqlQuery &query, std::initializer_list<Column> wanted);
    bool has(Column column) const { return m_index.at(size_t(column)) >= 0; }
    QVariant value(const QSqlQuery &query, Column column) const;
    qint32 number(const QSqlQuery &query, Column column) const; // 0 for NULL
    std::optional<qint32> optionalNumber(const QSqlQuery &query, Column column) const;
    QString text(const QSqlQuery &query, Column column) const;
    QByteArray bytes(const QSqlQuery &query, Column column) const; // empty for NULL
    qint64 wide(const QSqlQuery &query, Column column) const;

private:
    int indexOf(Column column) const;
    std::array<int, kColumnCount> m_index;
};

// Every row type read from ACTIONS: its columns, and its mapping from a result row.
template<typename Row>
struct Mapper;

template<>
struct Mapper<ActionRecord>
{
    static constexpr std::initializer_list<Column> kColumns = {
        Column::Id,      Column::Name,      Column::Body,   Column::Code,
        Column::Idx,     Column::IsTimer,   Column::TimerTime, Column::SubIdx};
    // A NULL picture stays apart from an empty one.
    static ActionRecord read(const QSqlQuery &query, const Columns &at);
};

template<>
struct Mapper<CatalogueRow>
{
    static constexpr std::initializer_list<Column> kColumns = {
        Column::Id,        Column::Name,   Column::Code,     Column::Idx,       Column::IsTimer,
        Column::TimerTime, Column::SubIdx, Column::BodySize, Column::RowVersion};
    // NULL numbers stay apart from zero.
    static CatalogueRow read(const QSqlQuery &query, const Columns &at);
};

template<>
struct Mapper<ShowRow>
{
    static constexpr std::initializer_list<Column> kColumns = Mapper<CatalogueRow>::kColumns;
    // The picture's version is the caller's to name: it needs the catalogue's identity.
    static ShowRow read(const QSqlQuery &query, const Columns &at);
};

// Reads a statement's rows into `Row`s, its columns found once.
template<typename Row>
class Reader
{
public:
    explicit Reader(const QSqlQuery &query) : m_columns(query, Mapper<Row>::kColumns) {}
    Row read(const QSqlQuery &query) const { return Mapper<Row>::read(query, m_columns); }

private:
    Columns m_columns;
};

// The select list of a row type, with TRANSITION and VIDEOEND where the catalogue has them (rows that
// carry an action).
template<typename Row>
QString selectList(bool withTransition = false, bool withVideoEnd = false)
{
    QString list = selectList(Mapper<Row>::kColumns);
    if (withTransition)
        list += QStringLiteral(", ") + nameOf(Column::Transition);
    if (withVideoEnd)
        list += QStringLiteral(", ") + nameOf(Column::VideoEnd);
    return list;
}

} // namespace CatalogueRows

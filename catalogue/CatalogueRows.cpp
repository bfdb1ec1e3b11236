/*
 * Maps each column of ACTIONS to the text a statement selects for it and the name its result
 * carries, and reads values from a result by those names. kSpellings is indexed by the Column
 * enum's value; nameOf and selectList read it. Columns looks up, once per statement, the result
 * position of every wanted column and throws for a missing one; it also looks up TRANSITION and
 * VIDEOEND whenever the result holds them. Every later read goes through the stored position, and
 * the typed readers turn NULL into an empty, zero or absent value. The Mapper specializations
 * build ActionRecord, CatalogueRow or ShowRow from one result row, and ShowRow reuses the
 * CatalogueRow mapping.
 */
#include "catalogue/CatalogueRows.h"

#include "core/KestrovaError.h"

#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QVariant>

namespace CatalogueRows {

namespace {

// For a plain column both strings are the same; for a derived value the expression ends in an
// alias, and that alias is the name the result gives it.
struct Spelling
{
    const char *expression; // as the statement selects it
    const char *name;       // as the result names it
};

// The entries follow the order of Column's enumerators, because spelling() finds an entry by the
// enum's numeric value.
constexpr std::array<Spelling, kColumnCount> kSpellings = {{
    {"ID", "ID"},
    {"NAME", "NAME"},
    {"CODE", "CODE"},
    {"IDX", "IDX"},
    {"BODY", "BODY"},
    {"ISTIMER", "ISTIMER"},
    {"TIMERTIME", "TIMERTIME"},
    {"SUBIDX", "SUBIDX"},
    {"octet_length(BODY) BODYSIZE", "BODYSIZE"},
    {"RDB$RECORD_VERSION VERSION", "VERSION"},
    {"TRANSITION", "TRANSITION"},
    {"VIDEOEND", "VIDEOEND"},
}};

const Spelling &spelling(Column column)
{
    // at() throws std::out_of_range for a value past the table instead of reading beyond it.
    return kSpellings.at(size_t(column));
}

} // namespace

QString nameOf(Column column)
{
    return QString::fromLatin1(spelling(column).name);
}

// For example, {Column::Id, Column::BodySize} gives "ID, octet_length(BODY) BODYSIZE", and an
// empty list gives an empty string.
QString selectList(std::initializer_list<Column> columns)
{
    QStringList parts;
    for (const Column column : columns)
        parts << QString::fromLatin1(spelling(column).expression);
    return parts.join(QStringLiteral(", "));
}

Columns::Columns(const QSqlQuery &query, std::initializer_list<Column> wanted)
{
    // A position of -1 means "not in this result"; has() and indexOf() test for it.
    m_index.fill(-1);
    const QSqlRecord record = query.record();
    for (const Column column : wanted) {
        const int index = record.indexOf(nameOf(column)); // case-insensitive
        if (index < 0)
            throw KestrovaError(QStringLiteral("Field '%1' not found").arg(nameOf(column)));
        m_index.at(size_t(column)) = index;
    }
    // TRANSITION and VIDEOEND are looked up whether or not they were wanted, and they never throw.
    // On a catalogue without them the position stays -1, so callers ask has() before reading them.
    for (const Column optional : {Column::Transition, Column::VideoEnd})
        m_index.at(size_t(optional)) = record.indexOf(nameOf(optional));
}

int Columns::indexOf(Column column) const
{
    const int index = m_index.at(size_t(column));
    // A column that was neither wanted nor found fails here by its name, so a read never falls
    // back to some other position.
    if (index < 0)
        throw KestrovaError(QStringLiteral("Field '%1' not found").arg(nameOf(column)));
    return index;
}

QVariant Columns::value(const QSqlQuery &query, Column column) const
{
    return query.value(indexOf(column));
}

std::optional<qint32> Columns::optionalNumber(const QSqlQuery &query, Column column) const
{
    const QVariant found = value(query, column);
    // A NULL stays apart from 0; any other value goes through QVariant::toInt.
    if (found.isNull())
        return std::nullopt;
    return found.toInt();
}

qint32 Columns::number(const QSqlQuery &query, Column column) const
{
    // Use this where the row type cannot hold "absent": a NULL ISTIMER, for example, reads as 0.
    return optionalNumber(query, column).value_or(0);
}

QString Columns::text(const QSqlQuery &query, Column column) const
{
    const QVariant found = value(query, column);
    return found.isNull() ? QString() : found.toString();
}

QByteArray Columns::bytes(const QSqlQuery &query, Column column) const
{
    const QVariant found = value(query, column);
    return found.isNull() ? QByteArray() : found.toByteArray();
}

qint64 Columns::wide(const QSqlQuery &query, Column column) const
{
    // There is no NULL check: toLongLong gives 0 for a NULL, so a NULL BODY's octet_length reads
    // as a size of 0.
    return value(query, column).toLongLong();
}

namespace {

// The columns every row type has, which name and place the action.
template<typename Row>
void readKeys(const QSqlQuery &query, const Columns &at, Row &row)
{
    // ID and IDX go through number(), so a NULL in either reads as 0.
    row.id = at.number(query, Column::Id);
    row.name = at.text(query, Column::Name);
    row.code = at.text(query, Column::Code);
    row.idx = at.number(query, Column::Idx);
}

} // namespace

ActionRecord Mapper<ActionRecord>::read(const QSqlQuery &query, const Columns &at)
{
    ActionRecord record;
    readKeys(query, at, record);
    // record.body is set only for a non-NULL value, so an empty BODY gives an empty array, while a
    // NULL leaves the field as it was constructed.
    if (const QVariant body = at.value(query, Column::Body); !body.isNull())
        record.body = body.toByteArray();
    record.isTimer = at.number(query, Column::IsTimer);
    record.timerTime = at.number(query, Column::TimerTime);
    record.subIdx = at.number(query, Column::SubIdx);
    // The optional columns are read only when this result holds them; otherwise the fields keep
    // their default.
    if (at.has(Column::Transition))
        record.transition = at.text(query, Column::Transition);
    if (at.has(Column::VideoEnd))
        record.videoEnd = at.text(query, Column::VideoEnd);
    return record;
}

CatalogueRow Mapper<CatalogueRow>::read(const QSqlQuery &query, const Columns &at)
{
    CatalogueRow row;
    readKeys(query, at, row);
    // optionalNumber keeps a NULL as std::nullopt, so the grid can show an empty cell rather than
    // 0.
    row.isTimer = at.optionalNumber(query, Column::IsTimer);
    row.timerTime = at.optionalNumber(query, Column::TimerTime);
    row.subIdx = at.optionalNumber(query, Column::SubIdx);
    row.bodySize = at.wide(query, Column::BodySize);
    row.rowVersion = at.wide(query, Column::RowVersion);
    if (at.has(Column::Transition))
        row.transition = at.text(query, Column::Transition);
    if (at.has(Column::VideoEnd))
        row.videoEnd = at.text(query, Column::VideoEnd);
    return row;
}

ShowRow Mapper<ShowRow>::read(const QSqlQuery &query, const Columns &at)
{
    // Built on the CatalogueRow mapping, so ShowRow reads the same columns; BODY is not among
    // them, which leaves action.body at its default. The optional numbers are folded to 0 because
    // ActionRecord holds plain numbers.
    const CatalogueRow listed = Mapper<CatalogueRow>::read(query, at);
    ShowRow row;
    row.action.id = listed.id;
    row.action.name = listed.name;
    row.action.code = listed.code;
    row.action.idx = listed.idx;
    row.action.isTimer = listed.isTimer.value_or(0);
    row.action.timerTime = listed.timerTime.value_or(0);
    row.action.subIdx = listed.subIdx.value_or(0);
    row.bodySize = listed.bodySize;
    row.rowVersion = listed.rowVersion;
    row.action.transition = listed.transition;
    row.action.videoEnd = listed.videoEnd;
    return row;
}

} // namespace CatalogueRows

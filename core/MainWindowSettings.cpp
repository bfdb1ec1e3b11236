/*
 * Reads the [MainWindow] values of a settings file into a MainWindowSettings and writes back only
 * those that changed. load() checks each key on its own: a value it cannot read leaves the default
 * in place. When a problem list is given, it also adds a line naming the key, its text, the file
 * holding it and what was wanted. setChanged() compares field by field with an earlier copy and
 * sets only the differing keys, in the text forms load() reads.
 */
#include "core/MainWindowSettings.h"

#include "core/SettingsFile.h"

#include <QSet>
#include <QVariant>

namespace {

// Far beyond any screen, but a number a window system takes.
constexpr int kMaxCoordinate = 100000;

// The key's text without surrounding blanks, or an empty text when the key is absent.
QString stored(const SettingsFile &file, const QString &key)
{
    const QVariant value = file.value(SettingsFile::kMainWindowGroup, key);
    return value.isValid() ? SettingsFile::text(value).trimmed() : QString();
}

bool present(const SettingsFile &file, const QString &key)
{
    return file.value(SettingsFile::kMainWindowGroup, key).isValid();
}

// A whole number from low to high inclusive, with blanks around it allowed; anything else gives
// none. For 32 to 256, " 40 " gives 40, while "300" or "4.5" give none.
std::optional<int> number(const QString &text, int low, int high)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    if (!ok || value < low || value > high)
        return std::nullopt;
    return value;
}

// Exactly four comma-separated numbers, with x and y in plus or minus kMaxCoordinate and the width
// and height at least 1. "10, 20, 800, 600" gives an 800 x 600 rectangle at 10,20; three numbers
// or a width of 0 give none.
std::optional<QRect> readGeometry(const QString &text)
{
    const QStringList parts = text.split(u',');
    if (parts.size() != 4)
        return std::nullopt;
    const auto x = number(parts[0], -kMaxCoordinate, kMaxCoordinate);
    const auto y = number(parts[1], -kMaxCoordinate, kMaxCoordinate);
    const auto width = number(parts[2], 1, kMaxCoordinate);
    const auto height = number(parts[3], 1, kMaxCoordinate);
    if (!x || !y || !width || !height)
        return std::nullopt;
    return QRect(*x, *y, *width, *height);
}

// All or nothing: one item that is not a known field, repeats one, has more than one colon or has
// a width out of range makes the whole list unreadable. Names are upper-cased, so "name:120, id"
// gives NAME 120 pixels wide, then ID with no width.
std::optional<QList<MainWindowSettings::Column>> readColumns(const QString &text, const QStringList &fields)
{
    QList<MainWindowSettings::Column> read;
    QSet<QString> seen;
    for (const QString &item : text.split(u',')) {
        const QStringList parts = item.trimmed().split(u':');
        if (parts.size() > 2)
            return std::nullopt;
        MainWindowSettings::Column column{parts[0].trimmed().toUpper(), std::nullopt};
        if (!fields.contains(column.field) || seen.contains(column.field))
            return std::nullopt;
        seen.insert(column.field);
        if (parts.size() == 2) {
            column.width = number(parts[1], MainWindowSettings::kMinColumnWidth, MainWindowSettings::kMaxColumnWidth);
            if (!column.width)
                return std::nullopt;
        }
        read << column;
    }
    return read;
}

QStringList geometryText(const QRect &rect)
{
    return {QString::number(rect.x()), QString::number(rect.y()), QString::number(rect.width()),
            QString::number(rect.height())};
}

// FIELD:WIDTH for a column with a width and the bare field otherwise, which is the form
// readColumns reads back.
QStringList columnsText(const QList<MainWindowSettings::Column> &columns)
{
    QStringList items;
    for (const MainWindowSettings::Column &column : columns)
        items << (column.width ? QStringLiteral("%1:%2").arg(column.field).arg(*column.width) : column.field);
    return items;
}

} // namespace

MainWindowSettings MainWindowSettings::load(const SettingsFile &file, const QStringList &fields,
                                            const QStringList &groupable, QStringList *problems)
{
    MainWindowSettings settings;
    // The problem line quotes the value as the file holds it (trimmed), not as it was read.
    const auto problem = [&](const QString &key, const QString &what) {
        if (problems)
            *problems << QStringLiteral("%1=%2 in [MainWindow] of %3 is %4; it is ignored.")
                             .arg(key, stored(file, key), file.fileHolding(SettingsFile::kMainWindowGroup, key), what);
    };

    // Geometry and row height are checked whenever the key exists, so an empty value there is a
    // problem; an empty state, column list or group means the default.
    if (present(file, SettingsFile::kGeometry)) {
        settings.geometry = readGeometry(stored(file, SettingsFile::kGeometry));
        if (!settings.geometry)
            problem(SettingsFile::kGeometry, QStringLiteral("not a place and size \"x, y, width, height\" in pixels"));
    }
    if (present(file, SettingsFile::kState)) {
        // Lower-cased, so "Maximized" and "MAXIMIZED" are taken too.
        const QString state = stored(file, SettingsFile::kState).toLower();
        if (state == u"maximized")
            settings.maximized = true;
        else if (state != u"normal" && !state.isEmpty())
            problem(SettingsFile::kState, QStringLiteral("neither normal nor maximized"));
    }
    if (present(file, SettingsFile::kRowHeight)) {
        const auto height = number(stored(file, SettingsFile::kRowHeight), kMinRowHeight, kMaxRowHeight);
        if (height)
            settings.rowHeight = *height;
        else
            problem(SettingsFile::kRowHeight,
                    QStringLiteral("not a height from %1 to %2 pixels").arg(kMinRowHeight).arg(kMaxRowHeight));
    }
    if (const QString text = stored(file, SettingsFile::kColumns); !text.isEmpty()) {
        const auto read = readColumns(text, fields);
        if (read)
            settings.columns = *read;
        else
            problem(SettingsFile::kColumns, QStringLiteral("not a list of the columns %1, each once, with a width "
                                                           "from %2 to %3 pixels after a colon or none")
                                                .arg(fields.join(QStringLiteral(", ")))
                                                .arg(kMinColumnWidth)
                                                .arg(kMaxColumnWidth));
    }
    // The name is upper-cased before the lookup, so "name" matches NAME in groupable.
    if (const QString field = stored(file, SettingsFile::kGroupBy).toUpper(); !field.isEmpty()) {
        if (groupable.contains(field))
            settings.groupBy = field;
        else
            problem(SettingsFile::kGroupBy, QStringLiteral("none of the columns the rows can be grouped by (%1)")
                                                .arg(groupable.join(QStringLiteral(", "))));
    }
    return settings;
}

// Each differing value is set at once; nothing is removed from the file.
bool MainWindowSettings::setChanged(SettingsFile &file, const MainWindowSettings &before) const
{
    bool changed = false;
    const auto set = [&](const QString &key, const QVariant &value) {
        file.setValue(SettingsFile::kMainWindowGroup, key, value);
        changed = true;
    };
    // With no geometry of its own the window leaves the stored one as it stands, even when before
    // had one.
    if (geometry && geometry != before.geometry)
        set(SettingsFile::kGeometry, geometryText(*geometry));
    if (maximized != before.maximized)
        set(SettingsFile::kState, maximized ? QStringLiteral("maximized") : QStringLiteral("normal"));
    if (rowHeight != before.rowHeight)
        set(SettingsFile::kRowHeight, rowHeight);
    // An empty column list means the designed layout and never clears a stored list, unlike an
    // empty groupBy, which is written and so ungroups.
    if (!columns.isEmpty() && columns != before.columns)
        set(SettingsFile::kColumns, columnsText(columns));
    if (groupBy != before.groupBy)
        set(SettingsFile::kGroupBy, groupBy);
    return changed;
}

#pragma once

#include <QList>
#include <QRect>
#include <QString>
#include <QStringList>

#include <optional>

class SettingsFile;

// How the operator left the main window, kept in [MainWindow] of the settings file: where it was and
// whether it was maximised, how high the grid's rows are, the columns' order and widths, and the
// column the rows are grouped by. A value that cannot be read is named in the problems and the
// default takes its place.
struct MainWindowSettings
{
    // A row as low as a line of text with a small picture, and no higher than a quarter of a
    // 1080-line screen.
    static constexpr int kMinRowHeight = 32;
    static constexpr int kMaxRowHeight = 256;
    static constexpr int kDefaultRowHeight = 96;
    static constexpr int kMinColumnWidth = 16;
    static constexpr int kMaxColumnWidth = 8000;

    struct Column
    {
        QString field;            // the catalogue's column: ID, NAME, ...
        std::optional<int> width; // in pixels; none: as wide as the grid makes it by itself
        bool operator==(const Column &) const = default;
    };

    // The window's place and size when it is neither maximised nor minimised; none: as designed.
    std::optional<QRect> geometry;
    bool maximized = false;
    // The most a row may take: higher pictures are shown smaller, none is enlarged.
    int rowHeight = kDefaultRowHeight;
    // Left to right on the screen; empty: the designed order and widths.
    QList<Column> columns;
    // The field the rows are grouped by; empty: not grouped.
    QString groupBy;

    bool operator==(const MainWindowSettings &) const = default;

    // `fields` are the grid's columns and `groupable` those its rows can be grouped by: a value
    // naming another is a problem.
    static MainWindowSettings load(const SettingsFile &file, const QStringList &fields, const QStringList &groupable,
                                   QStringList *problems = nullptr);
    // Hands `file` the values that differ from `before` (those read, or stored last), so that an
    // unchanged layout rewrites nothing; commit() writes them. False when none differs.
    bool setChanged(SettingsFile &file, const MainWindowSettings &before) const;
};

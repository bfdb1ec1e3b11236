#pragma once

#include <QString>
#include <QStringList>

class SettingsFile;

// How a display station runs its show: the Show group of the settings file.
struct ShowSettings
{
    // Enter show mode right after start-up, as if Start were pressed.
    bool autoStart = false;
    // The TEST box at such a start: the command log shown on the picture.
    bool test = false;
    // The screen the picture window covers: a screen's name (HDMI-1), or its index; empty: the primary.
    QString screen;
    // What the picture window shows before any command: an action's code, or a picture file; empty: black.
    QString idlePicture;
    // Edits committed to the catalogue during a show reach it without a new Start: the show takes the
    // catalogue again between commands, once the changed pictures are prepared.
    bool followCatalogue = false;

    // Values that cannot be read are named in `problems` (for the log) and keep their defaults.
    static ShowSettings load(const SettingsFile &file, QStringList *problems = nullptr);
};

#pragma once

#include "core/Framing.h"
#include "core/Transition.h"
#include "core/VideoEnd.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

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
    // How a picture gives way to the next unless its action says otherwise: Transition= (Cut, Fade,
    // Crossfade) over TransitionMs= milliseconds (400 unless given).
    static constexpr std::chrono::milliseconds kDefaultTransitionDuration{400};
    Transition transition;
    // How each picture is laid on the screen: Scale= (Stretch, Fit, Fill) and Rotate= (0, 90, 180, 270).
    Framing framing;
    // Background=#RRGGBB: bars beside a fitted picture, behind transparent ones, and the window before its
    // first picture. Opaque: 0xffRRGGBB.
    static constexpr quint32 kDefaultBackground = 0xff000000;
    quint32 background = kDefaultBackground;
    // Present=VSync: a frame is shown at the display's refresh, never torn; Immediate: at once, may tear.
    enum class Present { VSync, Immediate };
    Present present = Present::VSync;
    // TextureBudgetMiB=: what pictures held by the graphics card for the next cuts may take.
    static constexpr qint64 kDefaultTextureBudget = qint64(256) << 20;
    qint64 textureBudget = kDefaultTextureBudget;
    // Clips play with sound (Audio=true) through AudioDevice= (as mpv names devices; empty: its default).
    bool audio = true;
    QString audioDevice;
    // VideoEnd=: what follows a clip's end unless its action says otherwise.
    VideoEnd videoEnd = VideoEnd::Hold;
    // ReadyVideos=: clips kept opened and paused on their first frame, so that their command starts them
    // within a frame (0 to 16).
    static constexpr int kDefaultReadyVideos = 4;
    static constexpr int kMostReadyVideos = 16;
    int readyVideos = kDefaultReadyVideos;

    // The values an operator changes in the show dialog, put into the file; the caller commits.
    void storeChoices(SettingsFile &file) const;
    // "#1a2b3c" for an opaque colour.
    static QString colourName(quint32 argb);
    // #RRGGBB as an opaque colour 0xffRRGGBB.
    static std::optional<quint32> parseColour(const QString &text);

    // Values that cannot be read are named in `problems` (for the log) and keep their defaults: a value
    // that is not one of a key's is never guessed at.
    static ShowSettings load(const SettingsFile &file, QStringList *problems = nullptr);

    // Bytes of pictures kept prepared in memory: PictureBudgetMiB, 512 MiB by default. A value that is
    // no size in MiB, or more than the machine's memory, is logged and gives the default; `problem`
    // then receives what the operator is told.
    static constexpr qint64 kDefaultPictureBudget = qint64(512) << 20;
    static qint64 pictureBudget(const SettingsFile &file, QString *problem = nullptr);
    // Bytes of prepared pictures kept on disk: FrameCacheMiB, by default room for a thousand
    // photographs at 3840 x 2160; 0 keeps none. A value that is no size in MiB is logged and gives the
    // default.
    static constexpr qint64 kDefaultFrameCache = qint64(40) << 30;
    static qint64 frameCacheLimit(const SettingsFile &file);
};

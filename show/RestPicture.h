#pragma once

#include "core/LastShownFile.h"
#include "show/ImageSnapshot.h"

#include <optional>

// What the picture window of an unattended start shows before its first command: the action shown
// last before the program stopped, so that a restart after a crash or a power cut goes unnoticed;
// else the idle picture, an action's code or a picture file; else nothing (a black screen).
struct RestPicture
{
    PictureRef picture;  // null: nothing to show
    qint32 actionId = 0; // the action whose picture it is; 0 for a file
    QString what;        // for the log

    // An action that is no longer in the catalogue, or another action by now under that ID, an
    // unreadable file: each is logged and the next choice taken.
    static RestPicture choose(const ImageSnapshot &snapshot, const std::optional<LastShown> &last,
                              const QString &idlePicture);
};

#pragma once

#include "core/Transition.h"

class QImage;
class QString;

// Where a show session draws: a picture window, or nothing at all (a station without a screen, a test).
// Every call comes on the session's thread.
class ShowView
{
public:
    virtual ~ShowView() = default;

    // Makes `picture` the picture on screen, replacing the one there as `transition` says: its first
    // frame is painted before the call returns when the view is shown. A view that cannot blend cuts. A
    // null picture empties the view at once.
    virtual void showPicture(const QImage &picture, const Transition &transition) = 0;
    // A line for the operator's log on the view (the TEST log), when it shows one.
    virtual void appendLog(const QString &line) = 0;
    // Takes the view off the screen (F2, a network "hide"), or puts it back.
    virtual void hideView() = 0;
    virtual void showView() = 0;
};

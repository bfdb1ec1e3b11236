#pragma once

#include "show/ImageSnapshot.h"

// Show-mode state of which the process holds one, shared by every picture window.
namespace UIMG {

// Emptied when a picture window is created, filled when it is shown.
ImageSnapshot &snapshot();
// The step of a sequence whose delay is running; keeps its picture after the snapshot is emptied.
ShowAction &currentItem();
// Matches against the process-wide snapshot.
ArrImage FindImage(const QString &code);

} // namespace UIMG

/*
 * Function-local statics give one process-wide snapshot and current item, each made on first use.
 */
#include "show/UIMG.h"

ImageSnapshot &UIMG::snapshot()
{
    static ImageSnapshot snapshot;
    return snapshot;
}

ShowAction &UIMG::currentItem()
{
    static ShowAction item;
    return item;
}

ArrImage UIMG::FindImage(const QString &code)
{
    return snapshot().FindImage(code);
}

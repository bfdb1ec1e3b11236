#include "show/UIMG.h"

ImageSnapshot &UIMG::snapshot()
{
    static ImageSnapshot snapshot;
    return snapshot;
}

RImage &UIMG::currentItem()
{
    static RImage item;
    return item;
}

ArrImage UIMG::FindImage(const QString &code)
{
    return snapshot().FindImage(code);
}

#pragma once

// A client of the X server, as any other program is one, that sets the server's screen saver to
// start soon and reads whether it is on. Needs libXss (KESTROVA_HAVE_XSS).

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace TestSupport {

class ScreenSaverProbe
{
public:
    ScreenSaverProbe() : m_display(XOpenDisplay(nullptr)) {}
    ~ScreenSaverProbe()
    {
        if (!m_display)
            return;
        // The server's saver as it was before the test: off.
        XSetScreenSaver(m_display, 0, 0, DontPreferBlanking, AllowExposures);
        XResetScreenSaver(m_display);
        XCloseDisplay(m_display);
    }
    ScreenSaverProbe(const ScreenSaverProbe &) = delete;
    ScreenSaverProbe &operator=(const ScreenSaverProbe &) = delete;

    // Connected, and the server has the screen saver extension.
    bool isReady() const
    {
        int eventBase = 0;
        int errorBase = 0;
        return m_display && XScreenSaverQueryExtension(m_display, &eventBase, &errorBase);
    }

    // The saver starts after `seconds` without input, counted from now.
    void startAfter(int seconds)
    {
        XSetScreenSaver(m_display, seconds, seconds, DontPreferBlanking, AllowExposures);
        XResetScreenSaver(m_display);
        XSync(m_display, False);
    }

    // ScreenSaverOff, ScreenSaverOn or ScreenSaverDisabled.
    int state() const
    {
        XScreenSaverInfo *info = XScreenSaverAllocInfo();
        XScreenSaverQueryInfo(m_display, DefaultRootWindow(m_display), info);
        const int state = info->state;
        XFree(info);
        return state;
    }

private:
    Display *m_display;
};

} // namespace TestSupport

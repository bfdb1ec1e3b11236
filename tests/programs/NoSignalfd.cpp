// Preloaded into a program under test to take signalfd() away from it, as some sandboxes and
// descriptor limits do.
#include <cerrno>
#include <csignal>

extern "C" int signalfd(int, const sigset_t *, int)
{
    errno = ENOSYS;
    return -1;
}

// Preloaded into tests built with the sanitizers whose platform plugins are unloaded at exit: a module
// that is never unloaded keeps the globals through which LeakSanitizer sees what it still holds, so
// its memory is not reported as leaked once its globals are gone.
extern "C" int dlclose(void *)
{
    return 0;
}

# Every library from outside the project, found once here for all folders: Qt, the Firebird client,
# and through pkg-config liblo (OSC), libXss with X11 (the X server's screen saver) and libsystemd.
# The optional ones set KESTROVA_HAVE_XSS / KESTROVA_HAVE_SYSTEMD; what uses them builds either way.

set(KESTROVA_QT_COMPONENTS Core Gui Widgets OpenGL Sql SerialPort Network DBus HttpServer)
if(KESTROVA_BUILD_TESTS OR KESTROVA_BUILD_BENCH)
    list(APPEND KESTROVA_QT_COMPONENTS Test)
endif()
find_package(Qt6 6.4 REQUIRED COMPONENTS ${KESTROVA_QT_COMPONENTS})

find_library(FBCLIENT_LIBRARY NAMES fbclient REQUIRED)
find_path(FBCLIENT_INCLUDE_DIR NAMES ibase.h PATH_SUFFIXES firebird REQUIRED)

find_package(PkgConfig REQUIRED)
pkg_check_modules(KESTROVA_LIBLO REQUIRED IMPORTED_TARGET GLOBAL liblo)

pkg_check_modules(KESTROVA_XSS IMPORTED_TARGET GLOBAL xscrnsaver x11)
if(KESTROVA_XSS_FOUND)
    set(KESTROVA_HAVE_XSS ON)
else()
    message(STATUS "xscrnsaver/x11 not found: show mode cannot suspend the X server's screen saver")
endif()

pkg_check_modules(KESTROVA_SYSTEMD IMPORTED_TARGET GLOBAL libsystemd)
if(KESTROVA_SYSTEMD_FOUND)
    set(KESTROVA_HAVE_SYSTEMD ON)
else()
    message(STATUS "libsystemd not found: kestrova will not report to systemd")
endif()

# Video clips: libmpv, its client and render APIs.
pkg_check_modules(KESTROVA_MPV REQUIRED IMPORTED_TARGET GLOBAL mpv)

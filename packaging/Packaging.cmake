# The Debian package: `./kestrova.sh package` configures a Release tree with the prefix /usr and
# runs cpack there. Everything a station needs besides the program goes in: the two tools, the
# desktop entry and its icon, manual pages, an example system-wide settings file, and the files
# Debian policy asks of every package (copyright, changelog).
include(GNUInstallDirs)

set(KESTROVA_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

install(FILES ${KESTROVA_PACKAGING_DIR}/kestrova.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${KESTROVA_PACKAGING_DIR}/kestrova.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# With the prefix /usr, GNUInstallDirs puts the configuration in /etc rather than /usr/etc.
install(FILES ${KESTROVA_PACKAGING_DIR}/Kestrova.conf DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/xdg/Kestrova)
install(FILES ${KESTROVA_PACKAGING_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrova)

# Manual pages and the changelog are installed compressed, without a name or time stamp in the gzip
# header (-n), so the same sources give the same package.
set(KESTROVA_GZIP_DIR ${CMAKE_CURRENT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${KESTROVA_GZIP_DIR})
function(kestrova_gzip source output)
    execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${output} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "gzip ${source}: ${result}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()
foreach(page kestrova kestrova-catalogue kestrova-send)
    kestrova_gzip(${KESTROVA_PACKAGING_DIR}/man/${page}.1 ${KESTROVA_GZIP_DIR}/${page}.1.gz)
    install(FILES ${KESTROVA_GZIP_DIR}/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
kestrova_gzip(${KESTROVA_PACKAGING_DIR}/changelog ${KESTROVA_GZIP_DIR}/changelog.gz)
install(FILES ${KESTROVA_GZIP_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrova)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrova)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kestrova developers <kestrova@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "full-screen picture display driven by serial-line commands")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.org/kestrova")
# The long description under the summary; CPack indents it for the control file.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Kestrova shows pictures full screen, chosen by short commands such as <A1>
that a device (button box, PLC, microcontroller) sends over a serial line.
Pictures and the commands that select them are kept in a catalogue of
actions in a Firebird database; several actions for one command play as a
timed sequence.
.
It is made for exhibitions that run unattended for days: a systemd user
unit starts it with the session and restarts it when it fails, and the
display is kept awake while a picture is shown. The package also holds
kestrova-catalogue, which creates and fills catalogues, and kestrova-send,
which sends commands to a serial port for testing.")
# dpkg-shlibdeps finds the libraries the programs link (Qt, libfbclient2, libXss, libsystemd).
# The Firebird driver for Qt SQL is a plugin loaded at run time and the embedded engine is loaded
# by the Firebird client library, so neither shows up in the binaries: they are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6sql6-ibase, firebird3.0-server-core")
# Wayland sessions need Qt's Wayland platform plugin; X11 sessions do without. Pictures in WebP,
# TIFF and a few other formats are read through Qt's image format plugins; JPEG, PNG, BMP and GIF
# need none. The picture window draws with the OpenGL driver Mesa loads at run time (the GPU's, or
# llvmpipe on the processor); without one it paints without OpenGL and cuts only.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland, qt6-image-formats-plugins, libgl1-mesa-dri")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "socat")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KESTROVA_PACKAGING_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Files outside the prefix (/etc) go in as they are written, so the package is built into a
# staging root with the prefix itself, which must then be /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/packaging/CPackChecks.cmake)
file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} CONTENT [[
# The unit file and the settings file name installed paths: a package for any other prefix would
# start a program that is not there.
if(NOT "@CMAKE_INSTALL_PREFIX@" STREQUAL "/usr")
    message(FATAL_ERROR "the package needs a tree configured with -DCMAKE_INSTALL_PREFIX=/usr, not @CMAKE_INSTALL_PREFIX@")
endif()
]] @ONLY)
include(CPack)

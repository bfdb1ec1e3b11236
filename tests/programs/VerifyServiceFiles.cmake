# Checks the files an exhibition is started with, as the tools that read them do:
#   cmake -DCHECK=unit -DFILE=<kestrova.service> -DPROGRAM=<the built kestrova> -DWORK=<folder> -P ...
#   cmake -DCHECK=autostart -DFILE=<kestrova-autostart.desktop> -P ...
# Both tools report a setting they cannot read as a warning and still exit with 0, and systemd then
# ignores the setting (a WatchdogSec= it cannot parse is no watchdog at all), so any output fails.
# Prints "SKIP:" when the tool is not installed.

function(run_quietly)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT result EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
        message(FATAL_ERROR "${ARGN}\nexit: ${result}\n${out}${err}")
    endif()
endfunction()

if(CHECK STREQUAL "unit")
    find_program(SYSTEMD_ANALYZE systemd-analyze)
    if(NOT SYSTEMD_ANALYZE)
        message("SKIP: systemd-analyze is not installed")
        return()
    endif()
    # The unit starts show mode of the program where a package installs it (the build installs it
    # with its own folder in place of /usr/bin); here the built one stands in, since verify refuses
    # a unit whose program does not exist.
    file(READ "${FILE}" unit)
    string(REPLACE "\nExecStart=/usr/bin/kestrova --start\n" "\nExecStart=${PROGRAM} --start\n" checked "${unit}")
    if(checked STREQUAL unit)
        message(FATAL_ERROR "${FILE} has no line ExecStart=/usr/bin/kestrova --start")
    endif()
    file(REMOVE_RECURSE "${WORK}")
    file(MAKE_DIRECTORY "${WORK}/runtime")
    file(CHMOD "${WORK}/runtime" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    get_filename_component(name "${FILE}" NAME)
    file(WRITE "${WORK}/${name}" "${checked}")
    # A user manager's checks need a runtime folder, which a build machine's session may not have.
    set(ENV{XDG_RUNTIME_DIR} "${WORK}/runtime")
    run_quietly(${SYSTEMD_ANALYZE} --user verify --man=no "${WORK}/${name}")
elseif(CHECK STREQUAL "autostart")
    find_program(DESKTOP_FILE_VALIDATE desktop-file-validate)
    if(NOT DESKTOP_FILE_VALIDATE)
        message("SKIP: desktop-file-validate is not installed")
        return()
    endif()
    run_quietly(${DESKTOP_FILE_VALIDATE} "${FILE}")
    # The validator accepts an entry without Exec=; a station must come up in show mode.
    file(STRINGS "${FILE}" command REGEX "^Exec=")
    if(NOT command STREQUAL "Exec=kestrova --start")
        message(FATAL_ERROR "${FILE} does not start show mode: '${command}'")
    endif()
else()
    message(FATAL_ERROR "CHECK must be unit or autostart")
endif()

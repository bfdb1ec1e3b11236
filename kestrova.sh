#!/usr/bin/env bash
# Kestrova developer commands on Debian 12:
#   ./kestrova.sh run     install what is missing, build, make a demo catalogue if none, start the program
#   ./kestrova.sh test    install what is missing, build, run the whole test suite
#   ./kestrova.sh build   build only (no installs)
#   ./kestrova.sh setup   install the Debian packages only
#   ./kestrova.sh package install what is missing, build build-package/kestrova_<version>_amd64.deb
# Set KESTROVA_BUILD_DIR to build elsewhere, KESTROVA_SANITIZE=1 for an ASan/UBSan build,
# KESTROVA_PACKAGE_DIR for the package's own Release tree (default build-package).
set -euo pipefail
cd "$(dirname "$0")"

BUILD_DIR=${KESTROVA_BUILD_DIR:-build}
PACKAGES=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev libqt6opengl6-dev qt6-serialport-dev libqt6sql6-ibase
    firebird3.0-server-core firebird3.0-utils libfbclient2 firebird-dev
    firebird3.0-server liblo-dev
    socat xvfb xauth xdotool python3 fonts-dejavu-core
    libsystemd-dev systemd desktop-file-utils
    libx11-dev libxss-dev dbus-daemon libxxhash-dev
    x11-xserver-utils weston qt6-wayland qt6-image-formats-plugins
    dpkg-dev file lintian
    libmpv-dev ffmpeg
    qt6-httpserver-dev qt6-websockets-dev
)

setup() {
    local missing=() package
    for package in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}

build() {
    local preset=release
    [ "${KESTROVA_SANITIZE:-0}" = 1 ] && preset=asan
    cmake --preset "$preset" -B "$BUILD_DIR" >/dev/null
    cmake --build "$BUILD_DIR"
}

# A Release tree of its own with the prefix /usr, where the package installs. Only the installed
# programs are configured and built, not the tests and benchmarks, and warnings stay warnings: the
# package must build with whatever compiler and flags dpkg brings. What the tree configures is what
# the package installs, so the whole tree is built.
# Compiled with Debian's hardening flags (fortified libc calls, stack protector, read-only
# relocations bound at start-up), as Debian builds its own packages; -g is left out, the package
# ships stripped programs.
package() {
    local dir=${KESTROVA_PACKAGE_DIR:-build-package}
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g
    cmake --preset package -B "$dir" \
        -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
        -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
    cmake --build "$dir"
    rm -f "$dir"/kestrova_*.deb
    (cd "$dir" && cpack -G DEB)
    ls "$dir"/kestrova_*.deb
}

headless_if_needed() {
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
        export QT_QPA_PLATFORM=offscreen
    fi
}

case "${1:-}" in
    run)
        setup
        build
        shift
        exec tools/try-without-a-device.sh "$BUILD_DIR" "$@"
        ;;
    test)
        setup
        build
        headless_if_needed
        export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
        ctest --test-dir "$BUILD_DIR" --output-on-failure
        ;;
    build) build ;;
    setup) setup ;;
    package)
        setup
        package
        ;;
    *)
        sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
        exit 2
        ;;
esac

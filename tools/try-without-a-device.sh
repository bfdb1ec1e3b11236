#!/usr/bin/env bash
# Runs the built program on a demo catalogue. When no serial port is configured, the program gets
# a virtual line (socat) and a settings file of its own under BUILD_DIR/demo, so that the user's
# own settings stay untouched, and the command that plays the device is printed.
#   tools/try-without-a-device.sh BUILD_DIR [PROGRAM ARGUMENTS...]
set -euo pipefail
build=$(cd "$1" && pwd)
shift
bin="$build/bin"
database="$bin/Kestrova.gdb"
if [ ! -e "$database" ]; then
    "$bin/kestrova-catalogue" init "$database"
    "$bin/kestrova-catalogue" demo "$database"
fi

# The port the program would use: [ComPort1] Port= of the user's file, else of the system's.
configured_port() {
    local system_dir="${XDG_CONFIG_DIRS:-/etc/xdg}"
    local file port
    for file in "${XDG_CONFIG_HOME:-$HOME/.config}/Kestrova/Kestrova.conf" \
                "${system_dir%%:*}/Kestrova/Kestrova.conf"; do
        [ -r "$file" ] || continue
        port=$(awk '/^[ \t]*\[/ { group = $0; gsub(/[ \t]/, "", group); next }
                    group == "[ComPort1]" && /^[ \t]*Port[ \t]*=/ {
                        sub(/^[^=]*=[ \t]*/, ""); sub(/[ \t]*(;.*)?$/, ""); print; exit }' "$file")
        if [ -n "$port" ]; then
            echo "$port"
            return
        fi
    done
}

if [ -n "$(configured_port)" ]; then
    exec "$bin/kestrova" "$@"
fi

demo="$build/demo"
mkdir -p "$demo"
rm -f "$demo/port" "$demo/device"
socat pty,raw,echo=0,link="$demo/port" pty,raw,echo=0,link="$demo/device" &
socat=$!
trap 'kill $socat 2>/dev/null || true' EXIT
for _ in $(seq 50); do
    [ -e "$demo/port" ] && [ -e "$demo/device" ] && break
    sleep 0.1
done
cat > "$demo/Kestrova.conf" <<CONF
; Made by ./kestrova.sh run for a virtual line; your own settings are not used.
[ComPort1]
Port=$demo/port
[Database]
Name=$database
CONF
cat <<TEXT
No serial port is configured, so the program gets a virtual line for this run.
Press Старт (or Enter), then play the device in another terminal:

    $bin/kestrova-send --interactive $demo/device

and type a code a line: A1, B2, or S1 (a two-step sequence). F2 hides the picture window.
For a real device, set its port once ([ComPort1] Port=ttyUSB0 in ~/.config/Kestrova/Kestrova.conf,
or Настройки in $bin/kestrova started by itself); ./kestrova.sh run then uses it.

TEXT
"$bin/kestrova" --config "$demo/Kestrova.conf" "$@" &
program=$!
# Ending this script ends the program, and then the line.
trap 'kill -TERM $program 2>/dev/null || true' TERM INT HUP
status=0
while kill -0 $program 2>/dev/null; do
    wait $program && status=0 || status=$?
done
exit $status

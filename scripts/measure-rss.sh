#!/usr/bin/env bash
# Private memory of the daemon serving the keyboard + mouse + consumer
# control composite of scenarios/demo.scn on the simulated bus, once every
# report has been handled: RssAnon (and VmRSS) of /proc/PID/status.
#
#   scripts/measure-rss.sh [path/to/kelmo]   (default: build/kelmo)
#
# With --reloads N: the daemon serves a mouse that reports every
# millisecond, with a configuration of 201 HID action bindings (to a value
# the mouse never sends), and is sent SIGHUP until it has reloaded N times;
# the memory is printed before the first reload and after the last.
#
#   scripts/measure-rss.sh --reloads 1000 [path/to/kelmo]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
reloads=0
if [ "${1:-}" = --reloads ]; then
    reloads=$2
    shift 2
fi
kelmo=${1:-$top/build/kelmo}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

memory() {
    grep -E '^(RssAnon|VmRSS):' "/proc/$1/status" | tr -s ' \t' ' ' | paste -sd' '
}

if [ "$reloads" -gt 0 ]; then
    {
        echo "device bus 0 address 2"
        echo "interface class 3 subclass 1 protocol 2"
        echo "rdesc 05 01 09 02 a1 01 09 01 a1 00 05 09 19 01 29 03 15 00 25 01 95 03 75 01 81 02"
        echo "rdesc 95 01 75 05 81 01 05 01 09 30 09 31 09 38 15 81 25 7f 75 08 95 03 81 06 c0 c0"
        echo "endpoint 0x81 size 4"
        for _ in $(seq 40000); do echo "sleep 1"; echo "report 00 01 00 00"; done
        echo "hold"
    } > "$tmp/mouse.scn"
    {
        echo "default = { hidaction = {"
        for k in $(seq 201); do echo "  \"Generic Desktop:X\" 1000 0 \"echo $k\""; done
        echo "} }"
    } > "$tmp/kelmo.conf"
    KELMO_SCENARIO="$tmp/mouse.scn" KELMO_RUNDIR="$tmp" KELMO_SIM_MOUSE="$tmp/mouse.log" \
        "$kelmo" -c "$tmp/kelmo.conf" -d -m /dev/ugen0.2 > "$tmp/out.log" 2> "$tmp/err.log" &
    pid=$!
    sleep 2
    echo "before: $(memory $pid)"
    done_count() { grep -c 'configuration reloaded from' "$tmp/err.log" || true; }
    n=0
    while [ "$n" -lt "$reloads" ]; do
        kill -HUP "$pid"
        while [ "$(done_count)" -le "$n" ]; do sleep 0.001; done
        n=$(done_count)
    done
    sleep 1
    echo "after $n reloads: $(memory $pid)"
    echo "mouse requests meanwhile: $(wc -l < "$tmp/mouse.log")"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    exit 0
fi
# The demo unplugs its keyboard at the end (after a sleep); here every
# interface stays.
awk '/^ *sleep/ { held = $0; next }
     /^ *gone/ { sub(/gone.*/, "hold"); held = "" }
     { if (held != "") print held; held = ""; print }' "$top/scenarios/demo.scn" > "$tmp/composite.scn"
KELMO_SCENARIO="$tmp/composite.scn" KELMO_RUNDIR="$tmp" KELMO_SIM_VKBD="$tmp/kbd.log" \
    KELMO_SIM_MOUSE="$tmp/mouse.log" "$kelmo" -c /dev/null -d -k -m -o /dev/ugen0.2 > "$tmp/out.log" 2>&1 &
pid=$!
sleep 4  # the demo's last report comes after about 3.1 s
if ! kill -0 "$pid" 2>/dev/null; then
    echo "kelmo ended early:" >&2
    cat "$tmp/out.log" >&2
    exit 1
fi
grep -E '^(RssAnon|RssFile|VmRSS|Threads):' "/proc/$pid/status"
kill "$pid"
wait "$pid" 2>/dev/null || true
echo "keyboard records: $(wc -l < "$tmp/kbd.log"), mouse requests: $(wc -l < "$tmp/mouse.log")"

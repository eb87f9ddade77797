#!/usr/bin/env bash
# Private memory of the daemon serving the keyboard + mouse + consumer
# control composite of scenarios/demo.scn on the simulated bus, once every
# report has been handled: RssAnon (and VmRSS) of /proc/PID/status.
#
#   scripts/measure-rss.sh [path/to/kelmo]   (default: build/kelmo)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kelmo=${1:-$top/build/kelmo}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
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

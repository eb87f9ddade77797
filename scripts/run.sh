#!/usr/bin/env bash
# Installs what is needed, builds kelmo and runs it in the foreground.
#   scripts/run.sh                      the built-in demo device (simulated bus)
#   scripts/run.sh /dev/ugen1.4 [opts]  a real device (as root)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KELMO_BUILD_DIR:-$top/build}
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"

if [ $# -gt 0 ] && [ "${1#/dev/}" != "$1" ]; then
    dev=$1; shift
    exec "$build/kelmo" -d "$@" "$dev"
fi

# The demo device is a scripted composite keyboard, mouse and consumer
# control; it unplugs itself at the end of its script, which ends kelmo.
# What kelmo sends to the system lands in capture files, shown afterwards.
work=$(mktemp -d)
export KELMO_SCENARIO="$top/scenarios/demo.scn"
export KELMO_RUNDIR=$work/run
export KELMO_SIM_LOG=$work/usb.log
export KELMO_SIM_MOUSE=$work/mouse.log
export KELMO_SIM_VKBD=$work/vkbd.log
mkdir -p "$KELMO_RUNDIR"
echo "== kelmo on the simulated demo device (files in $work)"
status=0
"$build/kelmo" -c "$top/kelmo.conf.sample" -o -v -v "$@" /dev/ugen0.2 || status=$?
echo "== kelmo exited with status $status"
for f in usb mouse vkbd; do
    [ -s "$work/$f.log" ] || continue
    echo "== $f.log"
    cat "$work/$f.log"
done
exit "$status"

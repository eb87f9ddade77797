#!/usr/bin/env bash
# Installs what is needed, builds the daemon and runs it in the foreground.
#   scripts/run.sh                      the built-in demo device (simulated bus)
#   scripts/run.sh /dev/ugen1.4 [opts]  a real device (as root); on Linux
#                                       /dev/bus/usb/001/004 names it too
# Only the daemon is built, in build-run/ of the clone (or $KELMO_BUILD_DIR),
# which is kept for the next run; the tests and benchmarks are
# scripts/test.sh's. The demo's own files live in a temporary directory
# removed at the end.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KELMO_BUILD_DIR:-$top/build-run}
"$top/scripts/install-deps.sh"
echo "== Building kelmo in $build (kept for the next run; remove it with: rm -rf $build)"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKELMO_TESTS=OFF -DKELMO_BENCH=OFF >/dev/null
cmake --build "$build" --target kelmo -j"$(nproc)" | grep -v '^\[' || true
[ -x "$build/kelmo" ] || { echo "run.sh: the build failed" >&2; exit 1; }

if [ $# -gt 0 ] && [ "${1#/dev/}" != "$1" ]; then
    dev=$1; shift
    exec "$build/kelmo" -d "$@" "$dev"
fi

# The demo device is a scripted composite keyboard, mouse and consumer
# control; it unplugs itself at the end of its script, which ends kelmo.
# What kelmo sends to the system lands in capture files, shown afterwards.
work=$(mktemp -d /tmp/kelmo-demo-XXXXXX)
trap 'rm -rf "$work"' EXIT
export KELMO_SCENARIO="$top/scenarios/demo.scn"
export KELMO_RUNDIR=$work/run
export KELMO_SIM_LOG=$work/usb.log
export KELMO_SIM_MOUSE=$work/mouse.log
export KELMO_SIM_VKBD=$work/vkbd.log
mkdir -p "$KELMO_RUNDIR"
cat <<'TEXT'
== The demo: kelmo on a simulated USB device (scenarios/demo.scn) with three
   interfaces: a keyboard types "hi", a mouse moves, scrolls and clicks, a
   multimedia key turns the volume up (which also runs the HID action of
   scenarios/demo.conf); after about three seconds the device is unplugged,
   which ends kelmo. Lines "ugen0.2[N]-> ..." are kelmo's trace (-v -v) for
   interface N; lines "kelmo[PID]: ..." are its log.
TEXT
status=0
"$build/kelmo" -c "$top/scenarios/demo.conf" -v -v "$@" /dev/ugen0.2 || status=$?
echo "== kelmo exited with status $status (0: the device went away)"
if [ -s "$work/vkbd.log" ]; then
    echo "== What reached the virtual keyboards: \"vkbd K CODE\" is one AT scan code"
    echo "   (set 1) written to keyboard K (0 the keyboard, 1 the multimedia keys);"
    echo "   CODE + 0x80 is the key's release"
    cat "$work/vkbd.log"
fi
if [ -s "$work/mouse.log" ]; then
    echo "== What reached the console mouse: \"mouse 7 DX DY DZ BUTTONS\" is one"
    echo "   pointer request (7: move; DZ the wheel, negative forward; BUTTONS a"
    echo "   mask, bit 0 left)"
    cat "$work/mouse.log"
fi
echo "== docs/scenario.md has every format; kelmo(8) the trace and the options."
echo "== The demo's files are removed; the build stays in $build."
exit "$status"

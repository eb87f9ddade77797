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
export KELMO_SCENARIO="$top/scenarios/demo.scn"
export KELMO_RUNDIR=${KELMO_RUNDIR:-$(mktemp -d)}
echo "kelmo on the simulated demo device (run directory $KELMO_RUNDIR)"
exec "$build/kelmo" -c "$top/kelmo.conf.sample" -v -v "$@" /dev/ugen0.2

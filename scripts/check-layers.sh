#!/usr/bin/env bash
# Fails when a file of src/ includes a header from a layer above its own.
# Layers, lowest first: platform (sim/ beside its real backends), hid,
# drivers, daemon.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
rank() {
    case $1 in
        platform) echo 0 ;; hid) echo 1 ;; drivers) echo 2 ;; daemon) echo 3 ;; *) echo 9 ;;
    esac
}
bad=0
while IFS= read -r line; do
    file=${line%%:*}
    inc=$(sed -n 's/.*#include "\([^"]*\)".*/\1/p' <<<"${line#*:}")
    [[ $inc == */* ]] || continue
    from=${file#src/}; from=${from%%/*}
    to=${inc%%/*}
    if [ "$(rank "$to")" -gt "$(rank "$from")" ]; then
        echo "layering: $file includes $inc"
        bad=1
    fi
    # The real backends do not know the simulated ones.
    if [[ $file == src/platform/* && $file != src/platform/sim/* && $inc == platform/sim/* ]]; then
        echo "layering: $file includes $inc"
        bad=1
    fi
done < <(cd "$top" && grep -rH '^#include "' src/platform src/hid src/drivers src/daemon)
[ $bad = 0 ] && echo "layers: no include goes up"
exit $bad

#!/usr/bin/env bash
# A fresh clone has no shared reference data beside it. Runs every test
# program that reads that data with KELMO_SHARED pointing at an empty
# directory: each must pass, the tests that need the data skipped with the
# line that says what is missing and how to get it.
#   scripts/check-fresh-clone.sh BUILD_DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: check-fresh-clone.sh BUILD_DIR}
empty=$(mktemp -d /tmp/kelmo-no-shared-XXXXXX)
out=$(mktemp /tmp/kelmo-no-shared-XXXXXX.log)
trap 'rm -rf "$empty" "$out"' EXIT

bad=0
skipped=0
for src in $(grep -l 'shared_dir()' "$top"/tests/*_test.cpp); do
    prog=$build/$(basename "$src" .cpp)
    if [ ! -x "$prog" ]; then
        echo "fresh clone: $prog not built"
        bad=1
        continue
    fi
    if ! KELMO_SHARED=$empty "$prog" >"$out" 2>&1; then
        echo "fresh clone: $(basename "$prog") fails without the shared data:"
        grep -E '^\[  FAILED  \]|Failure' "$out" | head -20
        bad=1
        continue
    fi
    n=$(grep -c "skipped: needs the shared reference data, $empty/" "$out" || true)
    skipped=$((skipped + n))
done
if [ "$skipped" -eq 0 ]; then
    echo "fresh clone: no test said it skipped for want of the shared data"
    bad=1
fi
[ $bad = 0 ] && echo "fresh clone: passes, $skipped tests skipped for want of the shared data"
exit $bad

#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# in build-fuzz/ and runs one of them, or all, for a number of seconds each.
#   scripts/fuzz.sh [fuzz_hid_parser|fuzz_hid_decode|fuzz_rdesc_dump|fuzz_config|fuzz_hid_descriptor|
#                    fuzz_recording|fuzz_vhid|fuzz_drivers|all] [seconds]
# Findings land in fuzz/findings/; the growing corpus in fuzz/corpus-run/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-all}
seconds=${2:-60}
build=$top/build-fuzz
shared=${KELMO_SHARED:-$top/../shared}

KELMO_WITH_FUZZ=1 "$top/scripts/install-deps.sh"
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKELMO_FUZZ=ON -DKELMO_TESTS=OFF -DKELMO_BENCH=OFF -DKELMO_SANITIZE=address,undefined >/dev/null
targets=(fuzz_hid_parser fuzz_hid_decode fuzz_rdesc_dump fuzz_config fuzz_hid_descriptor fuzz_recording
         fuzz_vhid fuzz_drivers)
[ "$target" = all ] || targets=("$target")
cmake --build "$build" --target "${targets[@]}"

# Seeds: the kept corpus of the tree, plus the real descriptors of the
# shared reference data turned into binary files.
rdesc_seeds=$build/seeds/rdesc
mkdir -p "$rdesc_seeds"
for f in "$shared"/reference/devices/rdesc/*.hex; do
    [ -e "$f" ] || continue
    python3 -c 'import sys; sys.stdout.buffer.write(bytes(int(t, 16) for t in open(sys.argv[1]).read().split()))' \
        "$f" > "$rdesc_seeds/$(basename "$f" .hex)"
done

mkdir -p "$top/fuzz/findings"
for t in "${targets[@]}"; do
    run=$top/fuzz/corpus-run/$t
    mkdir -p "$run"
    case $t in
        fuzz_hid_parser) seeds=("$top/fuzz/corpus/hid_parser" "$rdesc_seeds") ;;
        fuzz_hid_decode) seeds=("$top/fuzz/corpus/hid_decode") ;;
        fuzz_rdesc_dump) seeds=("$top/fuzz/corpus/hid_parser" "$rdesc_seeds") ;;
        fuzz_config) mkdir -p "$build/seeds/config"; cp "$top/kelmo.conf.sample" "$build/seeds/config/"
                     seeds=("$build/seeds/config") ;;
        fuzz_hid_descriptor) seeds=("$top/fuzz/corpus/hid_descriptor") ;;
        fuzz_recording) mkdir -p "$build/seeds/recording"
                        for f in "$shared"/reference/devices/recordings/hid-recorder/*.hid; do
                            [ -f "$f" ] || continue
                            { printf '\001'; head -c 65536 "$f"; } > "$build/seeds/recording/$(basename "$f")"
                        done
                        seeds=("$top/fuzz/corpus/recording" "$build/seeds/recording") ;;
        fuzz_vhid) seeds=("$top/fuzz/corpus/vhid") ;;
        fuzz_drivers) seeds=("$top/fuzz/corpus/drivers") ;;
        *) echo "unknown target $t" >&2; exit 2 ;;
    esac
    echo "== $t for ${seconds}s"
    KELMO_SHARED=$shared "$build/$t" -max_total_time="$seconds" -artifact_prefix="$top/fuzz/findings/$t-" \
        "$run" "${seeds[@]}"
done

#!/usr/bin/env bash
# Installs what is needed, builds kelmo and runs the whole test suite: once
# as built for use, once with AddressSanitizer and UndefinedBehaviorSanitizer,
# then the FreeBSD compile check and the runs in a QEMU guest. Every phase
# runs, whatever the one before it gave; the end is one summary of what
# passed, failed and was skipped (with the reason of each skip), and the
# status is non-zero when anything failed. The last line counts the checks,
# a ctest test or a phase of its own each: "N passed, N failed, N skipped".
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KELMO_BUILD_DIR:-$top/build}
jobs=${KELMO_JOBS:-$(nproc)}

passed=0 failed=0 skipped=0
summary=()

# One phase that is not a ctest run: its command, counted as one check.
phase() {
    local title=$1
    shift
    echo "== $title"
    local status=0
    "$@" || status=$?
    if [ "$status" = 0 ]; then
        passed=$((passed + 1))
        summary+=("passed   $title")
    else
        failed=$((failed + 1))
        summary+=("FAILED   $title (status $status)")
    fi
}

skip_phase() {
    skipped=$((skipped + 1))
    summary+=("skipped  $1: $2")
    echo "== $1 skipped: $2"
}

# The skipped tests of the last ctest run in $1, one "reason<TAB>name" line
# each: the message GTEST_SKIP() gave, as the test printed it after its
# "file:line: Skipped" line.
skips_of() {
    awk '
        /^[0-9]+\/[0-9]+ Test: / { name = $3; reason = ""; next }
        /: Skipped$/ {
            if ((getline line) > 0 && line !~ /^\[  SKIPPED \]/)
                reason = line
            next
        }
        /^Skip regular expression found/ {
            print (reason == "" ? "(no reason given)" : reason) "\t" name
        }
    ' "$1/Testing/Temporary/LastTest.log" 2>/dev/null | sort
}

# ctest in build directory $2, counted test by test; the skipped ones are
# listed under their reasons.
ctest_phase() {
    local title=$1 dir=$2
    echo "== $title"
    if [ ! -d "$dir" ]; then
        failed=$((failed + 1))
        summary+=("FAILED   $title: no build in $dir")
        return
    fi
    local log status
    log=$(mktemp)
    (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 300) 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    local total nfail nskip
    total=$(sed -n 's/.* tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -1)
    nfail=$(sed -n 's/.*, \([0-9]*\) tests failed out of .*/\1/p' "$log" | tail -1)
    rm -f "$log"
    if [ -z "$total" ]; then
        failed=$((failed + 1))
        summary+=("FAILED   $title: ctest ended with status $status before its summary")
        return
    fi
    local skips
    skips=$(skips_of "$dir")
    nskip=0
    [ -n "$skips" ] && nskip=$(printf '%s\n' "$skips" | wc -l)
    # A failure that ctest does not count as a test's (no tests found, a
    # crash of ctest itself) still fails the phase.
    if [ "$status" != 0 ] && [ "$nfail" = 0 ]; then
        nfail=1
    fi
    passed=$((passed + total - nfail - nskip))
    failed=$((failed + nfail))
    skipped=$((skipped + nskip))
    summary+=("$( [ "$nfail" = 0 ] && echo "passed  " || echo "FAILED  ") $title: $((total - nfail - nskip)) passed, $nfail failed, $nskip skipped")
    if [ "$nfail" != 0 ]; then
        while read -r line; do
            summary+=("           failed: $line")
        done < <(cut -d: -f2- "$dir/Testing/Temporary/LastTestsFailed.log" 2>/dev/null)
    fi
    if [ -n "$skips" ]; then
        local reason names
        while IFS= read -r reason; do
            names=$(printf '%s\n' "$skips" | awk -F'\t' -v r="$reason" '$1 == r { print $2 }')
            summary+=("           skipped $(printf '%s\n' "$names" | wc -l): $reason")
            summary+=("             $(printf '%s\n' "$names" | paste -sd' ')")
        done < <(printf '%s\n' "$skips" | cut -f1 | uniq)
    fi
}

phase "dependencies" "$top/scripts/install-deps.sh"

phase "build" "$top/scripts/build.sh"
ctest_phase "tests as built for use" "$build"

phase "every source compiled for FreeBSD against its headers" "$top/scripts/freebsd-check.sh"

# A frame that outlives its function (a pointer into a test's stack handed
# to a thread) fails at once with detect_stack_use_after_return; leaks are
# looked for where LeakSanitizer can run (it cannot under ptrace, as in
# some containers and debuggers).
asan_opts="detect_stack_use_after_return=1"
phase "build with AddressSanitizer and UndefinedBehaviorSanitizer" \
    env KELMO_BUILD_DIR="$build-asan" "$top/scripts/build.sh" -DKELMO_SANITIZE=address,undefined -DKELMO_BENCH=OFF
leaks="detect_leaks=1"
if [ -x "$build-asan/hid_parser_test" ] &&
    ASAN_OPTIONS="$asan_opts:detect_leaks=1" "$build-asan/hid_parser_test" --gtest_list_tests 2>&1 >/dev/null |
    grep -q "LeakSanitizer has encountered a fatal error"; then
    leaks="detect_leaks=0"
    summary+=("note     leak checking off: LeakSanitizer cannot run here (under ptrace?)")
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}$asan_opts:$leaks"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1"
ctest_phase "tests with AddressSanitizer and UndefinedBehaviorSanitizer ($ASAN_OPTIONS)" "$build-asan"
unset ASAN_OPTIONS UBSAN_OPTIONS

# The daemon on emulated USB hardware in a QEMU guest: libusb-1.0, uinput
# and CUSE for real. Then, in the same guest kernel (vm-test.sh unpacked
# it), the test programs whose uinput and CUSE tests skip on a machine
# without them, plain and with sanitizers. KELMO_VM_TESTS=0 leaves both out.
shared=${KELMO_SHARED:-$top/../shared}
guest_phases=("end to end in a QEMU guest" "uinput and CUSE unit tests in a QEMU guest"
    "the device farm: corpus devices served by the kernel and by kelmo, compared")
if [ "${KELMO_VM_TESTS:-1}" = 0 ]; then
    for p in "${guest_phases[@]}"; do skip_phase "$p" "KELMO_VM_TESTS=0"; done
elif [ ! -d "$shared/vm" ]; then
    for p in "${guest_phases[@]}"; do
        skip_phase "$p" "no $shared/vm (put the shared directory beside the checkout, or point KELMO_SHARED at it)"
    done
else
    phase "${guest_phases[0]}" "$top/scripts/vm-test.sh"
    phase "${guest_phases[1]}" "$top/scripts/vm-unit-test.sh"
    # The devices listed there differ for known reasons not yet mended: they
    # are reported, every other device is judged strictly.
    phase "${guest_phases[2]}" \
        env KELMO_FARM_PENDING="${KELMO_FARM_PENDING-$top/tests/vm/farm-pending.txt}" "$top/scripts/vm-farm.sh"
fi

echo
echo "== summary"
printf '%s\n' "${summary[@]}"
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" = 0 ]

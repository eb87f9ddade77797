#!/usr/bin/env bash
# The unit test programs that need the kernel's uinput, UHID and CUSE, run
# where the kernel has them: in the QEMU guest of ../shared/vm (on a machine
# without /dev/uinput, /dev/uhid or /dev/cuse their tests of the real
# devices skip). Builds cons_mouse_test, vkbd_test, cuse_test, vhid_test and
# uhid_test plainly, with
# ThreadSanitizer and with AddressSanitizer + UndefinedBehaviorSanitizer,
# and runs them all in one boot through tests/vm/unit_vm_hook.sh
# (docs/vm-testing.md). Exit status 0 only when every program passed in
# the guest without skipping a test.
#
# It needs an unpacked Debian kernel package and the VM packages: what
# scripts/vm-test.sh installs and keeps (run that once first), or
# KELMO_VM_KERNEL.
#
# env: KELMO_VM_UNIT_DIR      initramfs and logs (default /tmp/kelmo-vm-unit)
#      KELMO_VM_KERNEL        the unpacked kernel (default $KELMO_VM_DIR/kernel,
#                             that is /tmp/kelmo-vm-e2e/kernel)
#      KELMO_VM_SRC           the source tree to build (default this checkout)
#      KELMO_VM_UNIT_VARIANTS builds to run (default "plain tsan asan")
#      KELMO_VM_UNIT_TIMEOUT  seconds the VM may run (default 240)
#      KELMO_SHARED           the shared directory that holds vm/ (default ../shared)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
shared=${KELMO_SHARED:-$top/../shared}
harness=$(cd "$shared/vm" && pwd)
dir=${KELMO_VM_UNIT_DIR:-/tmp/kelmo-vm-unit}
kernel=${KELMO_VM_KERNEL:-${KELMO_VM_DIR:-/tmp/kelmo-vm-e2e}/kernel}
src=${KELMO_VM_SRC:-$top}
read -r -a variants <<<"${KELMO_VM_UNIT_VARIANTS:-plain tsan asan}"
vm_timeout=${KELMO_VM_UNIT_TIMEOUT:-240}
programs=(cons_mouse_test vkbd_test cuse_test vhid_test uhid_test)
t0=$(date +%s)
stamp() { echo "[vm-unit-test $(($(date +%s) - t0))s] $*"; }
mkdir -p "$dir"

kver=$(ls "$kernel/lib/modules" 2>/dev/null | sort -V | tail -1 || true)
[ -n "$kver" ] && [ -f "$kernel/boot/vmlinuz-$kver" ] ||
    { echo "no unpacked kernel in $kernel: run scripts/vm-test.sh once, or set KELMO_VM_KERNEL"; exit 1; }
for tool in qemu-system-x86_64 busybox cpio depmod; do
    command -v "$tool" >/dev/null || { echo "no $tool: run scripts/vm-test.sh once (it installs the VM packages)"; exit 1; }
done

# ------------------------------------------------------------- builds
# Each variant in its own tree, all at once, sharing the processors: the
# compiles of one overlap the links of another. The AddressSanitizer build
# compiles slowest and gets twice the share of the others. The sanitized
# builds are made at -O1, as the sanitizers' manuals advise: the biggest
# test file compiles in half the time it takes at -O2.
flags() { # variant: "sanitizers optimisation share"
    case $1 in
    plain) echo "- -O2 1" ;;
    tsan) echo "thread -O1 1" ;;
    asan) echo "address,undefined -O1 2" ;;
    *) return 1 ;;
    esac
}
shares=0
for v in "${variants[@]}"; do
    f=$(flags "$v") || { echo "unknown variant $v (plain, tsan, asan)"; exit 1; }
    shares=$((shares + ${f##* }))
done
stamp "build ${variants[*]} from $src"
pids=()
# an interrupted run takes its builds with it (timeout ends its process group)
trap '[ ${#pids[@]} = 0 ] || kill -TERM "${pids[@]}" 2>/dev/null || true' EXIT
for v in "${variants[@]}"; do
    read -r san opt share <<<"$(flags "$v")"
    [ "$san" = - ] && san=
    timeout 600 bash -c 'cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$3 -g" -DKELMO_SANITIZE="$4" \
            -DKELMO_TESTS=ON -DKELMO_BENCH=OFF -DKELMO_FUZZ=OFF &&
        cmake --build "$2" -j "$5" --target "${@:6}"' build \
        "$src" "$top/build-vm-unit-$v" "$opt" "$san" $(($(nproc) * share / shares + 1)) "${programs[@]}" \
        >"$dir/build-$v.log" 2>&1 &
    pids+=($!)
done
failed=
for i in "${!variants[@]}"; do
    wait "${pids[$i]}" || failed="$failed ${variants[$i]}"
done
pids=()
for v in $failed; do
    echo "--- build $v failed ($dir/build-$v.log):"
    tail -30 "$dir/build-$v.log"
done
[ -z "$failed" ] || exit 1

# The images carry copies without debug information (a third of the size,
# so the image packs and boots faster); a sanitizer report in the guest
# still names the functions, and the binaries in the build trees turn its
# offsets into lines (addr2line -e).
stage=$dir/progs
rm -rf "$stage"
mkdir -p "$stage"
bins=()
expect=()
for v in "${variants[@]}"; do
    suffix=
    [ "$v" = plain ] || suffix=_$v
    for p in "${programs[@]}"; do
        objcopy --strip-debug "$top/build-vm-unit-$v/$p" "$stage/$p$suffix"
        bins+=("$stage/$p$suffix")
        expect+=("$p$suffix")
    done
done
# the hook's extra run of the plain cuse_test on a /dev that is no devtmpfs
[[ " ${variants[*]} " == *" plain "* ]] && expect+=(cuse_test_no_devtmpfs)

# ----------------------------------------------------------- initramfs
stamp "build initramfs (kernel $kver, ${#bins[@]} programs)"
EXTRA_MODULES=uhid EXTRA_BINS="${bins[*]}" GUEST_HOOK=$top/tests/vm/unit_vm_hook.sh OUT=$dir KROOT=$kernel KVER=$kver \
    timeout 300 "$harness/build-initramfs.sh" >"$dir/initramfs.log" 2>&1 ||
    { tail -20 "$dir/initramfs.log"; exit 1; }

# ----------------------------------------------------------- boot + test
stamp "boot + test (TCG, at most ${vm_timeout}s)"
rc=0
timeout -k 10 $((vm_timeout + 60)) python3 "$harness/run-vm-test.py" --dir "$dir" --hook-only \
    --accel tcg --timeout "$vm_timeout" >"$dir/run.log" 2>&1 || rc=$?
if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
    # the harness itself hung: end the QEMU it started, by its pid
    qpid=$(sed -n 's/.*\[host\] qemu pid \([0-9]*\).*/\1/p' "$dir/console.log" | head -1)
    [ -n "$qpid" ] && kill -KILL "$qpid" 2>/dev/null || true
fi
grep -E '@@RESULT|\[host\] (FAIL|TIMEOUT|qemu exited)|hook:' "$dir/console.log" | sed 's/^/  /' || true
harness_line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$dir/run.log" | tail -1 || true)
echo "${harness_line:-harness printed no result line (rc=$rc)}"

# Every program must have run: a result missing from the console (a
# program left out of the image, a hook that stopped early) fails the run.
missing=()
for name in "${expect[@]}"; do
    grep -q "@@RESULT $name PASS" "$dir/console.log" || missing+=("$name")
done
[ ${#missing[@]} = 0 ] || echo "no PASS from: ${missing[*]}"
stamp "guest: ${harness_line:-no result}; ${#expect[@]} programs expected (logs: $dir/console.log, $dir/run.log)"
[ "$rc" = 0 ] && [ -n "$harness_line" ] && [ ${#missing[@]} = 0 ]

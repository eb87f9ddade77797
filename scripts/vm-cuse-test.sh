#!/usr/bin/env bash
# The CUSE layer and virtual HID tests where the kernel has CUSE: in the
# QEMU guest of ../shared/vm (they skip on a machine without /dev/cuse).
# Builds cuse_test and vhid_test plainly, with ThreadSanitizer and with
# AddressSanitizer, and runs tests/vm/cuse_vm_hook.sh in the guest. Exit
# status 0 only when every run passed.
#
# It needs an unpacked Debian kernel package: the one scripts/vm-test.sh
# keeps (run that once first), or KELMO_VM_KERNEL.
#
# env: KELMO_VM_DIR     initramfs and logs (default /tmp/kelmo-vm-cuse)
#      KELMO_VM_KERNEL  the unpacked kernel (default /tmp/kelmo-vm-e2e/kernel)
#      KELMO_SHARED     the shared directory that holds vm/ (default ../shared)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
shared=${KELMO_SHARED:-$top/../shared}
harness=$(cd "$shared/vm" && pwd)
dir=${KELMO_VM_DIR:-/tmp/kelmo-vm-cuse}
kernel=${KELMO_VM_KERNEL:-/tmp/kelmo-vm-e2e/kernel}
mkdir -p "$dir"
kver=$(ls "$kernel/lib/modules" 2>/dev/null | sort -V | tail -1 || true)
[ -n "$kver" ] && [ -f "$kernel/boot/vmlinuz-$kver" ] ||
    { echo "no unpacked kernel in $kernel: run scripts/vm-test.sh once, or set KELMO_VM_KERNEL"; exit 1; }

bins=()
for variant in plain tsan asan; do
    b=$top/build-vm-cuse-$variant
    case $variant in
    plain) san= ;;
    tsan) san=thread ;;
    asan) san=address,undefined ;;
    esac
    echo "== build $variant in $b"
    cmake -S "$top" -B "$b" -G Ninja -DKELMO_BENCH=OFF -DKELMO_SANITIZE="$san" >/dev/null
    cmake --build "$b" --target cuse_test vhid_test >"$dir/build-$variant.log" 2>&1 ||
        { tail -30 "$dir/build-$variant.log"; exit 1; }
    case $variant in
    plain) bins+=("$b/cuse_test" "$b/vhid_test") ;;
    *)
        cp "$b/cuse_test" "$dir/cuse_test_$variant"
        bins+=("$dir/cuse_test_$variant")
        if [ "$variant" = tsan ]; then
            cp "$b/vhid_test" "$dir/vhid_test_tsan"
            bins+=("$dir/vhid_test_tsan")
        fi
        ;;
    esac
done

echo "== initramfs (kernel $kver)"
EXTRA_BINS="${bins[*]}" GUEST_HOOK=$top/tests/vm/cuse_vm_hook.sh OUT=$dir KROOT=$kernel KVER=$kver \
    "$harness/build-initramfs.sh" >"$dir/initramfs.log" 2>&1 || { tail -20 "$dir/initramfs.log"; exit 1; }
echo "== boot + test"
rc=0
timeout -k 10 600 python3 "$harness/run-vm-test.py" --dir "$dir" --hook-only --accel tcg --timeout 500 \
    >"$dir/run.log" 2>&1 || rc=$?
grep -E '@@RESULT' "$dir/console.log" | sed 's/^/  /' || true
tail -1 "$dir/run.log"
exit $rc

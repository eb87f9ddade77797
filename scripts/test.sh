#!/usr/bin/env bash
# Installs what is needed, builds kelmo and runs the whole test suite: once
# as built for use, once with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KELMO_BUILD_DIR:-$top/build}
"$top/scripts/install-deps.sh"

"$top/scripts/build.sh"
(cd "$build" && ctest --output-on-failure -j"$(nproc)" --timeout 300)

echo "== every source compiled for FreeBSD against its headers"
"$top/scripts/freebsd-check.sh"

echo "== again with AddressSanitizer and UndefinedBehaviorSanitizer"
KELMO_BUILD_DIR=$build-asan "$top/scripts/build.sh" -DKELMO_SANITIZE=address,undefined -DKELMO_BENCH=OFF
(cd "$build-asan" && ctest --output-on-failure -j"$(nproc)" --timeout 300)

# The daemon on emulated USB hardware in a QEMU guest: libusb-1.0, uinput
# and CUSE for real. Then, in the same guest kernel (vm-test.sh unpacked
# it), the test programs whose uinput and CUSE tests skip on a machine
# without them, plain and with sanitizers. KELMO_VM_TESTS=0 leaves both out.
shared=${KELMO_SHARED:-$top/../shared}
if [ "${KELMO_VM_TESTS:-1}" != 0 ] && [ ! -d "$shared/vm" ]; then
    echo "== guest runs skipped: no $shared/vm (put the shared directory beside the checkout, or point KELMO_SHARED at it)"
elif [ "${KELMO_VM_TESTS:-1}" != 0 ]; then
    echo "== end to end in a QEMU guest"
    "$top/scripts/vm-test.sh"
    echo "== uinput and CUSE unit tests in a QEMU guest"
    "$top/scripts/vm-unit-test.sh"
    echo "== the device farm: corpus devices served by the kernel and by kelmo, compared"
    # The devices listed there differ for known reasons not yet mended: they
    # are reported, every other device is judged strictly.
    KELMO_FARM_PENDING=${KELMO_FARM_PENDING-$top/tests/vm/farm-pending.txt} "$top/scripts/vm-farm.sh"
fi

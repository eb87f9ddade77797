#!/usr/bin/env bash
# The device farm (docs/vm-testing.md, "The device farm"): corpus devices as
# real USB devices in a QEMU guest (configfs HID gadgets on dummy_hcd),
# each served by the kernel's usbhid + hid-input and by kelmo, both recorded
# with Debian's evtest and compared on the host. Also measures the latency
# from write() on the gadget to the evdev event and the highest rate each
# path keeps up with, and counts kelmo's system calls per report.
#
# Uses the kernel that scripts/vm-test.sh unpacked. Exit status 0 only when
# every device passed (identical or explained) and the guest ran to its end.
#
# env: KELMO_FARM_DEVICES  the list of devices (default tests/vm/farm-devices.tsv,
#                          the fixed CI subset); "corpus": every descriptor
#                          and recording of ../shared/reference/devices
#      KELMO_FARM_DIR      initramfs, logs, per-device details (default /tmp/kelmo-vm-farm)
#      KELMO_FARM_TIMEOUT  seconds the VM may run (default 1200; corpus 7200)
#      KELMO_FARM_MAX_REPORTS  input reports per device at most (default 600)
#      KELMO_FARM_HID_MODULES  the kernel's HID modules loaded besides the base
#                          image's (default "uhid hid-multitouch wacom"; uhid
#                          is needed for kelmo's virtual HID devices)
#      KELMO_FARM_LAT_REPORTS  reports per latency and rate run (default 1000)
#      KELMO_FARM_PENDING  a file of device names known to mismatch until a
#                          pending fix is merged: they are reported, not failed
#                          (default: none, every device is judged)
#      KELMO_VM_KERNEL     the unpacked kernel package (default $KELMO_VM_DIR/kernel)
#      KELMO_VM_DIR        (default /tmp/kelmo-vm-e2e), KELMO_VM_SRC, KELMO_VM_BUILD,
#      KELMO_SHARED, SKIP_APT as for scripts/vm-test.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
shared=${KELMO_SHARED:-$top/../shared}
[ -d "$shared/reference/devices" ] || { echo "vm-farm: no $shared/reference/devices, farm skipped"; exit 0; }
shared=$(cd "$shared" && pwd)
harness=$shared/vm
dir=${KELMO_FARM_DIR:-/tmp/kelmo-vm-farm}
kroot=${KELMO_VM_KERNEL:-${KELMO_VM_DIR:-/tmp/kelmo-vm-e2e}/kernel}
src=${KELMO_VM_SRC:-$top}
build=${KELMO_VM_BUILD:-$top/build-vm}
list=${KELMO_FARM_DEVICES:-$top/tests/vm/farm-devices.tsv}
default_timeout=1200
[ "$list" = corpus ] && default_timeout=7200
vm_timeout=${KELMO_FARM_TIMEOUT:-$default_timeout}
t0=$(date +%s)
stamp() { echo "[vm-farm $(( $(date +%s) - t0 ))s] $*"; }
mkdir -p "$dir"
kver=$( (ls "$kroot/lib/modules" 2>/dev/null || true) | sort -V | tail -1)
[ -n "$kver" ] && [ -f "$kroot/boot/vmlinuz-$kver" ] ||
    { echo "vm-farm: no unpacked kernel in $kroot (scripts/vm-test.sh unpacks it)"; exit 1; }
SUDO=
[ "$(id -u)" = 0 ] || SUDO=sudo

# ------------------------------------------------------------ packages
# strace is installed (it is copied into the guest with its libraries);
# evtest is only downloaded and unpacked, as the kernel is.
if [ "${SKIP_APT:-0}" != 1 ] && ! dpkg-query -W -f='${Status}\n' strace 2>/dev/null | grep -q '^install ok installed$'; then
    stamp "apt-get install strace"
    $SUDO timeout 180 apt-get update -q >"$dir/apt.log" 2>&1 || true
    DEBIAN_FRONTEND=noninteractive $SUDO timeout 600 apt-get install -y -q --no-install-recommends strace \
        >>"$dir/apt.log" 2>&1 || { tail -20 "$dir/apt.log"; exit 1; }
fi
tools=$dir/tools
if [ ! -x "$tools/usr/bin/evtest" ]; then
    stamp "download + extract evtest"
    rm -rf "$dir/deb" "$tools"
    mkdir -p "$dir/deb"
    (cd "$dir/deb" && timeout 300 apt-get download -q evtest 2>&1 | grep -v unsandboxed || true)
    dpkg-deb -x "$dir"/deb/evtest_*.deb "$tools.part"
    mv "$tools.part" "$tools"
    rm -rf "$dir/deb"
fi

# --------------------------------------------------------------- kelmo
stamp "build kelmo from $src in $build"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKELMO_TESTS=OFF -DKELMO_BENCH=OFF -DKELMO_FUZZ=OFF >/dev/null
timeout 600 cmake --build "$build" --target kelmo -j"$(( $(nproc) < 6 ? $(nproc) : 6 ))" >"$dir/build.log" 2>&1 ||
    { tail -30 "$dir/build.log"; exit 1; }
gcc -O2 -Wall -Wextra -static -o "$dir/farmtool" "$top/tests/vm/farmtool.c"

# ------------------------------------------------------------- devices
stamp "devices from ${list##*/}"
rm -rf "$dir/farm-in" "$dir/overlay"
mkdir -p "$dir/overlay/farm"
ndev=$(python3 "$top/tests/vm/farm_gen.py" --shared "$shared" --list "$list" --out "$dir/farm-in" \
    --max-reports "${KELMO_FARM_MAX_REPORTS:-600}")
cp -r "$dir/farm-in" "$dir/overlay/farm/dev"
find "$dir/overlay/farm/dev" -name meta.json -delete
# the latency gadget: a three-button mouse, X moved by +1 and -1 in turn
mkdir -p "$dir/overlay/farm/lat"
python3 - "$shared/reference/devices/rdesc/hidtools-button-mouse.hex" "$dir/overlay/farm/lat" \
    "${KELMO_FARM_LAT_REPORTS:-1000}" <<'EOF'
import sys
rd = bytes(int(t, 16) for t in open(sys.argv[1]).read().split())
d = sys.argv[2]
open(f"{d}/rdesc0.bin", "wb").write(rd)
open(f"{d}/replen0", "w").write("4\n")
open(f"{d}/info", "w").write("NAME=latency-mouse\nKIND=mouse\nNIF=1\nVID=0x1209\nPID=0xf0ff\n")
open(f"{d}/lat-reports", "w").write("00 01 00\n00 ff 00\n")
# microseconds between writes: 5 ms for the latency, then ever faster down
# to the 125 us of a high-speed endpoint polled every microframe; 0 = as
# fast as taken
open(f"{d}/lat-intervals", "w").write("5000 2000 1000 500 250 125 0\n")
open(f"{d}/lat-count", "w").write(sys.argv[3] + "\n")
EOF

# the UHID gadget: a vendor collection with input report 1 (2 bytes),
# feature report 3 (4 bytes) and output report 4 (2 bytes)
mkdir -p "$dir/overlay/farm/uhid"
printf '\x06\x00\xff\x09\x01\xa1\x01\x15\x00\x26\xff\x00\x75\x08\x85\x01\x09\x01\x95\x02\x81\x02\x85\x03\x09\x03\x95\x04\xb1\x02\x85\x04\x09\x04\x95\x02\x91\x02\xc0' \
    >"$dir/overlay/farm/uhid/rdesc0.bin"
echo 5 >"$dir/overlay/farm/uhid/replen0"
printf 'NAME=uhid-vendor\nKIND=vendor\nNIF=1\nVID=0x1209\nPID=0xf0fe\n' >"$dir/overlay/farm/uhid/info"

# The gadget modules, with what they need that the base image lacks, in
# dependency order (the closure from modules.dep, as build-initramfs.sh
# does for its own list); and the kernel's HID drivers of the corpus's
# touch screens and pens, which serve them on both paths (on kelmo's
# through UHID).
moddir=$kroot/lib/modules/$kver
[ -f "$moddir/modules.dep" ] || depmod -b "$kroot" "$kver"
mkdir -p "$dir/overlay/farm/modules"
: >"$dir/overlay/farm/modules.order"
declare -A seen=()
for m in configfs libcomposite dummy_hcd usb_f_hid ${KELMO_FARM_HID_MODULES-uhid hid-multitouch wacom}; do
    pat=$(echo "$m" | sed 's/[-_]/[-_]/g')
    line=$(grep -E "(^|/)${pat}\.ko:" "$moddir/modules.dep") || { echo "vm-farm: module $m not in $kver"; exit 1; }
    for rel in $(echo ${line#*:} | tr ' ' '\n' | tac) "${line%%:*}"; do
        [ -n "${seen[$rel]:-}" ] && continue
        seen[$rel]=1
        mkdir -p "$dir/overlay/farm/modules/$(dirname "$rel")"
        cp "$moddir/$rel" "$dir/overlay/farm/modules/$rel"
        echo "$rel" >>"$dir/overlay/farm/modules.order"
    done
done

# ----------------------------------------------------------- initramfs
stamp "build initramfs ($ndev devices)"
EXTRA_BINS="$build/kelmo $dir/farmtool $tools/usr/bin/evtest $(command -v strace || true)" \
    GUEST_HOOK=$top/tests/vm/farm_hook.sh OUT=$dir KROOT=$kroot KVER=$kver \
    timeout 300 "$harness/build-initramfs.sh" >"$dir/initramfs.log" 2>&1 ||
    { tail -20 "$dir/initramfs.log"; exit 1; }
# the farm's files as a second archive: the kernel unpacks both
(cd "$dir/overlay" && find . -print0 | cpio --null -o -H newc --owner 0:0 --quiet) | gzip -1 >>"$dir/initramfs.cpio.gz"

# ----------------------------------------------------------- boot + farm
stamp "boot + farm (TCG, at most ${vm_timeout}s)"
rc=0
timeout -k 10 $((vm_timeout + 60)) python3 "$harness/run-vm-test.py" --dir "$dir" --hook-only \
    --accel tcg --timeout "$vm_timeout" >"$dir/run.log" 2>&1 || rc=$?
if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
    qpid=$(sed -n 's/.*\[host\] qemu pid \([0-9]*\).*/\1/p' "$dir/console.log" | head -1)
    [ -n "$qpid" ] && kill -KILL "$qpid" 2>/dev/null || true
fi
guest_s=$(sed -n 's/.*@@END uptime=\([0-9.]*\).*/\1/p' "$dir/console.log" | tail -1)
stamp "guest ran ${guest_s:-?}s (harness rc=$rc)"

crc=0
python3 "$top/tests/vm/farm_compare.py" --console "$dir/console.log" --meta "$dir/farm-in" \
    --explained "$top/tests/vm/farm-explained.tsv" --out "$dir/farm-out" \
    ${KELMO_FARM_PENDING:+--pending "$KELMO_FARM_PENDING"} --expect "$ndev" || crc=$?
stamp "details: $dir/farm-out, console: $dir/console.log"
[ "$crc" = 0 ] && [ "$rc" = 0 ]

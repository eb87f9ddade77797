#!/usr/bin/env bash
# End-to-end test: the kelmo daemon in a QEMU guest on QEMU's emulated USB
# mouse, tablet and keyboard, through libusb-1.0, uinput and CUSE
# (docs/vm-testing.md).
#
# Installs what is missing (Debian packages), unpacks a Debian kernel
# package without installing it, builds kelmo in build-vm/, builds the
# initramfs and boots it with the test VM of ../shared/vm, running
# tests/vm/kelmo_vm_hook.sh in the guest. Exit status 0 only when every check
# in the guest and on the host passed.
#
# env: KELMO_VM_DIR     kernel, initramfs, logs and pcaps (default /tmp/kelmo-vm-e2e)
#      KELMO_VM_SRC     the source tree of the kelmo that runs in the guest
#                       (default this checkout)
#      KELMO_VM_BUILD   build directory (default build-vm in the checkout)
#      KELMO_SHARED     the shared directory that holds vm/ (default ../shared)
#      KELMO_VM_TIMEOUT seconds the VM may run (default 360)
#      KELMO_VM_DESKTOP=0  leaves out the desktop stack (Debian's udevd and
#                       libinput tools, downloaded and unpacked into the
#                       image, not installed) and the guest's check that
#                       kelmo's devices look to it as the kernel's do
#      SKIP_APT=1       install nothing
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
shared=${KELMO_SHARED:-$top/../shared}
harness=$(cd "$shared/vm" && pwd)
dir=${KELMO_VM_DIR:-/tmp/kelmo-vm-e2e}
src=${KELMO_VM_SRC:-$top}
build=${KELMO_VM_BUILD:-$top/build-vm}
vm_timeout=${KELMO_VM_TIMEOUT:-360}
t0=$(date +%s)
stamp() { echo "[vm-test $(( $(date +%s) - t0 ))s] $*"; }
mkdir -p "$dir"

SUDO=
[ "$(id -u)" = 0 ] || SUDO=sudo

# ------------------------------------------------------------ packages
# Only packages that are missing are named: apt-get install upgrades every
# package named on its command line.
want=(qemu-system-x86 busybox-static cpio kmod libusb-1.0-0-dev libfuse3-dev
      cmake ninja-build g++ pkg-config python3)
missing=()
for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
kernel_cached() { compgen -G "$dir/kernel/boot/vmlinuz-*" >/dev/null; }
if [ "${SKIP_APT:-0}" != 1 ] && { [ ${#missing[@]} -gt 0 ] || ! kernel_cached; }; then
    stamp "apt-get update"
    $SUDO timeout 180 apt-get update -q >"$dir/apt.log" 2>&1 || { tail -5 "$dir/apt.log"; exit 1; }
fi
if [ "${SKIP_APT:-0}" != 1 ] && [ ${#missing[@]} -gt 0 ]; then
    stamp "apt-get install ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive $SUDO timeout 600 apt-get install -y -q --no-install-recommends \
        "${missing[@]}" >>"$dir/apt.log" 2>&1 || { tail -20 "$dir/apt.log"; exit 1; }
fi

# -------------------------------------------------------------- kernel
# The kernel package is downloaded and unpacked, not installed: nothing runs
# on the host and nothing else is upgraded. An unpacked package has no
# modules.dep; build-initramfs.sh makes it with depmod.
if ! kernel_cached; then
    kpkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
    [ -n "$kpkg" ] || { echo "cannot resolve linux-image-amd64 (apt-get update?)"; exit 1; }
    stamp "download + extract $kpkg"
    rm -rf "$dir/kernel" "$dir/kernel.part" "$dir/deb"
    mkdir -p "$dir/deb"
    # as root apt says the download runs unsandboxed; it works all the same
    (cd "$dir/deb" && timeout 600 apt-get download -q "$kpkg" 2>&1 | grep -v unsandboxed || true)
    # unpacked aside first, so that an interrupted run leaves no half kernel
    dpkg-deb -x "$dir"/deb/"$kpkg"_*.deb "$dir/kernel.part"
    mv "$dir/kernel.part" "$dir/kernel"
    rm -rf "$dir/deb"
fi
kver=$(ls "$dir/kernel/lib/modules" | sort -V | tail -1)
[ -f "$dir/kernel/boot/vmlinuz-$kver" ] || { echo "no kernel $kver in $dir/kernel"; exit 1; }

# --------------------------------------------------------------- kelmo
stamp "build kelmo from $src in $build"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKELMO_TESTS=OFF -DKELMO_BENCH=OFF -DKELMO_FUZZ=OFF >/dev/null
timeout 600 cmake --build "$build" --target kelmo -j"$(nproc)" >"$dir/build.log" 2>&1 ||
    { tail -30 "$dir/build.log"; exit 1; }

# The drivers the guest checks besides the mouse, as a program in the image.
features=
[ -f "$src/src/drivers/kbd.h" ] && features="$features kbd"
[ -f "$src/src/drivers/vhid_cuse.h" ] && features="$features vhid"
printf '#!/bin/sh\necho%s\n' "$features" >"$dir/kelmo-vm-features"
chmod 0755 "$dir/kelmo-vm-features"
# the virtual HID node's client, static: it needs nothing but the C library
gcc -O2 -Wall -Wextra -static -o "$dir/vhidread" "$top/tests/vm/vhidread.c"

# ------------------------------------------------------- desktop stack
# Debian's udev (udevd, udevadm, its rules and hwdb), systemd's seat rules
# and libinput's tools, downloaded and unpacked as the kernel is, go into a
# second archive with the libraries they need and kelmo's udev files, at
# the paths they have on a Debian system.
desktop=
if [ "${KELMO_VM_DESKTOP:-1}" != 0 ] && [ ! -f "$build/contrib/60-kelmo-input.rules" ]; then
    echo "vm-test: $src has no udev rules for its input devices, desktop check left out"
elif [ "${KELMO_VM_DESKTOP:-1}" != 0 ]; then
    stage=$dir/desktop-root
    if [ ! -f "$stage/.complete" ]; then
        stamp "download + extract udev, libinput"
        rm -rf "$stage" "$dir/deb"
        mkdir -p "$dir/deb" "$stage.part"
        (cd "$dir/deb" && timeout 300 apt-get download -q udev libsystemd-shared systemd libinput-tools \
            libinput10 libinput-bin libevdev2 libmtdev1 libwacom9 libwacom-common libgudev-1.0-0 2>&1 |
            grep -v unsandboxed || true)
        for deb in "$dir"/deb/*.deb; do
            case ${deb##*/} in
            systemd_*) # only its seat rules
                mkdir -p "$dir/deb/systemd" "$stage.part/lib/udev/rules.d"
                dpkg-deb -x "$deb" "$dir/deb/systemd"
                cp "$dir"/deb/systemd/lib/udev/rules.d/{70-uaccess,71-seat,73-seat-late}.rules "$stage.part/lib/udev/rules.d/"
                ;;
            *) dpkg-deb -x "$deb" "$stage.part" ;;
            esac
        done
        LD_LIBRARY_PATH=$stage.part/usr/lib/x86_64-linux-gnu/systemd "$stage.part/bin/systemd-hwdb" update \
            --root="$stage.part" --usr
        rm -rf "$dir/deb" "$stage.part/usr/share/man" "$stage.part/usr/share/doc"
        touch "$stage.part/.complete"
        mv "$stage.part" "$stage"
    fi
    ov=$dir/desktop-overlay
    rm -rf "$ov"
    mkdir -p "$ov"
    (cd "$stage" && cp -a --parents bin/udevadm lib/systemd/systemd-udevd etc/udev lib/udev/rules.d \
        lib/udev/hwdb.bin lib/udev/libinput-device-group lib/udev/libinput-fuzz-extract \
        lib/udev/libinput-fuzz-to-zero usr/bin/libinput usr/libexec/libinput/libinput-list-devices \
        usr/libexec/libinput/libinput-debug-events usr/libexec/libinput/libinput-record \
        usr/share/libinput usr/share/libwacom usr/lib/x86_64-linux-gnu "$ov/")
    # kelmo's rules, and its helper where the rule looks for it
    cp "$build/contrib/60-kelmo-input.rules" "$src/contrib/linux/61-kelmo-input-links.rules" "$ov/lib/udev/rules.d/"
    helper=$(sed -n 's/.*IMPORT{program}="\([^ ]*\) .*/\1/p' "$build/contrib/60-kelmo-input.rules")
    install -D -m 0755 "$src/contrib/linux/kelmo-usb-identity" "$ov$helper"
    # what the programs need from the host's libraries, at the same paths
    libpath=$ov/usr/lib/x86_64-linux-gnu:$ov/usr/lib/x86_64-linux-gnu/systemd
    find "$ov" -type f \( -perm -u+x -o -name '*.so*' \) | while read -r f; do
        [ "$(head -c 4 "$f" | tail -c 3)" = ELF ] || continue
        LD_LIBRARY_PATH=$libpath ldd "$f" 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// {print $3}'
    done | sort -u | while read -r lib; do
        case $lib in "$ov"/*) continue ;; esac
        [ -e "$ov$lib" ] || { mkdir -p "$ov$(dirname "$lib")"; cp -L "$lib" "$ov$lib"; }
    done
    desktop=$dir/desktop.cpio.gz
    (cd "$ov" && find . -print0 | cpio --null -o -H newc --owner 0:0 --quiet) | gzip -1 >"$desktop"
    cp "$top/tests/vm/udev_vm_check.sh" "$dir/udev_vm_check.sh"
fi

# ----------------------------------------------------------- initramfs
stamp "build initramfs (kernel $kver, features:${features:- none})"
EXTRA_BINS="$build/kelmo $dir/kelmo-vm-features $dir/vhidread ${desktop:+$dir/udev_vm_check.sh}" \
    GUEST_HOOK=$top/tests/vm/kelmo_vm_hook.sh \
    OUT=$dir KROOT=$dir/kernel KVER=$kver timeout 300 "$harness/build-initramfs.sh" >"$dir/initramfs.log" 2>&1 ||
    { tail -20 "$dir/initramfs.log"; exit 1; }
# the desktop stack as a second archive: the kernel unpacks both
[ -n "$desktop" ] && cat "$desktop" >>"$dir/initramfs.cpio.gz"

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
grep -E '@@RESULT|@@INJECT|\[host\] (injected|HMP|FAIL|TIMEOUT|qemu exited)|hook:' "$dir/console.log" | sed 's/^/  /' || true
harness_line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$dir/run.log" | tail -1 || true)
echo "${harness_line:-harness printed no result line (rc=$rc)}"

# ------------------------------------------------------------ host side
# The LED reports kelmo sent, as QEMU's usb-kbd saw them (pcap).
host_pass=0
host_fail=0
if [[ " $features " == *" kbd "* ]]; then
    if python3 - "$harness/run-vm-test.py" "$dir/kbd.pcap" <<'EOF'
import importlib.util, os, sys
found = importlib.util.spec_from_file_location("run_vm_test", sys.argv[1])
rvt = importlib.util.module_from_spec(found)
found.loader.exec_module(rvt)
sent = []
if os.path.exists(sys.argv[2]):
    for p in rvt.parse_usb_pcap(sys.argv[2]):
        s = p["setup"]
        # control OUT submissions: SET_REPORT (21 09) of an output report (type 2)
        if p["type"] == "S" and p["xfer"] == 2 and s is not None and s[:2] == b"\x21\x09" and s[3] == 2:
            sent.append(p["data"].hex())
want = ["01", "03", "07", "06", "04", "00"]
it = iter(sent)
ok = all(w in it for w in want)
print(f"[host] {'PASS' if ok else 'FAIL'} host-pcap-kbd-led SET_REPORT data {sent} contain {want} in order")
sys.exit(0 if ok else 1)
EOF
    then host_pass=$((host_pass + 1)); else host_fail=$((host_fail + 1)); fi
fi

guest_pass=$(echo "$harness_line" | awk '{print $1+0}')
guest_fail=$(echo "$harness_line" | awk '{print $3+0}')
stamp "guest $guest_pass passed, $guest_fail failed; host $host_pass passed, $host_fail failed (logs: $dir/console.log, $dir/run.log)"
[ "$rc" = 0 ] && [ -n "$harness_line" ] && [ "$guest_fail" = 0 ] && [ "$guest_pass" -gt 0 ] && [ "$host_fail" = 0 ]

#!/usr/bin/env bash
# The udev helper kelmo-usb-identity on a fake sysfs tree laid out as the
# kernel lays it out, with a stand-in for udevadm that names what it was
# asked: which interface a phys leads to, what is printed, and the phys
# values and interface states that get nothing.
#   scripts/check-usb-identity.sh [HELPER]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
helper=${1:-$top/contrib/linux/kelmo-usb-identity}
t=$(mktemp -d /tmp/kelmo-usb-identity-XXXXXX)
trap 'rm -rf "$t"' EXIT

sys=$t/sys
d=$sys/devices
mkdir -p "$sys/bus/usb/devices" "$d/pci0000:00/0000:00:03.0/usb1/1-1/1-1:1.0/ep_81" \
    "$d/pci0000:00/0000:00:03.0/usb1/1-2/1-2:1.0/ep_81" \
    "$d/platform/dummy_hcd.0/usb3/3-1/3-1.4/3-1.4:2.1/ep_83" "$d/bus/usb/drivers/usbfs" "$d/bus/usb/drivers/usbhid"
ln -s ../../../devices/pci0000:00/0000:00:03.0/usb1 "$sys/bus/usb/devices/usb1"
ln -s ../../../devices/platform/dummy_hcd.0/usb3 "$sys/bus/usb/devices/usb3"
for p in pci0000:00/0000:00:03.0/usb1/1-1 pci0000:00/0000:00:03.0/usb1/1-2 platform/dummy_hcd.0/usb3/3-1/3-1.4; do
    ln -s "../../../devices/$p" "$sys/bus/usb/devices/${p##*/}"
done
echo 1 >"$d/pci0000:00/0000:00:03.0/usb1/1-1/bConfigurationValue"
echo 1 >"$d/pci0000:00/0000:00:03.0/usb1/1-2/bConfigurationValue"
echo 2 >"$d/platform/dummy_hcd.0/usb3/3-1/3-1.4/bConfigurationValue"
ln -s "$d/bus/usb/drivers/usbfs" "$d/pci0000:00/0000:00:03.0/usb1/1-1/1-1:1.0/driver"
ln -s "$d/bus/usb/drivers/usbhid" "$d/pci0000:00/0000:00:03.0/usb1/1-2/1-2:1.0/driver"
# 3-1.4:2.1 has no driver at all, as just after kelmo detached the kernel's

cat >"$t/udevadm" <<'EOS'
#!/bin/sh
[ "$1" = test-builtin ] || exit 2
case $2 in
usb_id) printf 'ID_BUS=usb\nID_USB_DRIVER=usbfs\nID_USB_INTERFACE_NUM=00\nUSB_ID_OF=%s\n' "${3#*/usb/devices/}" ;;
path_id) printf 'ID_PATH=pci-x\nPATH_ID_OF=%s\n' "${3#*/usb/devices/}" ;;
*) exit 2 ;;
esac
EOS
chmod +x "$t/udevadm"

bad=0
run() { # want-status want-output phys...
    local status=$1 want=$2
    shift 2
    local got rc=0
    got=$(KELMO_SYSFS=$sys KELMO_UDEVADM=$t/udevadm sh "$helper" "$@") || rc=$?
    if [ "$rc" != "$status" ] || [ "$got" != "$want" ]; then
        echo "usb-identity: $* gave status $rc and"
        echo "$got" | sed 's/^/    /'
        echo "  wanted status $status and"
        echo "$want" | sed 's/^/    /'
        bad=1
    fi
}

run 0 "ID_BUS=usb
ID_USB_INTERFACE_NUM=00
USB_ID_OF=1-1/1-1:1.0/ep_81
ID_USB_DRIVER=usbhid
ID_PATH=pci-x
PATH_ID_OF=1-1/1-1:1.0" "usb-0000:00:03.0-1/input0"
run 0 "ID_BUS=usb
ID_USB_INTERFACE_NUM=00
USB_ID_OF=3-1.4/3-1.4:2.1/ep_83
ID_USB_DRIVER=usbhid
ID_PATH=pci-x
PATH_ID_OF=3-1.4/3-1.4:2.1" "usb-dummy_hcd.0-1.4/input1"
# the kernel's HID driver still serves it
run 1 "" "usb-0000:00:03.0-2/input0"
# no such controller, device or interface
run 1 "" "usb-0000:00:04.0-1/input0"
run 1 "" "usb-0000:00:03.0-3/input0"
run 1 "" "usb-0000:00:03.0-1/input1"
# not a phys of that form
for phys in "usb-1-1/input0" "usb-0000:00:03.0-1" "usb-0000:00:03.0-/input0" "usb-0000:00:03.0-1./input0" \
    "usb-0000:00:03.0-1..2/input0" "usb-0000:00:03.0-1/input" "usb-0000:00:03.0-1/input0a" \
    "usb-../../../devices/pci0000:00/0000:00:03.0-1/input0" "usb-..-1/input0" "isa0060/serio0/input0" ""; do
    run 1 "" "$phys"
done
run 1 "" "usb-0000:00:03.0-1/input0" "more"

[ $bad = 0 ] && echo "usb-identity: every case as expected"
exit $bad

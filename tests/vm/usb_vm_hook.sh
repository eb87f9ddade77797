#!/bin/sh
# GUEST_HOOK for the test VM of ../shared/vm: runs usb_vm_check (built as
# described at the top of usb_vm_check.cpp) against QEMU's usb-kbd.
usb_vm_check
rc=$?
echo "usb_vm_check exit $rc"
dmesg | grep -iE 'usbfs|authoriz|disconnect' | sed 's/^/  dmesg| /'
exit $rc

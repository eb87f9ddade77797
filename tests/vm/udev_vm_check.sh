# Sourced by kelmo_vm_hook.sh when the image holds the desktop stack
# (scripts/vm-test.sh): Debian's unmodified systemd-udevd with its rules and
# hwdb, systemd's seat rules, kelmo's udev files and libinput's tools.
# QEMU's keyboard, mouse and tablet are described first as the kernel's
# driver serves them, then as kelmo serves them: the input device's name,
# ids and phys, the udev properties of the input device and its nodes, the
# /dev/input/by-id and by-path links, libinput's listing and the events
# libinput makes of the same injected input. Each must be the kernel's.
# Uses the hook's check, result, wait_for, wait_exit, usb_dev, start_kelmo,
# driver_of and uinput_ev.

DT=/tmp/desktop
mkdir -p "$DT"

# The kernel's input device (sysfs directory) on an interface directory.
kernel_input() {
    for i in "$1"/*/input/input*; do
        [ -d "$i" ] && echo "$i" && return 0
    done
    return 1
}

# What the kernel and udev say of an input device and its nodes, one line
# each, without what names this one device (its sysfs path, node numbers,
# times, and the list of links, which follows sorted).
describe() { # sysfs input directory
    i=$(readlink -f "$1")
    echo "attr name=$(cat "$i/name")"
    echo "attr id=$(cat "$i/id/bustype"):$(cat "$i/id/vendor"):$(cat "$i/id/product"):$(cat "$i/id/version")"
    echo "attr phys=$(cat "$i/phys")"
    for n in "$i" "$i"/event* "$i"/mouse* "$i"/js*; do
        [ -e "$n" ] || continue
        k=${n##*/}
        k=${k%%[0-9]*}
        udevadm info --query=property --path="$n" |
            grep -vE '^(DEVPATH|DEVNAME|DEVLINKS|MINOR|MAJOR|USEC_INITIALIZED|SEQNUM)=' | sed "s|^|$k |"
        for l in $(udevadm info --query=symlink --path="$n"); do
            echo "$k link $l"
        done | sort
    done
}

# The lines of a description the kernel's and kelmo's devices must share:
# identity, ids, path, seat and classification, and the links.
IDENTITY_KEYS='(ID_BUS|ID_VENDOR|ID_VENDOR_ID|ID_VENDOR_ENC|ID_MODEL|ID_MODEL_ID|ID_MODEL_ENC|ID_REVISION|ID_SERIAL|ID_SERIAL_SHORT|ID_TYPE|ID_USB_[A-Z_]*|ID_PATH|ID_PATH_TAG|ID_FOR_SEAT|ID_SEAT|ID_INPUT[A-Z_]*|LIBINPUT_DEVICE_GROUP|NAME|PHYS|PRODUCT)'
identity_lines() { grep -E "^attr |^[a-z]+ $IDENTITY_KEYS=" "$1"; }
link_lines() { grep -E '^[a-z]+ link ' "$1"; }

# libinput's listing of the device named $1, without its node and its group
# number (both count devices, not describe them).
list_block() {
    libinput list-devices 2>/dev/null | awk -v n="$1" '
        /^Device:/ { sub(/^Device: */, ""); on = ($0 == n); if (on) print "Device: " $0; next }
        /^$/ { on = 0 }
        on && !/^Kernel:/ && !/^Group:/ { print }'
}

# At least $2 events (other than devices added or removed) in file $1.
count_ge() { [ "$(grep -vc DEVICE_ "$1")" -ge "$2" ]; }

# The events libinput makes of the host's input on node $1 (tag $2), at most
# 20 s until $3 events came: without node name and times, and pointer
# motion by its unaccelerated deltas (the accelerated ones depend on time).
libinput_events() { # node tag count out
    libinput debug-events --show-keycodes --device "$1" >"$4.raw" 2>&1 &
    lp=$!
    wait_for 100 grep -q DEVICE_ADDED "$4.raw"
    echo "@@INJECT $2"
    wait_for 200 count_ge "$4.raw" "$3"
    sleep 1.5
    kill "$lp" 2>/dev/null
    wait "$lp" 2>/dev/null
    # Blanks first (libinput separates its columns with tabs too), then the
    # node, the time and a motion's accelerated part, which depends on the
    # timing of the reports: only its unaccelerated delta is compared.
    sed -E 's/[[:space:]]+/ /g; s/^[- ]?event[0-9]+ +//; s/ *\+[0-9]+\.[0-9]+s//; s/POINTER_MOTION [^(]*\(/POINTER_MOTION (/' \
        "$4.raw" >"$4"
}

# Compares a part of the two descriptions; the differences go to the log.
same() { # check name, kernel file, kelmo file
    if cmp -s "$2" "$3"; then
        result "$1" 0 "$(wc -l <"$2") lines"
    else
        echo "hook: $1 differs (- kernel, + kelmo):"
        diff "$2" "$3" | sed 's/^/  | /'
        result "$1" 1 "see the lines above"
    fi
}

# One device: the kernel's description, then kelmo's, compared.
desktop_device() { # short name, product string, tag, events, kelmo options...
    short=$1
    dev=$(usb_dev "$2")
    tag=$3
    nev=$4
    shift 4
    check "desktop-$short-found" "sysfs ${dev:-none}" test -n "$dev"
    [ -n "$dev" ] || return
    iface=/sys/bus/usb/devices/$dev:1.0
    kin=$(kernel_input "$iface")
    check "desktop-$short-kernel-input" "${kin:-none}" test -n "$kin"
    [ -n "$kin" ] || return
    describe "$kin" >"$DT/$short.kernel"
    kname=$(cat "$kin/name")
    kuniq=$(cat "$kin/uniq")
    kev=/dev/input/$(basename "$(ls -d "$kin"/event* | head -1)")
    list_block "$kname" >"$DT/$short.list.kernel"
    libinput_events "$kev" "$tag-kernel" "$nev" "$DT/$short.events.kernel"

    start_kelmo "$dev" "$@"
    kp=$KPID
    wait_for 100 uinput_ev "$kname" >/dev/null
    uev=$(uinput_ev "$kname")
    check "desktop-$short-kelmo-node" "${uev:-none} named '$kname'" test -n "$uev"
    if [ -n "$uev" ]; then
        udevadm settle --timeout=30
        uin=/sys/class/input/${uev##*/}/device
        describe "$uin" >"$DT/$short.kelmo"
        list_block "$kname" >"$DT/$short.list.kelmo"
        libinput_events "$uev" "$tag-kelmo" "$nev" "$DT/$short.events.kelmo"
        identity_lines "$DT/$short.kernel" >"$DT/$short.id.kernel"
        identity_lines "$DT/$short.kelmo" >"$DT/$short.id.kelmo"
        same "desktop-$short-udev-identity" "$DT/$short.id.kernel" "$DT/$short.id.kelmo"
        link_lines "$DT/$short.kernel" >"$DT/$short.links.kernel"
        link_lines "$DT/$short.kelmo" >"$DT/$short.links.kelmo"
        check "desktop-$short-links-made" "$(wc -l <"$DT/$short.links.kernel") links" test -s "$DT/$short.links.kernel"
        same "desktop-$short-links" "$DT/$short.links.kernel" "$DT/$short.links.kelmo"
        check "desktop-$short-libinput-listed" "$(wc -l <"$DT/$short.list.kernel") lines" test -s "$DT/$short.list.kernel"
        same "desktop-$short-libinput-list" "$DT/$short.list.kernel" "$DT/$short.list.kelmo"
        check "desktop-$short-libinput-events-came" "$(grep -vc DEVICE_ "$DT/$short.events.kernel") events" \
            count_ge "$DT/$short.events.kernel" "$nev"
        same "desktop-$short-libinput-events" "$DT/$short.events.kernel" "$DT/$short.events.kelmo"
        sed "s/^/  kelmo-$short| /" "$DT/$short.id.kelmo" "$DT/$short.links.kelmo" "$DT/$short.list.kelmo" \
            "$DT/$short.events.kelmo"
        # uinput has no way to give a device a unique id: kelmo's stays empty.
        echo "hook: $short uniq: kernel '$kuniq', kelmo '$(cat "$uin/uniq")' (uinput cannot set it)"
        echo "hook: $short everything else udev says (- kernel, + kelmo):"
        diff "$DT/$short.kernel" "$DT/$short.kelmo" | grep '^[-+][a-z]' | sed 's/^/  | /'
    fi
    kill -TERM "$kp"
    wait_exit "$kp" 10
    # back to usbhid for what follows
    [ "$(driver_of "$iface")" = usbhid ] || echo "$dev:1.0" >/sys/bus/usb/drivers/usbhid/bind 2>/dev/null
    wait_for 50 kernel_input "$iface" >/dev/null
    udevadm settle --timeout=30
}

/lib/systemd/systemd-udevd --resolve-names=never >"$DT/udevd.log" 2>&1 &
udevd_pid=$!
if wait_for 100 test -S /run/udev/control; then
    udevadm trigger --action=add
    udevadm settle --timeout=60
    result desktop-udevd 0 "pid $udevd_pid"
    desktop_device kbd "QEMU USB Keyboard" Keyboard 8 -d -v -k -u
    desktop_device mouse "QEMU USB Mouse" Mouse 5 -d -v -m -u
    desktop_device tablet "QEMU USB Tablet" Tablet 3 -d -v -m -u
else
    result desktop-udevd 1 "no control socket"
fi
kill "$udevd_pid" 2>/dev/null
wait "$udevd_pid" 2>/dev/null
# (with --resolve-names=never every GROUP and OWNER takes no effect)
grep -v 'takes no effect' "$DT/udevd.log" | sed 's/^/  udevd| /' | tail -20

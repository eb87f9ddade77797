#!/bin/sh
# GUEST_HOOK of scripts/vm-test.sh (see docs/vm-testing.md): the kelmo daemon
# on QEMU's usb-mouse, usb-tablet and usb-kbd, through libusb-1.0, uinput and
# CUSE, in the test VM of ../shared/vm. The host injects input when a line "@@INJECT <tag>"
# appears (evtool prints it once the event node is open); every check prints
# "@@RESULT <name> PASS|FAIL"; the exit status is the number of failures.
#
# /bin/kelmo-vm-features (written by scripts/vm-test.sh) names the drivers
# that the kelmo binary in this image has besides the mouse: "kbd" (the
# keyboard on uinput), "vhid" (the virtual HID device on CUSE).
PATH=/bin:/sbin:/usr/bin:/usr/sbin
export PATH
fails=0
features=" $(kelmo-vm-features 2>/dev/null) "

# The daemon's default run prefix, as on a real system.
mkdir -p /var
[ -e /var/run ] || ln -s /run /var/run
RUN=/var/run

result() { # name status detail...
    name=$1
    st=$2
    shift 2
    if [ "$st" = 0 ]; then
        echo "@@RESULT $name PASS $*"
    else
        echo "@@RESULT $name FAIL $*"
        fails=$((fails + 1))
    fi
}

check() { # name detail command...: the command's status decides
    name=$1
    detail=$2
    shift 2
    "$@"
    result "$name" $? "$detail"
}

# Polls a command every 0.1 s, at most $1 tenths of a second.
wait_for() {
    n=$1
    shift
    while [ "$n" -gt 0 ]; do
        "$@" && return 0
        sleep 0.1
        n=$((n - 1))
    done
    "$@"
}

# Waits at most $2 seconds for process $1 to end and sets RC to its exit
# status; a process still there then is killed (RC 137).
wait_exit() {
    ( sleep "$2"; kill -KILL "$1" 2>/dev/null ) &
    wd=$!
    wait "$1"
    RC=$?
    kill "$wd" 2>/dev/null
}

# sysfs name (1-2) of the USB device whose product string contains $1
usb_dev() {
    for d in /sys/bus/usb/devices/*; do
        [ -f "$d/product" ] || continue
        case "$(cat "$d/product")" in
        *"$1"*) echo "${d##*/}"; return 0 ;;
        esac
    done
    return 1
}

# The values of one event type and code in an evtool capture, in order:
# "EVENT t=12 EV_REL(2) code=0 value=10" -> "10 ".
vals() { # file type code
    awk -v t="$2(" -v c="code=$3" \
        '$1 == "EVENT" && index($3, t) == 1 && $4 == c { sub("value=", "", $5); printf "%s ", $5 }' "$1"
}

# Every non-SYN event of a capture as "code:value", in order.
keyseq() { # file
    awk '$1 == "EVENT" && index($3, "EV_KEY(") == 1 { sub("code=", "", $4); sub("value=", "", $5); printf "%s:%s ", $4, $5 }' "$1"
}

nevents() { # file: events other than EV_SYN
    awk '$1 == "EVENT" && index($3, "EV_SYN(") != 1' "$1" | wc -l
}

nkeys() { # file: EV_KEY events
    awk '$1 == "EVENT" && index($3, "EV_KEY(") == 1' "$1" | wc -l
}

eq() { [ "$1" = "$2" ]; }

# kelmo prints "hid_set_report (N) bytes" before each output report it sends.
set_reports_at_least() { [ "$(grep -cF "hid_set_report (" "$LOG")" -ge "$1" ]; }

lines() { # pattern file: number of lines with the fixed string
    grep -cF "$1" "$2"
}

# Starts kelmo on the device named $1 (sysfs) with the options that follow,
# output in /tmp/kelmo-$1.log; sets UGEN, KPID, IFACE, LOG.
start_kelmo() {
    dev=$1
    shift
    UGEN=ugen$(cat "/sys/bus/usb/devices/$dev/busnum").$(cat "/sys/bus/usb/devices/$dev/devnum")
    IFACE=/sys/bus/usb/devices/$dev:1.0
    LOG=/tmp/kelmo-$dev.log
    echo "hook: kelmo $* /dev/$UGEN ($dev)"
    kelmo "$@" "/dev/$UGEN" >"$LOG" 2>&1 &
    KPID=$!
}

show_log() { # prefix
    sed "s/^/  $1| /" "$LOG"
}

driver_of() { # interface dir: bound driver's name, or nothing
    [ -e "$1/driver" ] && basename "$(readlink "$1/driver")"
}
driver_is() { # interface dir, driver name
    [ "$(driver_of "$1")" = "$2" ]
}

# The pid file and the run directory while kelmo serves the device.
check_traces_present() { # prefix
    wait_for 50 test -d "$RUN/kelmo.$UGEN"
    check "$1-pidfile" "$RUN/kelmo.$UGEN.pid holds $KPID" eq "$(cat "$RUN/kelmo.$UGEN.pid" 2>/dev/null)" "$KPID"
    check "$1-rundir" "$RUN/kelmo.$UGEN" test -d "$RUN/kelmo.$UGEN"
}

check_traces_gone() { # prefix
    check "$1-pidfile-removed" "$RUN/kelmo.$UGEN.pid" test ! -e "$RUN/kelmo.$UGEN.pid"
    check "$1-rundir-removed" "$RUN/kelmo.$UGEN" test ! -e "$RUN/kelmo.$UGEN"
}

# usbhid let go of the interface (no input device of the interface is
# left) and kelmo holds it through usbfs, the kernel side of libusb.
taken_from_usbhid() { # interface dir
    [ "$(driver_of "$1")" = usbfs ] && ! ls -d "$1"/*/input/input* >/dev/null 2>&1
}

# The event node of kelmo's uinput device named exactly $1 (the kernel's
# own input devices sit under their USB interface, uinput's under
# /sys/devices/virtual).
uinput_ev() { # name
    for e in /sys/devices/virtual/input/input*/event*; do
        [ -e "$e" ] || continue
        if [ "$(cat "${e%/*}/name")" = "$1" ]; then
            echo "/dev/input/${e##*/}"
            return 0
        fi
    done
    return 1
}

# "bus:vendor:product:version name|phys" of the input device of an event node
ev_identity() { # /dev/input/eventN
    d=/sys/class/input/${1##*/}/device
    echo "$(cat $d/id/bustype):$(cat $d/id/vendor):$(cat $d/id/product):$(cat $d/id/version) $(cat $d/name)|$(cat $d/phys)"
}

# The same of the kernel's input device on an interface directory, and its
# name: what kelmo's device must show.
kernel_identity() { # interface dir
    for e in "$1"/*/input/input*/event*; do
        [ -e "$e" ] && ev_identity "/dev/input/${e##*/}" && return 0
    done
    return 1
}
kernel_name() { # interface dir
    for i in "$1"/*/input/input*; do
        [ -f "$i/name" ] && cat "$i/name" && return 0
    done
    return 1
}

check_identity() { # check name, event node, identity wanted
    got=$(ev_identity "$2")
    check "$1" "$got (kernel's $3)" eq "$got" "$3"
}

# Debian's udevd and libinput's tools in the image: kelmo's devices as the
# desktop sees them, against the kernel's.
[ -f /bin/udev_vm_check.sh ] && . /bin/udev_vm_check.sh

# ---------------------------------------------------------------- mouse
mdev=$(usb_dev "QEMU USB Mouse")
check mouse-found "sysfs ${mdev:-none}" test -n "$mdev"
if [ -n "$mdev" ]; then
    MIFACE=/sys/bus/usb/devices/$mdev:1.0
    mname=$(kernel_name "$MIFACE")
    mid=$(kernel_identity "$MIFACE")
    start_kelmo "$mdev" -d -v -m -u
    mpid=$KPID
    wait_for 100 uinput_ev "$mname" >/dev/null
    mev=$(uinput_ev "$mname")
    check mouse-uinput-node "${mev:-none} named '$mname'" test -n "$mev"
    [ -n "$mev" ] && check_identity mouse-identity "$mev" "$mid"
    check_traces_present mouse
    check mouse-kernel-driver-detached "trace of $UGEN[0]" grep -qF "$UGEN[0]-> kernel driver detached!" "$LOG"
    check mouse-taken-from-usbhid "driver=$(driver_of "$MIFACE")" taken_from_usbhid "$MIFACE"

    if [ -n "$mev" ]; then
        # Host: rel x=10 y=-5, left down, left up, wheel up, HMP mouse_move 3 4.
        evtool read "$mev" 8 20000 Mouse-kelmo | tee /tmp/mouse.ev
        f=/tmp/mouse.ev
        check mouse-rel-x "REL_X: $(vals $f EV_REL 0)" eq "$(vals $f EV_REL 0)" "10 3 "
        check mouse-rel-y "REL_Y: $(vals $f EV_REL 1)" eq "$(vals $f EV_REL 1)" "-5 4 "
        check mouse-btn-left "BTN_LEFT: $(vals $f EV_KEY 272)" eq "$(vals $f EV_KEY 272)" "1 0 "
        check mouse-wheel-up "REL_WHEEL: $(vals $f EV_REL 8)" eq "$(vals $f EV_REL 8)" "1 "
        # as the kernel's hid-input: 120 a step beside each REL_WHEEL
        check mouse-wheel-hi-res "REL_WHEEL_HI_RES: $(vals $f EV_REL 11)" eq "$(vals $f EV_REL 11)" "120 "
        # each BTN_LEFT after an MSC_SCAN of its usage 0x90001, as the kernel's hid-input sends it
        check mouse-msc-scan "MSC_SCAN: $(vals $f EV_MSC 4)" eq "$(vals $f EV_MSC 4)" "589825 589825 "
        # nothing more than the eight and their two scan codes: no stray
        # buttons, tilt or repeated frames
        evtool read "$mev" 1 1500 >/tmp/mouse-extra.ev
        n=$(( $(nevents $f) + $(nevents /tmp/mouse-extra.ev) ))
        check mouse-no-extra-events "$n events" eq "$n" 10
    fi

    kill -TERM "$mpid"
    wait_exit "$mpid" 10
    check mouse-sigterm-exit-1 "exit status $RC" eq "$RC" 1
    # The interface kelmo detached is usbhid's again once kelmo has ended.
    wait_for 50 driver_is "$MIFACE" usbhid
    check mouse-given-back-to-usbhid "driver=$(driver_of "$MIFACE")" eq "$(driver_of "$MIFACE")" usbhid
    check mouse-given-back-logged "log of $UGEN[0]" grep -qF "$UGEN[0] interface given back to the kernel driver" "$LOG"
    check_traces_gone mouse
    show_log kelmo-mouse

    # An interface no kernel driver holds (nothing to give back, which
    # would end the transfers itself): on SIGTERM the input thread, waiting
    # in the kernel for the next report, is woken and ends before the
    # process does; its last trace is there.
    echo "$mdev:1.0" >/sys/bus/usb/drivers/usbhid/unbind
    start_kelmo "$mdev" -d -v -m
    mpid=$KPID
    wait_for 100 uinput_ev "$mname" >/dev/null
    check mouse-free-interface-served "uinput node $(uinput_ev "$mname")" test -n "$(uinput_ev "$mname")"
    kill -TERM "$mpid"
    wait_exit "$mpid" 10
    check mouse-free-interface-sigterm-exit-1 "exit status $RC" eq "$RC" 1
    check mouse-sigterm-input-thread-ended "trace of $UGEN[0]" grep -qF "$UGEN[0]-> HID parent exit" "$LOG"
    show_log kelmo-mouse-free
    echo "$mdev:1.0" >/sys/bus/usb/drivers/usbhid/bind
    wait_for 50 driver_is "$MIFACE" usbhid
fi

# ------------------------------------------- tablet: absolute pointer
# The kernel's driver makes the tablet an absolute pointer (ABS_X, ABS_Y
# 0..32767) and puts QEMU's abs x=16384 y=8192 at ABS_X 16384, ABS_Y 8192;
# kelmo's uinput pointer must do the same, not turn positions into motion.
adev=$(usb_dev "QEMU USB Tablet")
check tablet-found "sysfs ${adev:-none}" test -n "$adev"
if [ -n "$adev" ]; then
    AIFACE=/sys/bus/usb/devices/$adev:1.0
    kabs= krel=
    for c in "$AIFACE"/*/input/input*/capabilities/abs; do
        [ -f "$c" ] && kabs=$(cat "$c") && krel=$(cat "${c%/abs}/rel")
    done
    aname=$(kernel_name "$AIFACE")
    aid=$(kernel_identity "$AIFACE")
    start_kelmo "$adev" -d -v -m -u
    apid=$KPID
    wait_for 100 uinput_ev "$aname" >/dev/null
    aev=$(uinput_ev "$aname")
    check tablet-uinput-node "${aev:-none} named '$aname'" test -n "$aev"
    check tablet-taken-from-usbhid "driver=$(driver_of "$AIFACE")" taken_from_usbhid "$AIFACE"
    check tablet-trace-axes "absolute pointer" grep -qF "$UGEN[0]-> mouse absolute pointer: x(0..32767) y(0..32767)" "$LOG"
    if [ -n "$aev" ]; then
        check_identity tablet-identity "$aev" "$aid"
        cabs=$(cat "/sys/class/input/${aev##*/}/device/capabilities/abs")
        check tablet-abs-axes-as-kernel "kelmo $cabs, kernel ${kabs:-none}" eq "$cabs" "${kabs:-none}"
        crel=$(cat "/sys/class/input/${aev##*/}/device/capabilities/rel")
        # the kernel's: its wheels (with their hi-res events), no REL_X or REL_Y
        check tablet-rel-as-kernel "kelmo $crel, kernel ${krel:-none}" eq "$crel" "${krel:-none}"
        check tablet-no-rel-xy "rel $crel" test $(( 0x$crel & 3 )) = 0
        # Host: abs x=16384 y=8192, left down, left up.
        evtool read "$aev" 4 20000 Tablet-kelmo | tee /tmp/tablet.ev
        f=/tmp/tablet.ev
        check tablet-abs-x "ABS_X: $(vals $f EV_ABS 0)" eq "$(vals $f EV_ABS 0)" "16384 "
        check tablet-abs-y "ABS_Y: $(vals $f EV_ABS 1)" eq "$(vals $f EV_ABS 1)" "8192 "
        check tablet-btn-left "BTN_LEFT: $(vals $f EV_KEY 272)" eq "$(vals $f EV_KEY 272)" "1 0 "
        check tablet-msc-scan "MSC_SCAN: $(vals $f EV_MSC 4)" eq "$(vals $f EV_MSC 4)" "589825 589825 "
        # The pointer stays where it is: no motion, no repeated position.
        evtool read "$aev" 1 1500 >/tmp/tablet-extra.ev
        n=$(( $(nevents $f) + $(nevents /tmp/tablet-extra.ev) ))
        check tablet-no-extra-events "$n events, rel: $(vals $f EV_REL 0)$(vals $f EV_REL 1)" eq "$n" 6
    fi
    kill -TERM "$apid"
    wait_exit "$apid" 10
    check tablet-sigterm-exit-1 "exit status $RC" eq "$RC" 1
    show_log kelmo-tablet
    # kelmo gave the interface back to usbhid, for the next phase, which
    # detaches it again.
    wait_for 50 ls -d "$AIFACE"/*/input/input* >/dev/null 2>&1
    check tablet-given-back-to-usbhid "driver=$(driver_of "$AIFACE")" eq "$(driver_of "$AIFACE")" usbhid
fi

# ------------------------------------------------- tablet: virtual HID
# kelmo publishes the tablet's collection as a CUSE node; vhidread is its
# client (ioctls, poll, non-blocking read, the reports the host injects).
tdev=
case $features in
*" vhid "*)
    tdev=$(usb_dev "QEMU USB Tablet")
    check vhid-found "sysfs ${tdev:-none}" test -n "$tdev"
    ;;
*) echo "hook: no virtual HID driver in this kelmo, CUSE checks skipped" ;;
esac
if [ -n "$tdev" ]; then
    # the descriptor as usbhid saw it, for comparison with the node's
    want_rdesc=
    for h in /sys/bus/usb/devices/$tdev:1.0/*/report_descriptor; do
        [ -f "$h" ] && want_rdesc=$(od -An -tx1 -v "$h" | tr -s ' \n' '  ' | sed 's/^ //; s/ $//')
    done
    # the CUSE node, which Linux has as a choice beside UHID
    echo 'default = { vhid_cuse = "yes" }' >/tmp/kelmo-cuse.conf
    start_kelmo "$tdev" -d -v -h -u -c /tmp/kelmo-cuse.conf
    tpid=$KPID
    TIFACE=$IFACE
    wait_for 100 grep -qF "$UGEN[0]-> vhid device created: " "$LOG"
    vname=$(sed -n "s/^$UGEN\[0\]-> vhid device created: //p" "$LOG" | head -1)
    vnode=/dev/${vname:-none}
    wait_for 50 test -c "$vnode"
    check vhid-node "$vnode $(stat -c '%A %u:%g' "$vnode" 2>/dev/null)" \
        eq "$(stat -c '%a %u %g' "$vnode" 2>/dev/null)" "660 0 0"
    check_traces_present vhid
    check vhid-kernel-driver-detached "trace of $UGEN[0]" grep -qF "$UGEN[0]-> kernel driver detached!" "$LOG"
    check vhid-taken-from-usbhid "driver=$(driver_of "$TIFACE")" taken_from_usbhid "$TIFACE"

    if [ -c "$vnode" ]; then
        # Host: abs x=16384 y=8192, left down, left up.
        vhidread "$vnode" 3 20000 Tablet-vhid | tee /tmp/vhid.out
        f=/tmp/vhid.out
        check vhid-open-once "$(grep 'second-open' $f)" grep -q "^VHID second-open=-1 errno=EBUSY" $f
        check vhid-report-id "$(grep 'report-id' $f)" grep -q "^VHID report-id=0$" $f
        got_rdesc=$(sed -n 's/^VHID rdesc len=[0-9]*: //p' $f)
        check vhid-report-desc "$(grep -o 'rdesc len=[0-9]*' $f), sysfs had $(echo $want_rdesc | wc -w)" \
            eq "${got_rdesc:-none}" "${want_rdesc:-empty}"
        check vhid-poll-idle "$(grep 'poll-idle' $f)" grep -q "^VHID poll-idle=0$" $f
        check vhid-nonblock-eagain "$(grep 'nonblock-read' $f)" grep -q "^VHID nonblock-read=-1 errno=EAGAIN$" $f
        reps=$(sed -n 's/^REPORT t=[0-9]* len=[0-9]*: \(.. .. .. .. ..\).*/\1/p' $f | tr '\n' '/')
        check vhid-reports "$reps" eq "$reps" "00 00 40 00 20/01 00 40 00 20/00 00 40 00 20/"
    fi

    kill -TERM "$tpid"
    wait_exit "$tpid" 10
    check vhid-sigterm-exit-1 "exit status $RC" eq "$RC" 1
    check vhid-node-removed "$vnode" test ! -e "$vnode"
    check_traces_gone vhid
    show_log kelmo-vhid
fi

# ------------------------------------------------------------- keyboard
kdev=
case $features in
*" kbd "*)
    kdev=$(usb_dev "QEMU USB Keyboard")
    check kbd-found "sysfs ${kdev:-none}" test -n "$kdev"
    ;;
*) echo "hook: no keyboard driver in this kelmo, keyboard checks skipped" ;;
esac
if [ -n "$kdev" ]; then
    KIFACE=/sys/bus/usb/devices/$kdev:1.0
    kname=$(kernel_name "$KIFACE")
    kid=$(kernel_identity "$KIFACE")
    start_kelmo "$kdev" -d -v -k -u
    kpid=$KPID
    wait_for 100 uinput_ev "$kname" >/dev/null
    kev=$(uinput_ev "$kname")
    check kbd-uinput-node "${kev:-none} named '$kname'" test -n "$kev"
    # the kernel's name, ids, version and phys, so that hwdb, quirks and udev rules apply
    [ -n "$kev" ] && check_identity kbd-identity "$kev" "$kid"
    check_traces_present kbd
    check kbd-kernel-driver-detached "trace of $UGEN[0]" grep -qF "$UGEN[0]-> kernel driver detached!" "$LOG"
    check kbd-taken-from-usbhid "driver=$(driver_of "$KIFACE")" taken_from_usbhid "$KIFACE"
    check kbd-trace-node-name "kbd device name: $kev" grep -qF "$UGEN[0]-> kbd device name: $kev" "$LOG"

    if [ -n "$kev" ]; then
        # Host: a down, a up, shift+b down, b+shift up, HMP sendkey c.
        evtool read "$kev" 8 20000 Keyboard-kelmo | tee /tmp/kbd.ev
        f=/tmp/kbd.ev
        check kbd-key-a "KEY_A: $(vals $f EV_KEY 30)" eq "$(vals $f EV_KEY 30)" "1 0 "
        check kbd-key-shift "KEY_LEFTSHIFT: $(vals $f EV_KEY 42)" eq "$(vals $f EV_KEY 42)" "1 0 "
        check kbd-key-b "KEY_B: $(vals $f EV_KEY 48)" eq "$(vals $f EV_KEY 48)" "1 0 "
        check kbd-key-hmp-c "KEY_C: $(vals $f EV_KEY 46)" eq "$(vals $f EV_KEY 46)" "1 0 "
        seq=$(keyseq $f)
        # the modifier goes down before the key it modifies
        case $seq in
        *"42:1 "*"48:1 "*) st=0 ;;
        *) st=1 ;;
        esac
        result kbd-shift-before-b "$st" "$seq"
        # no repeats or stuck keys once everything was released (each key
        # event comes after its MSC_SCAN, as the kernel's keyboard sends it)
        evtool read "$kev" 1 1500 >/tmp/kbd-extra.ev
        n=$(( $(nkeys $f) + $(nkeys /tmp/kbd-extra.ev) ))
        check kbd-no-extra-events "$n key events" eq "$n" 8
        n=$(awk '$1 == "EVENT" && index($3, "EV_MSC(") == 1 && $4 == "code=4"' $f | wc -l)
        check kbd-msc-scan "$n MSC_SCAN events" eq "$n" 8

        # LED feedback: EV_LED written to kelmo's keyboard reaches the USB
        # keyboard as SET_REPORT (the host finds the bytes in kbd.pcap). One
        # change at a time, so that each becomes a report of its own.
        i=0
        ledok=0
        for step in "0 1 0x01" "1 1 0x03" "2 1 0x07" "0 0 0x06" "1 0 0x04" "2 0 0x00"; do
            set -- $step
            i=$((i + 1))
            evtool led "$kev" "$1" "$2"
            wait_for 50 set_reports_at_least "$i"
            last=$(grep -F "hid_set_report (" "$LOG" | tail -1)
            [ "$last" = "hid_set_report (1) $3" ] || { echo "hook: LED step $i wanted $3, got '$last'"; ledok=1; }
        done
        result kbd-led-set-report "$ledok" "$(grep -F "hid_set_report (" "$LOG" | sed 's/hid_set_report (1) //' | tr '\n' ' ')"
        n=$(lines "$UGEN[0]-> set_report: id(0)" "$LOG")
        check kbd-led-set-report-done "$n of 6 requests succeeded" eq "$n" 6
        echo "@@KELMO-LED-DONE"
    fi

    # Unplugged (deauthorized), the device is gone for kelmo: exit status 0.
    echo 0 >"/sys/bus/usb/devices/$kdev/authorized"
    wait_exit "$kpid" 10
    check kbd-unplug-exit-0 "exit status $RC" eq "$RC" 0
    check kbd-unplug-trace "device detached?" grep -qF "$UGEN[0]->  device detached?" "$LOG"
    check_traces_gone kbd
    show_log kelmo-kbd
fi

dmesg | grep -iE 'usbfs|usbhid|disconnect|input:' | sed 's/^/  dmesg| /'
echo "hook: $fails failed"
exit "$fails"

#!/bin/sh
# GUEST_HOOK of scripts/vm-farm.sh (see docs/vm-testing.md, "The device
# farm"): every device under /farm/dev becomes a USB device of the dummy
# host controller (a configfs gadget with one HID function per interface),
# served once by the kernel's usbhid and hid-input and once by kelmo, each
# path recorded with evtest. The host compares the two (farm_compare.py);
# this hook only prints what it saw:
#
#   @@FARM-DEV N NAME                      a device begins
#   @@FARM-PROPS N PATH NODE PROP...        the input properties of the node captured next (evtest's names)
#   @@FARM-CODES N PATH NODE TYPE:CODE...   the events the node captured next declares
#   @@FARM-CAP N PATH NODE IFACE LED        an evtest capture follows ("F| " lines)
#   @@FARM-WRITES N PATH                    farmtool replay's log follows
#   @@FARM-LED N PATH IFACE hex/hex/...     output reports after the EV_LED steps
#   @@FARM-SKIP N IFACE reason              an interface not replayed in kelmo's pass
#   @@FARM-UHID N devices=D hidraw=H        kelmo's HID devices of the kernel (UHID)
#                                           and the hidraw nodes among them
#   @@FARM-KELMO N rc=RC appcol_lines=K     kelmo's log follows
#   @@FARM-END N
#   @@FARM-LAT PATH INTERVAL_US LAT ...     latency and rate (farmtool lat)
#   @@FARM-STRACE ...                       kelmo's system calls over a burst
#   @@FARM-UHIDCHECK PATH WHAT ...          a feature report read through hidraw
#                                           and an output report written to it, on
#                                           the kernel's hidraw and on kelmo's UHID one
PATH=/bin:/sbin:/usr/bin:/usr/sbin
export PATH
mkdir -p /var /tmp/farm
[ -e /var/run ] || ln -s /run /var/run
T=/tmp/farm
CFG=/sys/kernel/config
G=$CFG/usb_gadget/farm

say() { echo "farm: $*"; }

# Sends signal $2 to process $1 and waits at most $3 tenths of a second for
# it to end; then kills it. RC is its exit status.
end_pid() {
    kill -"$2" "$1" 2>/dev/null
    n=$3
    while [ "$n" -gt 0 ] && kill -0 "$1" 2>/dev/null && [ "$(cut -d' ' -f3 /proc/$1/stat 2>/dev/null)" != Z ]; do
        sleep 0.1
        n=$((n - 1))
    done
    if kill -0 "$1" 2>/dev/null && [ "$(cut -d' ' -f3 /proc/$1/stat 2>/dev/null)" != Z ]; then
        say "pid $1 ($(cat /proc/$1/comm 2>/dev/null)) still there after SIG$2, killed"
        kill -KILL "$1" 2>/dev/null
    fi
    wait "$1" 2>/dev/null
    RC=$?
}

wait_for() { # tenths command...
    n=$1
    shift
    while [ "$n" -gt 0 ]; do
        "$@" && return 0
        sleep 0.1
        n=$((n - 1))
    done
    "$@"
}

for m in $(cat /farm/modules.order); do
    grep -q "^$(basename "$m" .ko | tr - _) " /proc/modules || insmod "/farm/modules/$m" || say "insmod $m failed"
done
mount -t configfs none $CFG 2>/dev/null
wait_for 50 test -d /sys/class/udc/dummy_udc.0 || { say "no dummy_udc.0"; echo "@@RESULT farm-gadget FAIL no UDC"; exit 1; }

# -------------------------------------------------------------- gadget
gadget_up() { # device dir
    . "$1/info"
    mkdir -p $G/strings/0x409 $G/configs/c.1
    echo "$VID" >$G/idVendor
    echo "$PID" >$G/idProduct
    echo 0x0200 >$G/bcdUSB
    echo "kelmo farm" >$G/strings/0x409/manufacturer
    echo "$NAME" | cut -c1-60 >$G/strings/0x409/product
    echo "farm$PID" >$G/strings/0x409/serialnumber
    i=0
    while [ $i -lt "$NIF" ]; do
        f=$G/functions/hid.usb$i
        mkdir $f
        echo 0 >$f/subclass
        echo 0 >$f/protocol
        cat "$1/replen$i" >$f/report_length
        # output reports come by SET_REPORT on ep0, which both paths send
        echo 1 >$f/no_out_endpoint
        cat "$1/rdesc$i.bin" >$f/report_desc
        ln -s $f $G/configs/c.1/
        i=$((i + 1))
    done
    echo dummy_udc.0 >$G/UDC
}

gadget_down() {
    echo "" >$G/UDC 2>/dev/null
    for l in $G/configs/c.1/hid.usb*; do [ -L "$l" ] && rm "$l"; done
    rmdir $G/configs/c.1 $G/functions/hid.usb* $G/strings/0x409 $G 2>/dev/null
}

hidg_of() { # interface number: /dev/hidgM
    echo "/dev/hidg$(cut -d: -f2 $G/functions/hid.usb$1/dev)"
}

usbdev() { # sysfs name of the gadget as the host sees it
    for d in /sys/bus/usb/devices/*; do
        [ -f "$d/idProduct" ] && [ "0x$(cat "$d/idProduct")" = "$PID" ] && [ "0x$(cat "$d/idVendor")" = "$VID" ] &&
            { echo "${d##*/}"; return 0; }
    done
    return 1
}

all_bound() { # every interface bound to usbhid
    i=0
    while [ $i -lt "$NIF" ]; do
        [ "$(basename "$(readlink /sys/bus/usb/devices/$UDEV:1.$i/driver 2>/dev/null)")" = usbhid ] || return 1
        i=$((i + 1))
    done
}

driver_of() { basename "$(readlink "/sys/bus/usb/devices/$UDEV:1.$1/driver" 2>/dev/null)" 2>/dev/null; }

# event nodes of the gadget's interfaces as "eventN:IFACE"
kernel_nodes() {
    for e in /sys/class/input/event*; do
        p=$(readlink -f "$e")
        case $p in
        */$UDEV:1.*) i=${p#*/$UDEV:1.}; echo "${e##*/}:${i%%/*}" ;;
        esac
    done
}

# kelmo's UHID devices: "D H", the devices and those with a hidraw node
uhid_devices() {
    d=0
    h=0
    for u in /sys/devices/virtual/misc/uhid/*:*; do
        [ -d "$u" ] || continue
        d=$((d + 1))
        ls "$u"/hidraw/hidraw* >/dev/null 2>&1 && h=$((h + 1))
    done
    echo "$d $h"
}

# event nodes of uinput and UHID devices (kelmo's)
virtual_nodes() {
    for e in /sys/class/input/event*; do
        case $(readlink -f "$e") in */devices/virtual/*) echo "${e##*/}:-" ;; esac
    done
}

stable() { # command: its output the same three times 0.2 s apart (at most 6 s)
    prev=$("$@")
    same=0
    n=30
    while [ $n -gt 0 ] && [ $same -lt 3 ]; do
        sleep 0.2
        cur=$("$@")
        if [ "$cur" = "$prev" ]; then same=$((same + 1)); else same=0; fi
        prev=$cur
        n=$((n - 1))
    done
    echo "$cur"
}

# evtest on each node; the captures are reduced to "E sec.usec type code value",
# "S sec.usec" (SYN_REPORT) and "D sec.usec" (SYN_DROPPED) lines.
start_rec() { # path nodes...
    path=$1
    shift
    RECPIDS=
    for ni in "$@"; do
        node=${ni%%:*}
        evtest /dev/input/$node >$T/$path-$node.raw 2>&1 &
        RECPIDS="$RECPIDS $!"
    done
    for ni in "$@"; do
        wait_for 50 grep -q "^Testing" $T/$path-${ni%%:*}.raw
    done
}

stop_rec() { # path nodes...
    path=$1
    shift
    sleep 0.5
    for p in $RECPIDS; do end_pid "$p" TERM 30; done
    for ni in "$@"; do
        node=${ni%%:*}
        f=$T/$path-$node.raw
        led=0
        grep -q "Event type 17 (EV_LED)" "$f" && led=1
        echo "@@FARM-PROPS $N $path $node $(sed -n 's/^ *Property type [0-9]* (\(.*\))$/\1/p' "$f" | tr '\n' ' ')"
        echo "@@FARM-CODES $N $path $node $(awk '/^Testing/ {exit} /^  Event type [0-9]+/ {t = $3}
            /^    Event code [0-9]+/ && t != "0" {printf "%s:%s ", t, $3}' "$f")"
        echo "@@FARM-CAP $N $path $node ${ni#*:} $led $(sed -n 's/^Input device name: //p' "$f" | tr ' ' '_')"
        awk '/^Event: time/ {
                t = $3; sub(",", "", t)
                if (index($0, "SYN_REPORT")) { print "F| S " t; next }
                if (index($0, "SYN_DROPPED")) { print "F| D " t; next }
                ty = $5; sub(",", "", ty); c = $8; sub(",", "", c); nm = $9; gsub(/[(),]/, "", nm)
                print "F| E " t " " ty " " c " " $NF " " nm
             }' "$f"
    done
}

# EV_LED written to a node, one change at a time, each SET_REPORT read back
# from the gadget.
leds() { # path nodes...: LED round trip on every node with EV_LED
    path=$1
    shift
    for ni in "$@"; do
        node=${ni%%:*}
        iface=${ni#*:}
        [ "$iface" = - ] && continue
        grep -q "Event type 17 (EV_LED)" $T/$path-$node.raw || continue
        hg=$(hidg_of "$iface")
        # from all off: the console's state (a Num Lock pressed in the
        # replay) must not decide the first step
        for l in 0 1 2; do evtool led /dev/input/$node $l 0 >/dev/null; done
        farmtool readout "$hg" 200 >/dev/null
        seq=
        for step in "0 1" "1 1" "2 1" "0 0" "1 0" "2 0"; do
            set -- $step
            evtool led /dev/input/$node "$1" "$2" >/dev/null
            r=$(farmtool readout "$hg" 400 1 | sed 's/^OUT //; s/ //g')
            seq="$seq${r:-none}/"
        done
        echo "@@FARM-LED $N $path $iface $seq"
    done
}

# kelmo's nodes as "eventN:IFACE": its trace names the keyboards' nodes, and
# the phys of a UHID device's node ends in its interface ("/input1")
kelmo_nodes() {
    for ni in $(stable virtual_nodes); do
        node=${ni%%:*}
        i=$(sed -n "s|^ugen[0-9.]*\[\([0-9]*\)\]-> kbd device name: /dev/input/$node\$|\1|p" "$LOG" | head -1)
        case $(readlink -f /sys/class/input/$node) in
        */misc/uhid/*)
            p=$(cat /sys/class/input/$node/device/phys 2>/dev/null)
            case $p in */input[0-9]*) i=${p##*/input} ;; esac
            ;;
        esac
        echo "$node:${i:--}"
    done
}

# ------------------------------------------------------------- devices
farm_device() { # dir
    D=$1
    N=${D##*/}
    gadget_up "$D"
    echo "@@FARM-DEV $N $NAME"
    wait_for 100 usbdev >/dev/null
    UDEV=$(usbdev)
    if [ -z "$UDEV" ]; then
        say "$NAME: the gadget did not enumerate"
        echo "@@FARM-END $N"
        gadget_down
        return
    fi
    wait_for 100 all_bound || say "$NAME: not every interface bound to usbhid"
    HIDGS=
    i=0
    while [ $i -lt "$NIF" ]; do HIDGS="$HIDGS $(hidg_of $i)"; i=$((i + 1)); done

    # kernel: hidraw held open keeps usbhid polling interfaces without an event node
    knodes=$(stable kernel_nodes)
    RAWPIDS=
    for h in /sys/bus/usb/devices/$UDEV:1.*/*/hidraw/hidraw*; do
        [ -e "$h" ] || continue
        cat /dev/${h##*/} >/dev/null &
        RAWPIDS="$RAWPIDS $!"
    done
    start_rec kernel $knodes
    echo "@@FARM-WRITES $N kernel"
    farmtool replay "$D/reports" - $HIDGS
    stop_rec kernel $knodes
    leds kernel $knodes
    for p in $RAWPIDS; do end_pid "$p" TERM 10; done

    # kelmo on the same gadget
    UGEN=ugen$(cat /sys/bus/usb/devices/$UDEV/busnum).$(cat /sys/bus/usb/devices/$UDEV/devnum)
    LOG=$T/kelmo-$N.log
    kelmo -d -v -u -k -m -o -h /dev/$UGEN >"$LOG" 2>&1 &
    KPID=$!
    wait_for 60 sh -c "grep -q 'HID interface task started' $LOG || ! kill -0 $KPID 2>/dev/null"
    vnodes=$(kelmo_nodes)
    set -- $(stable uhid_devices)
    echo "@@FARM-UHID $N devices=$1 hidraw=$2"
    skip=
    i=0
    while [ $i -lt "$NIF" ]; do
        if [ "$(driver_of $i)" != usbfs ]; then
            # nobody polls an interface kelmo left to usbhid: a write would block
            echo "@@FARM-SKIP $N $i left to the kernel's driver ($(driver_of $i)), not replayed in kelmo's pass"
            skip="$skip$i"
        fi
        i=$((i + 1))
    done
    start_rec kelmo $vnodes
    echo "@@FARM-WRITES $N kelmo"
    farmtool replay "$D/reports" "${skip:--}" $HIDGS
    stop_rec kelmo $vnodes
    leds kelmo $vnodes
    end_pid $KPID TERM 50
    echo "@@FARM-KELMO $N rc=$RC appcol_lines=$(grep -c "received data which doesn't belong to any appcol" "$LOG")"
    grep -v "received data which doesn't belong to any appcol" "$LOG" | head -80 | sed 's/^/K| /'
    echo "@@FARM-END $N"
    gadget_down
    wait_for 50 sh -c "! usbdev >/dev/null"
    rm -f $T/*.raw
}

# ------------------------------------------------------ latency and rate
# "TID NS" per thread of process $1: its time on a CPU so far
thread_cpu() {
    for t in /proc/$1/task/*; do
        echo "${t##*/}:$(cut -d' ' -f1 $t/schedstat 2>/dev/null)"
    done | tr '\n' ' '
}
# from two thread_cpu lists on one line: "thread_ns=D tid=T" of the thread
# that ran longest in between
busiest() {
    awk '{ for (i = 1; i <= NF; i++) { split($i, p, ":"); if (p[1] in t0) { d = p[2] - t0[p[1]]; if (d > best) { best = d; tid = p[1] } } else t0[p[1]] = p[2] } }
         END { printf "thread_ns=%d tid=%s", best, tid }'
}
farm_latency() {
    D=/farm/lat
    [ -d $D ] || return
    N=lat
    gadget_up $D
    wait_for 100 usbdev >/dev/null
    UDEV=$(usbdev)
    [ -n "$UDEV" ] || { say "latency gadget did not enumerate"; gadget_down; return; }
    wait_for 100 all_bound
    hg=$(hidg_of 0)
    a=$(sed -n 1p $D/lat-reports)
    b=$(sed -n 2p $D/lat-reports)
    node=$(stable kernel_nodes | head -1)
    node=${node%%:*}
    latn=$(cat $D/lat-count)
    for iv in $(cat $D/lat-intervals); do
        echo "@@FARM-LAT kernel $iv $(farmtool lat /dev/input/$node "$hg" $latn "$iv" "$a" "$b")"
    done
    UGEN=ugen$(cat /sys/bus/usb/devices/$UDEV/busnum).$(cat /sys/bus/usb/devices/$UDEV/devnum)
    kelmo -d -u -m /dev/$UGEN >$T/kelmo-lat.log 2>&1 &
    KPID=$!
    wait_for 60 sh -c "[ -n \"\$(ls /sys/devices/virtual/input/*/event* -d 2>/dev/null)\" ]"
    node=$(stable virtual_nodes | head -1)
    node=${node%%:*}
    if [ -n "$node" ]; then
        for iv in $(cat $D/lat-intervals); do
            echo "@@FARM-LAT kelmo $iv $(farmtool lat /dev/input/$node "$hg" $latn "$iv" "$a" "$b")"
        done
        # CPU time of each of kelmo's threads over one run at 1 ms
        # (schedstat: nanoseconds on a CPU); the input thread is the busiest
        for iv in 1000 0; do
            before=$(thread_cpu $KPID)
            l=$(farmtool lat /dev/input/$node "$hg" $latn $iv "$a" "$b")
            after=$(thread_cpu $KPID)
            echo "@@FARM-CPU reports=$latn interval=$iv $(echo "$before" "$after" | busiest) $l"
        done
        if command -v strace >/dev/null; then
            strace -f -c -o $T/strace.txt -p $KPID 2>$T/strace.err &
            spid=$!
            sleep 1
            l=$(farmtool lat /dev/input/$node "$hg" $latn 1000 "$a" "$b")
            end_pid $spid INT 50
            echo "@@FARM-STRACE reports=$latn $l"
            sed 's/^/T| /' $T/strace.txt $T/strace.err
        fi
    else
        say "kelmo made no pointer for the latency gadget"
        sed 's/^/K| /' $T/kelmo-lat.log
    fi
    end_pid $KPID TERM 50
    gadget_down
}

# ------------------------------------------- hidraw through kelmo's UHID
# The same requests through the kernel's own hidraw node of the gadget and
# through the hidraw node of kelmo's UHID device: HIDIOCGFEATURE of report 3
# (a GET_REPORT the gadget answers) and a write of output report 4 (a
# SET_REPORT the gadget reads back).
uhid_check() { # path hidraw
    echo "@@FARM-UHIDCHECK $1 feature $(farmtool feature "$2" 3 5)"
    farmtool drain "$hg" >/dev/null
    w=$(farmtool output "$2" 041122)
    echo "@@FARM-UHIDCHECK $1 output $w $(farmtool readout "$hg" 1000 1 | tr '\n' ' ')"
}

farm_uhid() {
    D=/farm/uhid
    [ -d $D ] || return
    gadget_up $D
    wait_for 100 usbdev >/dev/null
    UDEV=$(usbdev)
    [ -n "$UDEV" ] || { say "UHID gadget did not enumerate"; gadget_down; return; }
    wait_for 100 all_bound
    hg=$(hidg_of 0)
    h=$(ls -d /sys/bus/usb/devices/$UDEV:1.0/*/hidraw/hidraw* 2>/dev/null | head -1)
    uhid_check kernel "/dev/${h##*/}"
    UGEN=ugen$(cat /sys/bus/usb/devices/$UDEV/busnum).$(cat /sys/bus/usb/devices/$UDEV/devnum)
    kelmo -d -v -u -h /dev/$UGEN >$T/kelmo-uhid.log 2>&1 &
    KPID=$!
    wait_for 100 sh -c "ls -d /sys/devices/virtual/misc/uhid/*/hidraw/hidraw* >/dev/null 2>&1"
    h=$(ls -d /sys/devices/virtual/misc/uhid/*/hidraw/hidraw* 2>/dev/null | head -1)
    if [ -n "$h" ]; then
        uhid_check kelmo "/dev/${h##*/}"
    else
        echo "@@FARM-UHIDCHECK kelmo none no hidraw node of a UHID device"
    fi
    end_pid $KPID TERM 50
    echo "@@FARM-UHIDCHECK kelmo exit rc=$RC uhid_left=$(ls -d /sys/devices/virtual/misc/uhid/*:* 2>/dev/null | wc -l)"
    sed 's/^/K| /' $T/kelmo-uhid.log | head -40
    gadget_down
}

for d in /farm/dev/*; do
    [ -f "$d/info" ] && farm_device "$d"
done
farm_latency
farm_uhid
echo "@@FARM-DONE"
exit 0

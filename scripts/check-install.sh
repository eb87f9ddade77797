#!/usr/bin/env bash
# Installs a built tree into a temporary DESTDIR, stripped, and checks the
# list of files and the paths filled into them.
#   scripts/check-install.sh BUILD_DIR PREFIX SYSCONFDIR SBINDIR MANDIR UDEVDIR UNITDIR
set -euo pipefail
build=$1 prefix=$2 sysconfdir=$3 sbindir=$4 mandir=$5 udevdir=$6 unitdir=$7
case $udevdir in /*) ;; *) udevdir=$prefix/$udevdir ;; esac
case $unitdir in /*) ;; *) unitdir=$prefix/$unitdir ;; esac
dest=$(mktemp -d /tmp/kelmo-install-XXXXXX)
trap 'rm -rf "$dest"' EXIT

DESTDIR=$dest cmake --install "$build" --strip >/dev/null
got=$(cd "$dest" && find . -type f | sed 's|^\.||' | sort)
want=$(printf '%s\n' "$sbindir/kelmo" "$mandir/man8/kelmo.8" "$mandir/man5/kelmo.conf.5" \
    "$sysconfdir/kelmo.conf.sample" "$udevdir/90-kelmo.rules" "$udevdir/60-kelmo-input.rules" \
    "$udevdir/61-kelmo-input-links.rules" "${udevdir%/*}/kelmo-usb-identity" "$unitdir/kelmo@.service" | sort)
bad=0
if [ "$got" != "$want" ]; then
    echo "install: files differ from what is expected"
    diff <(echo "$want") <(echo "$got") || true
    bad=1
fi
unit=$dest$unitdir/kelmo@.service
if ! grep -qx "ExecStart=$sbindir/kelmo -d -u /dev/ugen%i" "$unit"; then
    echo "install: the unit does not start $sbindir/kelmo"
    bad=1
fi
if grep -q '@[A-Z_]*@' "$unit" "$dest$udevdir/90-kelmo.rules" "$dest$udevdir/60-kelmo-input.rules"; then
    echo "install: a path was left unfilled"
    bad=1
fi
helper=${udevdir%/*}/kelmo-usb-identity
if ! grep -qF "IMPORT{program}=\"$helper \$attr{phys}\"" "$dest$udevdir/60-kelmo-input.rules" || [ ! -x "$dest$helper" ]; then
    echo "install: the input-device rule does not run $helper"
    bad=1
fi
bin=$dest$sbindir/kelmo
if ! grep -qaF "$sysconfdir/kelmo.conf" "$bin"; then
    echo "install: kelmo does not read $sysconfdir/kelmo.conf"
    bad=1
fi
if readelf -S "$bin" | grep -q '\.symtab'; then
    echo "install: kelmo is not stripped"
    bad=1
fi
[ $bad = 0 ] && echo "install: $(echo "$got" | wc -l) files, paths filled in, kelmo stripped"
exit $bad

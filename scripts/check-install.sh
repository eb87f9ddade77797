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
if ! grep -qx "SuccessExitStatus=1" "$unit"; then
    echo "install: a stop by SIGTERM (status 1) would leave the unit failed"
    bad=1
fi
# The pages and the sample name the file the installed kelmo reads, and no other.
for doc in "$mandir/man8/kelmo.8" "$mandir/man5/kelmo.conf.5" "$sysconfdir/kelmo.conf.sample"; do
    if ! grep -qF "$sysconfdir/kelmo.conf" "$dest$doc" ||
        grep -o '/[a-z/]*etc/kelmo\.conf' "$dest$doc" | grep -vqx "$sysconfdir/kelmo.conf"; then
        echo "install: $doc does not name $sysconfdir/kelmo.conf alone"
        bad=1
    fi
done

# Another prefix at install time than at configure time is refused, before
# anything is installed.
other=$(mktemp -d /tmp/kelmo-install-XXXXXX)
trap 'rm -rf "$dest" "$other"' EXIT
if DESTDIR=$other cmake --install "$build" --prefix "$other/elsewhere" >"$other.log" 2>&1; then
    echo "install: --prefix $other/elsewhere on a tree configured for $prefix was not refused"
    bad=1
elif ! grep -q "configured for the prefix $prefix" "$other.log" || [ -n "$(find "$other" -type f)" ]; then
    echo "install: the refusal of another prefix did not say why, or installed something"
    cat "$other.log"
    bad=1
fi
rm -f "$other.log"

# A tree configured for /usr (configured only, not built) names /etc and /usr/sbin.
top=$(cd "$(dirname "$0")/.." && pwd)
usr=$other/usr-tree
if cmake -S "$top" -B "$usr" -DCMAKE_INSTALL_PREFIX=/usr -DKELMO_TESTS=OFF -DKELMO_BENCH=OFF >/dev/null 2>&1; then
    for doc in install/man/kelmo.8 install/man/kelmo.conf.5 install/kelmo.conf.sample contrib/kelmo@.service; do
        if ! grep -q '/etc/kelmo\.conf' "$usr/$doc" || grep -q '/usr/local/etc/kelmo\.conf' "$usr/$doc"; then
            echo "install: for the prefix /usr, $doc does not name /etc/kelmo.conf"
            bad=1
        fi
    done
    if ! grep -qx "ExecStart=/usr/sbin/kelmo -d -u /dev/ugen%i" "$usr/contrib/kelmo@.service"; then
        echo "install: for the prefix /usr, the unit does not start /usr/sbin/kelmo"
        bad=1
    fi
else
    echo "install: the tree cannot be configured for the prefix /usr"
    bad=1
fi
[ $bad = 0 ] && echo "install: $(echo "$got" | wc -l) files, paths filled in, kelmo stripped; another prefix refused; /usr names /etc"
exit $bad

#!/bin/sh
# GUEST_HOOK of scripts/vm-unit-test.sh: the unit test programs that need
# uinput, UHID and CUSE (cons_mouse_test, vkbd_test, cuse_test, vhid_test,
# uhid_test), each
# build of them that is in the image (NAME plain, NAME_tsan, NAME_asan),
# on a kernel that has both; and the plain cuse_test once more with a /dev
# that is not devtmpfs (as in containers), where the layer makes its nodes
# itself and must remove them when the program ends.
#
# Here /dev/uinput, /dev/uhid and /dev/cuse exist, so a skipped test means something
# is wrong: a program fails when it exits non-zero, skips a test, passes no
# test at all, prints a sanitizer report, or runs longer than its bound.
PATH=/bin:/sbin:/usr/bin:/usr/sbin
export PATH
limit=90 # seconds per program; the slowest takes about a tenth of that
rc=0
ls -l /dev/uinput /dev/uhid /dev/cuse
up() { cut -d' ' -f1 /proc/uptime; }
run() { # result-name command...
    name=$1
    shift
    echo "=== $name"
    t=$(up)
    timeout -s KILL "$limit" "$@" >"/tmp/$name.out" 2>&1
    r=$?
    t=$(awk -v a="$t" -v b="$(up)" 'BEGIN { printf "%.1fs", b - a }')
    cat "/tmp/$name.out"
    why= # the reasons for a FAIL, each after "; "
    [ $r = 0 ] || why="$why; rc=$r"
    [ $r = 137 ] && why="$why (killed, after ${limit}s?)"
    skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9][0-9]*\) tests\{0,1\},.*/\1/p' "/tmp/$name.out" | tail -1)
    [ -n "$skipped" ] && why="$why; $skipped skipped"
    passed=$(sed -n 's/^\[  PASSED  \] \([0-9][0-9]*\) tests\{0,1\}\..*/\1/p' "/tmp/$name.out" | tail -1)
    [ "${passed:-0}" -gt 0 ] || why="$why; no test passed"
    grep -q -E 'WARNING: ThreadSanitizer|ERROR: (Address|Leak)Sanitizer|runtime error' "/tmp/$name.out" &&
        why="$why; sanitizer report"
    if [ -z "$why" ]; then
        echo "@@RESULT $name PASS $passed tests, $t"
    else
        echo "@@RESULT $name FAIL ${why#; }, $t"
        rc=1
    fi
}
for suffix in "" _tsan _asan; do
    for b in cons_mouse_test vkbd_test cuse_test vhid_test uhid_test; do
        [ -x "/bin/$b$suffix" ] && run "$b$suffix" "/bin/$b$suffix" --gtest_color=no
    done
done
if [ -x /bin/cuse_test ]; then
    run cuse_test_no_devtmpfs unshare -m sh -c '
        mount --make-rprivate / 2>/dev/null
        mount -t tmpfs tmpfs /dev || exit 9
        mknod /dev/cuse c 10 203; mknod /dev/null c 1 3; mknod /dev/urandom c 1 9
        /bin/cuse_test --gtest_color=no --gtest_filter="CuseNode.*:CuseVhid.*" || exit $?
        echo "left in /dev: $(ls /dev | tr "\n" " ")"
        ! ls /dev | grep -q "^kt"'
fi
exit $rc

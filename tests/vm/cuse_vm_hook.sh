#!/bin/sh
# GUEST_HOOK of scripts/vm-cuse-test.sh: the CUSE layer and virtual HID
# tests on a kernel that has CUSE, as plain, ThreadSanitizer and
# AddressSanitizer builds, and once more with a /dev that is not devtmpfs
# (as in containers), where the layer makes its nodes itself and must remove
# them when the program ends. A run that skips a test counts as failed.
PATH=/bin:/sbin:/usr/bin:/usr/sbin
export PATH
rc=0
ls -l /dev/cuse
run() { # result-name command...
    name=$1
    shift
    echo "=== $name"
    "$@" >"/tmp/$name.out" 2>&1
    r=$?
    cat "/tmp/$name.out"
    if [ $r = 0 ] && ! grep -q '^\[  SKIPPED \]' "/tmp/$name.out" &&
        ! grep -q -E 'WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error' "/tmp/$name.out"; then
        echo "@@RESULT $name PASS"
    else
        echo "@@RESULT $name FAIL rc=$r"
        rc=1
    fi
}
for b in cuse_test vhid_test cuse_test_tsan vhid_test_tsan cuse_test_asan; do
    [ -x "/bin/$b" ] && run "$b" "/bin/$b" --gtest_color=no
done
run cuse_test_no_devtmpfs unshare -m sh -c '
    mount --make-rprivate / 2>/dev/null
    mount -t tmpfs tmpfs /dev || exit 9
    mknod /dev/cuse c 10 203; mknod /dev/null c 1 3; mknod /dev/urandom c 1 9
    /bin/cuse_test --gtest_color=no --gtest_filter="CuseNode.*:CuseVhid.*" || exit $?
    echo "left in /dev: $(ls /dev | tr "\n" " ")"
    ! ls /dev | grep -q "^kt"'
exit $rc

#!/usr/bin/env bash
# Compiles kelmo for FreeBSD (x86_64-unknown-freebsd14) against the
# headers-only FreeBSD tree of the shared reference directory: every source
# file with the tree's check.sh, then the library as CMake's FreeBSD branch
# builds it. Syntax and compile-time checks only: nothing is linked or run.
# Skips, with one line, where that tree is not there. KELMO_JOBS limits the
# parallel compilers (default: the number of processors).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
fbsd=${KELMO_SHARED:-$top/../shared}/freebsd
if [ ! -f "$fbsd/check.sh" ]; then
    echo "FreeBSD compile check skipped: no $fbsd/check.sh"
    exit 0
fi
inc=$fbsd/sysroot/usr/include
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A symbolic link of the tree that was copied as a plain file holding the
# link's target (such as stdint.h holding "sys/stdint.h") is linked again
# in a directory searched before the tree.
overlay=$work/overlay
mkdir -p "$overlay"
relinked=0
while IFS= read -r -d '' f; do
    [ "$(wc -c <"$f")" -le 128 ] || continue
    target=$(head -n 1 "$f")
    case "$target" in
    '' | /* | *' '* | *'#'*) continue ;;
    esac
    dir=$(dirname "$f")
    [ -f "$dir/$target" ] || continue
    rel=${f#"$inc"/}
    mkdir -p "$overlay/$(dirname "$rel")"
    ln -s "$(cd "$dir" && cd "$(dirname "$target")" && pwd)/$(basename "$target")" "$overlay/$rel"
    relinked=$((relinked + 1))
done < <(find "$inc" -type f -name '*.h' -print0)
[ "$relinked" -eq 0 ] || echo "FreeBSD headers: $relinked links stored as plain files, linked again for the check"

# The same definitions as the CMake build of the library.
EXTRA_FLAGS="-isystem $overlay -D_GNU_SOURCE ${EXTRA_FLAGS:-}" sh "$fbsd/check.sh" "$top"

# CMake's FreeBSD branch, with a FreeBSD clang over the same headers and
# empty stand-ins for the base system's libraries (found, never linked).
cxx=${CXX:-clang++-14}
libcxx=${LIBCXX_INCLUDE:-/usr/lib/llvm-14/include/c++/v1}
target=${FBSD_TARGET:-x86_64-unknown-freebsd14.1}
root=$work/root
mkdir -p "$root/usr/lib"
ln -s "$inc" "$root/usr/include"
for l in usb cuse; do : >"$root/usr/lib/lib$l.so"; done
cat >"$work/toolchain.cmake" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME FreeBSD)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSROOT $root)
set(CMAKE_C_COMPILER ${cxx/clang++/clang})
set(CMAKE_CXX_COMPILER $cxx)
set(CMAKE_C_COMPILER_TARGET $target)
set(CMAKE_CXX_COMPILER_TARGET $target)
set(CMAKE_CXX_FLAGS_INIT "-nostdinc++ -isystem $libcxx -isystem $overlay")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
TOOLCHAIN
if ! cmake -S "$top" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
        -DKELMO_TESTS=OFF -DKELMO_BENCH=OFF >"$work/cmake.log" 2>&1; then
    cat "$work/cmake.log"
    echo "FreeBSD configuration failed"
    exit 1
fi
if ! cmake --build "$work/build" -j"${KELMO_JOBS:-$(nproc)}" --target kelmo_lib >"$work/build.log" 2>&1 ||
        grep -q 'warning:' "$work/build.log"; then
    grep -E -A3 'error:|warning:' "$work/build.log" | head -40
    echo "FreeBSD library build failed"
    exit 1
fi
# The program would link the base system's libraries and none of Linux's.
link=$(grep -A3 '^build kelmo:' "$work/build/build.ninja" | grep 'LINK_LIBRARIES' || true)
for l in usb cuse; do
    case "$link" in
    *" -l$l "* | *" -l$l" | *"/lib$l.so"*) ;;
    *) echo "FreeBSD link line lacks lib$l: $link"; exit 1 ;;
    esac
done
case "$link" in
*fuse* | *bsd* | *uinput*) echo "FreeBSD link line has Linux libraries: $link"; exit 1 ;;
esac
echo "FreeBSD library built as CMake builds it; kelmo would link libusb and libcuse"

#!/usr/bin/env bash
# Compiles every source file for FreeBSD (x86_64-unknown-freebsd14) against
# the headers-only FreeBSD tree of the shared reference directory, with its
# check.sh: syntax and compile-time checks only, nothing is linked or run.
# Skips, with one line, where that tree is not there.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
fbsd=${KELMO_SHARED:-$top/../shared}/freebsd
if [ ! -x "$fbsd/check.sh" ] && [ ! -f "$fbsd/check.sh" ]; then
    echo "FreeBSD compile check skipped: no $fbsd/check.sh"
    exit 0
fi
inc=$fbsd/sysroot/usr/include

# A symbolic link of the tree that was copied as a plain file holding the
# link's target (such as stdint.h holding "sys/stdint.h") is linked again
# in a directory searched before the tree.
overlay=$(mktemp -d)
trap 'rm -rf "$overlay"' EXIT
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

#!/usr/bin/env bash
# Installs what building and testing kelmo needs on a Debian 12 machine.
# Only packages that are missing are named, so apt-get upgrades nothing else.
set -euo pipefail

want=(cmake g++ ninja-build pkg-config libusb-1.0-0-dev libfuse3-dev
      libgtest-dev libgmock-dev libbenchmark-dev mandoc)
[ "${KELMO_WITH_FUZZ:-0}" = 1 ] && want+=(clang libclang-rt-14-dev)
# The FreeBSD compile check (scripts/test.sh) runs where the FreeBSD headers
# of the shared reference directory are.
top=$(cd "$(dirname "$0")/.." && pwd)
[ -d "${KELMO_SHARED:-$top/../shared}/freebsd" ] && want+=(clang-14 libc++-14-dev libc++abi-14-dev)

missing=()
for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=
[ "$(id -u)" = 0 ] || SUDO=sudo
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"

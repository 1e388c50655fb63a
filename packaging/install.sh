#!/usr/bin/env bash
# Builds wrenmoored from this repository and installs it as the system service, the same way the
# application image's installer does. Run as root: sudo ./packaging/install.sh
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "run as root: sudo $0" >&2; exit 1; }

build=${WM_INSTALL_BUILD:-$top/build/install}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWM_BUILD_TESTS=OFF -DWM_BUILD_GUI=OFF
cmake --build "$build" --target wrenmoored

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$top/packaging/appimage-install.sh" "$top/packaging/wrenmoored.service" \
   "$top/packaging/wrenmoore.sysusers.conf" "$top/packaging/wrenmoore.tmpfiles.conf" "$stage/"
cp "$build/daemon/wrenmoored" "$stage/"
bash "$stage/appimage-install.sh" install "${SUDO_USER:-}"
echo "wrenmoored installed; log out and back in if you were just added to the wrenmoore group."

#!/usr/bin/env bash
# What the image carries runs where a user runs it: the runtime needs the C library alone, the
# daemon that the installer copies out needs only the C and C++ runtimes (and, in a sanitizer
# build, the sanitizers' own); desktops and software centres accept its desktop and AppStream
# files.
#   image_files_test.sh RUNTIME DAEMON APPDIR SANITIZE(ON|OFF)
set -uo pipefail
runtime=$1 daemon=$2 appdir=$3 sanitize=$4
source "$(dirname "$0")/../support/checks.sh"
# Every library the binary needs is one of the allowed names.
needs_only() {
  local binary=$1; shift
  local extra
  extra=$(needed "$binary" | grep -vxF -f <(printf '%s\n' "$@"))
  [ -z "$extra" ] || { echo "$binary also needs: $extra"; return 1; }
}

check "the runtime needs the C library alone" \
  needs_only "$runtime" libc.so.6 ld-linux-x86-64.so.2
daemon_allowed=(libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1)
[ "$sanitize" = ON ] && daemon_allowed+=(libasan.so.8 libubsan.so.1)
check "the daemon needs only the C and C++ runtimes" needs_only "$daemon" "${daemon_allowed[@]}"

desktop=$appdir/app.wrenmoore.Wrenmoore.desktop
metainfo=$appdir/usr/share/metainfo/app.wrenmoore.Wrenmoore.metainfo.xml
if command -v desktop-file-validate >/dev/null && command -v appstreamcli >/dev/null; then
  check "the desktop file validates" desktop-file-validate "$desktop"
  check "the AppStream file validates" appstreamcli validate --no-net "$metainfo"
  check "the AppStream file names the desktop file" \
    grep -qF '<launchable type="desktop-id">app.wrenmoore.Wrenmoore.desktop</launchable>' "$metainfo"
else
  echo "desktop-file-validate or appstreamcli missing (scripts/setup installs them): not validated"
fi

checks_done

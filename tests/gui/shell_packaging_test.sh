#!/usr/bin/env bash
# The installer scripts: they parse, and the image installer's version rule refuses downgrades
# only. Nothing is installed: the script is sourced for its functions.
set -uo pipefail
top=$1
passed=0 failed=0
check() {
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $name"; fi
}
check "install.sh parses" bash -n "$top/packaging/install.sh"
check "appimage-install.sh parses" bash -n "$top/packaging/appimage-install.sh"

set -- x
# shellcheck source=/dev/null
source "$top/packaging/appimage-install.sh"
set +euo pipefail
isnt() { ! "$@"; }
check "newer patch" newer_than 0.6.2 0.6.1
check "newer minor over a larger patch" newer_than 0.7.0 0.6.10
check "numeric, not textual" newer_than 0.10.0 0.9.9
check "release above its pre-release" newer_than 1.0.0 1.0.0-rc.1
check "pre-releases in order" newer_than 1.0.0-rc.2 1.0.0-rc.1
check "equal is not newer" isnt newer_than 0.6.1 0.6.1
check "older is not newer" isnt newer_than 0.6.0 0.6.1
check "pre-release below its release" isnt newer_than 1.0.0-rc.1 1.0.0
check "build metadata ignored" isnt newer_than 0.6.1+7 0.6.1

for f in wrenmoored.service wrenmoore.sysusers.conf wrenmoore.tmpfiles.conf; do
  check "$f present" test -s "$top/packaging/$f"
done
check "unit starts the local daemon" grep -qx 'ExecStart=/usr/local/bin/wrenmoored' "$top/packaging/wrenmoored.service"
check "socket group defined" grep -qx 'g wrenmoore -' "$top/packaging/wrenmoore.sysusers.conf"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

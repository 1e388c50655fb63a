#!/usr/bin/env bash
# The packaging scripts without installing anything: they parse, and the image installer's
# version rule (sourced for its functions) refuses downgrades only. The installers' real runs are
# the sandbox's install_scripts and install_appdir tests.
set -uo pipefail
top=$1
source "$(dirname "$0")/../support/checks.sh"
for script in install.sh upgrade.sh from-checkout.sh appimage-install.sh; do
  check "$script parses" bash -n "$top/packaging/$script"
done
check "AppRun parses" sh -n "$top/packaging/AppRun"

# shellcheck source=/dev/null
source "$top/packaging/appimage-install.sh"
isnt() { ! "$@"; }
check "newer patch" version_newer 0.6.2 0.6.1
check "newer minor over a larger patch" version_newer 0.7.0 0.6.10
check "numeric, not textual" version_newer 0.10.0 0.9.9
check "numbers of any length" version_newer 0.6.100000000000000000000 0.6.99999999999999999999
check "release above its pre-release" version_newer 1.0.0 1.0.0-rc.1
check "pre-releases in order" version_newer 1.0.0-rc.2 1.0.0-rc.1
check "numeric pre-release identifiers by value" version_newer 1.0.0-rc.10 1.0.0-rc.9
check "alphanumeric above numeric" version_newer 1.0.0-alpha.beta 1.0.0-alpha.1
check "more identifiers above fewer" version_newer 1.0.0-alpha.1 1.0.0-alpha
check "identifiers in ASCII order" version_newer 1.0.0-beta 1.0.0-Beta
check "equal is not newer" isnt version_newer 0.6.1 0.6.1
check "older is not newer" isnt version_newer 0.6.0 0.6.1
check "pre-release below its release" isnt version_newer 1.0.0-rc.1 1.0.0
check "build metadata ignored" isnt version_newer 0.6.1+7 0.6.1
check "not a version" isnt version_newer 1.2 0.6.1
check "leading zero" isnt version_newer 01.0.0 0.6.1
check "against a non-version" isnt version_newer 0.7.0 garbage

desktop=$top/packaging/app.wrenmoore.Wrenmoore.desktop
check "desktop file names the program" grep -qx 'Exec=wrenmoore-gui' "$desktop"
# Docks match a window to its launcher by the desktop file's name (the Wayland app id) and by
# StartupWMClass (the X class): both are the application's id.
check "desktop file names the window's X class" grep -qx 'StartupWMClass=app.wrenmoore.Wrenmoore' "$desktop"
check "unit starts the local daemon" grep -qx 'ExecStart=/usr/local/bin/wrenmoored' "$top/packaging/wrenmoored.service"
check "unit restarts it on failure" grep -qx 'Restart=on-failure' "$top/packaging/wrenmoored.service"
check "unit keeps colour out of the journal" grep -qx 'Environment=NO_COLOR=1' "$top/packaging/wrenmoored.service"

checks_done

#!/usr/bin/env bash
# Rebuilds both programs from this checkout and installs them over the earlier install: the
# service as install.sh does (restarted on the new daemon), and wrenmoore-gui in
# /usr/local/bin.
#
#   sudo packaging/upgrade.sh
#
# Exit status: the installer's (see appimage-install.sh), or 1 when the build fails.
set -euo pipefail
# shellcheck source=packaging/from-checkout.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/from-checkout.sh"

wm_require_root
wm_build_targets wrenmoored wrenmoore-gui
wm_install_service
install -D -m 0755 -o root -g root -- "$wm_build/gui/shell/wrenmoore-gui" /usr/local/bin/wrenmoore-gui.new
mv -f -- /usr/local/bin/wrenmoore-gui.new /usr/local/bin/wrenmoore-gui
echo "wrenmoored and wrenmoore-gui are upgraded; quit Wrenmoore and start it again."

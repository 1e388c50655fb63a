#!/usr/bin/env bash
# Builds wrenmoored from this checkout and installs it as the system service: the daemon in
# /usr/local/bin, its unit and its group and runtime-directory definitions, enabled and started.
# The user who ran sudo joins the group that may use the daemon's socket.
#
#   sudo packaging/install.sh
#
# Exit status: the installer's (see appimage-install.sh), or 1 when the build fails.
set -euo pipefail
# shellcheck source=packaging/from-checkout.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/from-checkout.sh"

wm_require_root
wm_build_targets wrenmoored
wm_install_service
echo "wrenmoored is installed and running."
echo "If you were just added to the group wrenmoore, log out and back in before starting the app."

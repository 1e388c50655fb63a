# Sourced by install.sh and upgrade.sh: building this checkout and installing the service from
# the build with the same installer that the application image carries.

wm_top=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd -P)
# The build directory of scripts/run, configured the same way; WRENMOORE_BUILD_DIR names
# another one, which is built as it is configured.
wm_build=${WRENMOORE_BUILD_DIR:-$wm_top/build/release}

wm_fail() {
  printf '%s: %s\n' "${0##*/}" "$1" >&2
  exit "${2:-1}"
}

wm_require_root() {
  (($(id -u) == 0)) || wm_fail "run as root: sudo $0"
}

# Runs a command as the owner of the checkout, so the build leaves no root-owned files in
# somebody's tree; as root when root owns it or there is no way to switch.
wm_as_checkout_owner() {
  local owner
  owner=$(stat -c %U -- "$wm_top")
  if [[ $owner != root && $owner != UNKNOWN ]] && command -v runuser >/dev/null; then
    runuser -u "$owner" -- "$@"
  else
    "$@"
  fi
}

# Builds the given targets.
wm_build_targets() {
  if [[ ! -f $wm_build/CMakeCache.txt ]]; then
    wm_as_checkout_owner cmake -S "$wm_top" -B "$wm_build" -G Ninja \
      -DCMAKE_BUILD_TYPE=Release -DWM_BUILD_TESTS=OFF
  fi
  wm_as_checkout_owner cmake --build "$wm_build" --target "$@"
}

# The login that is to reach the daemon's socket: whoever called sudo or pkexec.
wm_target_user() {
  if [[ -n ${SUDO_USER-} && $SUDO_USER != root ]]; then
    printf '%s\n' "$SUDO_USER"
  elif [[ -n ${PKEXEC_UID-} && $PKEXEC_UID != 0 ]]; then
    getent passwd "$PKEXEC_UID" | cut -d: -f1
  fi
}

# Installs (or updates) the service from the build: the five files in a directory of root's,
# then the image's installer over them. Exits with the installer's status when it fails.
wm_install_service() {
  local stage status=0
  stage=$(mktemp -d)
  cp -- "$wm_top/packaging/appimage-install.sh" "$wm_top/packaging/wrenmoored.service" \
    "$wm_top/packaging/wrenmoore.sysusers.conf" "$wm_top/packaging/wrenmoore.tmpfiles.conf" \
    "$wm_build/daemon/wrenmoored" "$stage/"
  bash "$stage/appimage-install.sh" install "$(wm_target_user)" || status=$?
  rm -rf -- "$stage"
  ((status == 0)) || exit "$status"
}

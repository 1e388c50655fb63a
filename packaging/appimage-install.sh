#!/usr/bin/env bash
# Installs, updates or removes the Wrenmoore system service. Run as root with the action
# ("install" or "uninstall") and the login that is to reach the daemon's socket; the daemon and
# the definition files lie next to this script.
#
# Exit status: 0 done; 96 the service's cleanup failed, so it was not removed; 98 a package
# install owns /usr/bin/wrenmoored; 99 the installed daemon is newer than this one; any other
# status with the reason on standard error.
set -euo pipefail

action=${1:-}
target_user=${2:-}
here=$(cd "$(dirname "$0")" && pwd)

daemon=/usr/local/bin/wrenmoored
unit=/etc/systemd/system/wrenmoored.service
sysusers=/usr/lib/sysusers.d/wrenmoore.conf
tmpfiles=/usr/lib/tmpfiles.d/wrenmoore.conf

die() { printf '%s\n' "$*" >&2; exit 1; }

# True when the system's package manager owns /usr/bin/wrenmoored.
package_owns_daemon() {
  [ -e /usr/bin/wrenmoored ] || return 1
  if command -v dpkg-query >/dev/null && dpkg-query -S /usr/bin/wrenmoored >/dev/null 2>&1; then return 0; fi
  if command -v rpm >/dev/null && rpm -qf /usr/bin/wrenmoored >/dev/null 2>&1; then return 0; fi
  if command -v pacman >/dev/null && pacman -Qo /usr/bin/wrenmoored >/dev/null 2>&1; then return 0; fi
  return 1
}

# "wrenmoored 1.2.3" -> "1.2.3"; empty when the program does not answer.
daemon_version() {
  "$1" --version 2>/dev/null | awk 'NR == 1 { print $2 }'
}

# True when version $1 is newer than $2 (major.minor.patch; a release ranks above its
# pre-releases).
newer_than() {
  local a=${1%%+*} b=${2%%+*}
  [ "$a" = "$b" ] && return 1
  local a_core=${a%%-*} b_core=${b%%-*}
  if [ "$a_core" = "$b_core" ]; then
    [ "$a" = "$a_core" ] && return 0   # $a is the release, $b a pre-release
    [ "$b" = "$b_core" ] && return 1
    [ "$(printf '%s\n%s\n' "$a" "$b" | sort -V | tail -1)" = "$a" ]
    return
  fi
  [ "$(printf '%s\n%s\n' "$a_core" "$b_core" | sort -V | tail -1)" = "$a_core" ]
}

have_systemd() { command -v systemctl >/dev/null && [ -d /run/systemd/system ]; }

install_service() {
  for f in wrenmoored wrenmoored.service wrenmoore.sysusers.conf wrenmoore.tmpfiles.conf; do
    [ -f "$here/$f" ] || die "missing $f next to the installer"
  done
  if package_owns_daemon; then
    printf 'a package install owns /usr/bin/wrenmoored\n' >&2
    exit 98
  fi
  if [ -x "$daemon" ]; then
    local installed bundled
    installed=$(daemon_version "$daemon")
    bundled=$(daemon_version "$here/wrenmoored")
    if [ -n "$installed" ] && [ -n "$bundled" ] && newer_than "$installed" "$bundled"; then
      printf 'installed wrenmoored %s is newer than the bundled %s\n' "$installed" "$bundled" >&2
      exit 99
    fi
  fi

  install -D -m 0644 "$here/wrenmoore.sysusers.conf" "$sysusers"
  if command -v systemd-sysusers >/dev/null; then
    systemd-sysusers "$sysusers"
  elif ! getent group wrenmoore >/dev/null; then
    groupadd --system wrenmoore
  fi
  install -D -m 0644 "$here/wrenmoore.tmpfiles.conf" "$tmpfiles"
  if command -v systemd-tmpfiles >/dev/null; then
    systemd-tmpfiles --create "$tmpfiles"
  fi
  if [ -n "$target_user" ] && id "$target_user" >/dev/null 2>&1; then
    usermod -a -G wrenmoore "$target_user"
  fi

  # Replace the executable with one rename, so a running daemon keeps its old file.
  install -D -m 0755 "$here/wrenmoored" "$daemon.new"
  mv -f "$daemon.new" "$daemon"
  install -D -m 0644 "$here/wrenmoored.service" "$unit"

  if have_systemd; then
    systemctl daemon-reload
    systemctl enable wrenmoored >/dev/null
    systemctl restart wrenmoored
  fi
}

uninstall_service() {
  if package_owns_daemon; then
    printf 'a package install owns /usr/bin/wrenmoored\n' >&2
    exit 98
  fi
  local was_active=no
  if have_systemd && systemctl is-active --quiet wrenmoored; then
    was_active=yes
    systemctl stop wrenmoored
  fi
  if [ -x "$daemon" ]; then
    if ! "$daemon" cleanup --force >&2; then
      # Leave the service as it was: the blocks it put in force stay managed.
      [ "$was_active" = yes ] && systemctl start wrenmoored || true
      exit 96
    fi
  fi
  if have_systemd; then
    systemctl disable wrenmoored >/dev/null 2>&1 || true
  fi
  rm -f "$unit" "$daemon" "$sysusers" "$tmpfiles"
  if have_systemd; then
    systemctl daemon-reload
  fi
}

# Sourced (by the tests), it only defines the functions above.
[ "${BASH_SOURCE[0]}" = "$0" ] || return 0

[ "$(id -u)" -eq 0 ] || die "appimage-install.sh must run as root"
case "$action" in
  install) install_service ;;
  uninstall) uninstall_service ;;
  *) die "usage: appimage-install.sh install|uninstall [user]" ;;
esac

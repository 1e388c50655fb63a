#!/usr/bin/env bash
# Installs, updates or removes the Wrenmoore system service. Runs as root:
#
#   appimage-install.sh install [USER]     the daemon, its unit and definitions; USER (when given
#                                          and not empty) joins the group that may use the socket
#   appimage-install.sh uninstall [USER]   the service's cleanup, then everything installed
#
# The daemon and the three definition files lie beside this script. The user's saved data
# (/var/lib/wrenmoore, /etc/wrenmoore) and the group stay when the service is removed, so a
# later install finds both again.
#
# Exit status: 0 done; 96 the service's cleanup failed, so it was not removed; 98 a package
# install owns /usr/bin/wrenmoored; 99 the installed daemon is newer than this one; 2 a usage
# error; 1 any other failure. The reason is always on standard error.

readonly daemon=/usr/local/bin/wrenmoored
readonly package_daemon=/usr/bin/wrenmoored
readonly unit_dir=/usr/local/lib/systemd/system
readonly unit=$unit_dir/wrenmoored.service
readonly sysusers_dir=/usr/local/lib/sysusers.d
readonly sysusers=$sysusers_dir/wrenmoore.conf
readonly tmpfiles_dir=/usr/local/lib/tmpfiles.d
readonly tmpfiles=$tmpfiles_dir/wrenmoore.conf
readonly group=wrenmoore
readonly runtime_dir=/run/wrenmoore
readonly payload=(wrenmoored wrenmoored.service wrenmoore.sysusers.conf wrenmoore.tmpfiles.conf)

fail() {
  printf 'appimage-install.sh: %s\n' "$1" >&2
  exit "${2:-1}"
}

# ---- Versions -------------------------------------------------------------------------------

readonly semver_re='^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-([0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*))?(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$'

# Compares two unsigned decimal numbers of any length: prints -1, 0 or 1.
compare_numbers() {
  local a=$1 b=$2
  if ((${#a} != ${#b})); then
    ((${#a} < ${#b})) && echo -1 || echo 1
  elif [[ $a == "$b" ]]; then
    echo 0
  else
    [[ $a < $b ]] && echo -1 || echo 1
  fi
}

# Compares two pre-release parts by semantic-versioning precedence: prints -1, 0 or 1.
compare_prereleases() {
  local -a a b
  IFS=. read -r -a a <<<"$1"
  IFS=. read -r -a b <<<"$2"
  local i x y c
  for ((i = 0; i < ${#a[@]} && i < ${#b[@]}; i++)); do
    x=${a[i]} y=${b[i]}
    if [[ $x =~ ^[0-9]+$ && $y =~ ^[0-9]+$ ]]; then
      c=$(compare_numbers "$x" "$y")
    elif [[ $x =~ ^[0-9]+$ ]]; then
      c=-1
    elif [[ $y =~ ^[0-9]+$ ]]; then
      c=1
    elif [[ $x == "$y" ]]; then
      c=0
    else
      local LC_ALL=C
      [[ $x < $y ]] && c=-1 || c=1
    fi
    [[ $c == 0 ]] || {
      echo "$c"
      return
    }
  done
  if ((${#a[@]} == ${#b[@]})); then echo 0; elif ((${#a[@]} < ${#b[@]})); then echo -1; else echo 1; fi
}

# True when version $1 takes precedence over version $2 (build metadata ignored). Two versions
# of which either is not a semantic version are never ordered.
version_newer() {
  [[ $1 =~ $semver_re ]] || return 1
  local -a a=("${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" "${BASH_REMATCH[3]}" "${BASH_REMATCH[5]}")
  [[ $2 =~ $semver_re ]] || return 1
  local -a b=("${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" "${BASH_REMATCH[3]}" "${BASH_REMATCH[5]}")
  local i c
  for i in 0 1 2; do
    c=$(compare_numbers "${a[i]}" "${b[i]}")
    [[ $c == 0 ]] || {
      [[ $c == 1 ]]
      return
    }
  done
  # A release ranks above its pre-releases.
  [[ -z ${a[3]} && -z ${b[3]} ]] && return 1
  [[ -z ${a[3]} ]] && return 0
  [[ -z ${b[3]} ]] && return 1
  [[ $(compare_prereleases "${a[3]}" "${b[3]}") == 1 ]]
}

# The version a daemon executable reports ("wrenmoored 0.6.1" gives 0.6.1); nothing when it
# does not answer in time or answers something else. It answers at once; the limit only stops a
# binary that hangs, and leaves room for a machine that is very busy.
daemon_version() {
  local out
  out=$(timeout 30 "$1" --version 2>/dev/null) || return 0
  [[ $out =~ ^wrenmoored\ ([^[:space:]]+) ]] && printf '%s\n' "${BASH_REMATCH[1]}"
  return 0
}

# ---- The two actions ------------------------------------------------------------------------

refuse_package_install() {
  if [[ -e $package_daemon ]]; then
    fail "a package install owns $package_daemon; use the package manager for it" 98
  fi
}

require_systemctl() {
  command -v systemctl >/dev/null || fail "systemctl not found: the service needs systemd"
}

# The programs the daemon runs to enforce a block, at the paths it runs them from, and the
# Debian package of each.
readonly enforcement_tools=(/usr/sbin/nft:nftables /usr/bin/chattr:e2fsprogs)

require_enforcement_tools() {
  local entry names=() packages=()
  local tool
  for entry in "${enforcement_tools[@]}"; do
    tool=${entry%%:*}
    [[ -x $tool ]] && continue
    names+=("${tool##*/}")
    packages+=("${entry#*:}")
  done
  ((${#names[@]} == 0)) && return 0
  local listed=${names[0]} them=it name
  for name in "${names[@]:1}"; do listed+=" and $name" them=them; done
  fail "the service needs $listed, which this system lacks; install $them with: sudo apt install ${packages[*]}"
}

install_service() {
  local here=$1 user=$2 name
  for name in "${payload[@]}"; do
    [[ -f $here/$name ]] || fail "$name is missing beside the installer"
  done
  refuse_package_install
  require_systemctl
  require_enforcement_tools
  local bundled installed
  bundled=$(daemon_version "$here/wrenmoored")
  [[ -n $bundled ]] || fail "the bundled wrenmoored does not run on this system"
  if [[ -e $daemon ]]; then
    installed=$(daemon_version "$daemon")
    if [[ -n $installed ]] && version_newer "$installed" "$bundled"; then
      fail "the installed wrenmoored $installed is newer than this one ($bundled); not downgrading" 99
    fi
  fi

  # The group and the runtime directory first: the daemon's socket needs both.
  install -D -m 0644 -o root -g root -- "$here/wrenmoore.sysusers.conf" "$sysusers"
  install -D -m 0644 -o root -g root -- "$here/wrenmoore.tmpfiles.conf" "$tmpfiles"
  if command -v systemd-sysusers >/dev/null; then
    systemd-sysusers "$sysusers"
  elif ! getent group "$group" >/dev/null; then
    groupadd --system "$group"
  fi
  if command -v systemd-tmpfiles >/dev/null; then
    systemd-tmpfiles --create "$tmpfiles"
  else
    install -d -m 0755 -o root -g root -- "$runtime_dir"
  fi
  if [[ -n $user ]]; then
    usermod -a -G "$group" -- "$user"
  fi

  # One rename replaces the executable, so a running daemon keeps the file it started from.
  install -D -m 0755 -o root -g root -- "$here/wrenmoored" "$daemon.new"
  mv -f -- "$daemon.new" "$daemon"
  install -D -m 0644 -o root -g root -- "$here/wrenmoored.service" "$unit"

  systemctl daemon-reload
  systemctl enable --quiet wrenmoored.service
  systemctl restart wrenmoored.service
}

uninstall_service() {
  refuse_package_install
  require_systemctl
  local was_active=0
  if systemctl is-active --quiet wrenmoored.service; then
    was_active=1
    systemctl stop wrenmoored.service
  fi
  # The daemon leaves its enforcement in place when it stops; its cleanup takes it away.
  if [[ -x $daemon ]] && ! "$daemon" cleanup --force; then
    printf 'appimage-install.sh: wrenmoored cleanup failed, so the service was left installed\n' >&2
    if ((was_active)); then systemctl start wrenmoored.service || true; fi
    exit 96
  fi
  if [[ -e $unit ]]; then
    systemctl disable --quiet wrenmoored.service
  fi
  rm -f -- "$unit" "$daemon" "$daemon.new" "$sysusers" "$tmpfiles"
  rm -rf -- "$runtime_dir"
  rmdir -- "$unit_dir" "$sysusers_dir" "$tmpfiles_dir" 2>/dev/null || true
  rmdir -- "${unit_dir%/system}" 2>/dev/null || true
  systemctl daemon-reload
  systemctl reset-failed wrenmoored.service 2>/dev/null || true
}

# Sourced (by the tests), the script only defines its functions.
[[ ${BASH_SOURCE[0]} == "$0" ]] || return 0

set -euo pipefail
umask 022
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

readonly usage="usage: appimage-install.sh install|uninstall [USER]"
(($# == 1 || $# == 2)) || fail "$usage" 2
action=$1
user=${2-}
case $action in
install | uninstall) ;;
*) fail "$usage" 2 ;;
esac
# The user's name reaches usermod only as a checked operand.
if [[ -n $user ]]; then
  [[ $user =~ ^[A-Za-z0-9_][A-Za-z0-9_.@-]*[$]?$ ]] || fail "not a user name"
  getent passwd -- "$user" >/dev/null || fail "no such user: $user"
fi
(($(id -u) == 0)) || fail "must run as root"

here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd -P)
case $action in
install) install_service "$here" "$user" ;;
uninstall) uninstall_service ;;
esac

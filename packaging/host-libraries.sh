#!/usr/bin/env bash
# Writes the list of the host's shared libraries that the program needs and the image does not
# carry, each with the Debian package that holds it on this (the build) machine, for AppRun's
# check before the program starts. Run by appdir.cmake.
#   host-libraries.sh PROGRAM OUT [TRAY_LIBRARY...]
#
# The list, one entry a line, fields separated by one space:
#   glibc VERSION                   the highest GLIBC_ symbol version the program needs
#   lib SONAME PACKAGE              a library the program needs (its NEEDED entries, and what
#                                   those need in turn, as this machine's loader resolves them)
#   any SONAME|SONAME... PACKAGE    libraries loaded at run time, of which one must be present
set -euo pipefail
if [ "$#" -lt 2 ]; then
  echo "usage: $0 PROGRAM OUT [TRAY_LIBRARY...]" >&2
  exit 2
fi
program=$1 out=$2
shift 2
tray=("$@")

fail() {
  echo "host-libraries.sh: $*" >&2
  exit 1
}

# The paths under which dpkg may know a file: usrmerge may have moved it between /lib and
# /usr/lib, and the loader may name it through a link.
candidates() {
  local path=$1 real
  real=$(readlink -f -- "$path")
  printf '%s\n' "$path" "$real" "${path#/usr}" "/usr${path}" "${real#/usr}" "/usr${real}"
}

command -v readelf >/dev/null || fail "readelf is missing (binutils)"
command -v objdump >/dev/null || fail "objdump is missing (binutils)"
command -v dpkg >/dev/null || fail "dpkg is missing: the list names Debian packages"
loader=/lib64/ld-linux-x86-64.so.2
[ -x "$loader" ] || fail "$loader is missing"

tmp=$(mktemp "${out}.XXXXXX")
trap 'rm -f "$tmp"' EXIT

floor=$(objdump -T -- "$program" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/^GLIBC_//' |
  sort -t. -k1,1n -k2,2n -k3,3n -u | tail -n 1)
[ -n "$floor" ] || fail "$program needs no GLIBC_ symbol version"
echo "glibc $floor" >>"$tmp"

# The direct NEEDED entries must all resolve here; the loader's trace also names everything
# they need in turn.
direct=$(readelf -d -- "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
trace=$("$loader" --list "$program") || fail "the loader cannot resolve $program's libraries"
declare -A resolved
while read -r soname arrow path _; do
  [ "$arrow" = "=>" ] || continue
  [ "$path" != "not" ] || fail "$soname, which $program needs, is not installed here"
  resolved[$soname]=$path
done <<<"$trace"

# The tray libraries the program loads itself, where this machine has them.
declare -A tray_path
cache=$(/sbin/ldconfig -p)
for soname in "${tray[@]}"; do
  path=$(sed -n "s|^[[:space:]]*$soname (libc6,x86-64) => ||p" <<<"$cache" | head -n 1)
  [ -z "$path" ] || tray_path[$soname]=$path
done

# One question to dpkg for every path at once: it reads its database once.
declare -A owner
mapfile -t asked < <(for path in "${resolved[@]}" "${tray_path[@]}"; do candidates "$path"; done |
  sort -u)
while IFS= read -r line; do
  # "package[:arch][, package...]: /path"; one package per file here.
  package=${line%%: /*} path=/${line#*: /}
  package=${package%%,*}
  owner[$path]=${package%%:*}
done < <(dpkg -S -- "${asked[@]}" 2>/dev/null || true)

package_of() {
  local candidate
  while read -r candidate; do
    [ -n "${owner[$candidate]:-}" ] && { printf '%s\n' "${owner[$candidate]}"; return 0; }
  done < <(candidates "$1")
  return 1
}

# In the loader's order, which puts the program's own needs first.
while read -r soname arrow path _; do
  [ "$arrow" = "=>" ] || continue
  package=$(package_of "$path") || fail "no package holds $path ($soname)"
  echo "lib $soname $package" >>"$tmp"
done <<<"$trace"
for soname in $direct; do
  grep -q "^lib $soname " "$tmp" || fail "the loader's trace does not name $soname"
done

if [ "${#tray[@]}" -gt 0 ]; then
  package=''
  for soname in "${tray[@]}"; do
    [ -n "${tray_path[$soname]:-}" ] || continue
    package=$(package_of "${tray_path[$soname]}") && break
  done
  [ -n "$package" ] || fail "none of ${tray[*]} is installed here (scripts/setup installs one)"
  (IFS='|'; echo "any ${tray[*]} $package") >>"$tmp"
fi

chmod 0644 "$tmp"
mv -f -- "$tmp" "$out"
trap - EXIT

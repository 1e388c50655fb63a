#!/usr/bin/env bash
# The oldest C library each shipped binary runs with, read from its symbol versions: the image's
# runtime needs none at all (static, no interpreter), so it starts on any x86-64 Linux and can
# say what is missing; the program and the daemon need at most GLIBC_2.34, what a build on
# Debian 12 cannot go below.
#   glibc_floor_test.sh RUNTIME PROGRAM DAEMON
set -uo pipefail
runtime=$1 program=$2 daemon=$3
floor=2.34
source "$(dirname "$0")/../support/checks.sh"
static_without_interpreter() {
  if readelf -lW "$1" | grep -q 'INTERP'; then echo "$1 has an interpreter"; return 1; fi
  local versions
  versions=$(glibc_versions "$1")
  [ -z "$versions" ] || { echo "$1 needs GLIBC_ $versions"; return 1; }
}
at_most() {
  local binary=$1 newest
  newest=$(glibc_versions "$binary" | tail -n 1)
  [ -n "$newest" ] || { echo "$binary: no GLIBC_ version found"; return 1; }
  echo "$(basename "$binary") needs GLIBC_$newest"
  [ "$(printf '%s\n' "$newest" "$floor" | sort -V | tail -n 1)" = "$floor" ] ||
    { echo "$binary needs GLIBC_$newest, above $floor:"; objdump -T "$binary" |
      grep -E "GLIBC_$newest\b"; return 1; }
}

check "the runtime is static, without an interpreter" static_without_interpreter "$runtime"
check "the program needs at most GLIBC_$floor" at_most "$program"
check "the daemon needs at most GLIBC_$floor" at_most "$daemon"
checks_done

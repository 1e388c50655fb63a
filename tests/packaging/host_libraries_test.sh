#!/usr/bin/env bash
# The image's list of the host's libraries is made from the program itself: every NEEDED entry
# of the built program is in it with a package, its C library floor is the program's highest
# GLIBC_ symbol version, and its run-time group holds the tray names the program tries. AppRun's
# check, run on a program of the test's own over a fake library path, names each missing
# library's package in one message and never leaves the start to the loader's refusal; a C
# library older than the floor says the system is too old.
#   host_libraries_test.sh SOURCE_DIR APPDIR PROGRAM
set -uo pipefail
top=$1 appdir=$2 program=$3
list=$appdir/usr/lib/wrenmoore-gui/host-libraries
source "$(dirname "$0")/../support/checks.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

every_needed_entry_is_listed() {
  local soname ok=0
  for soname in $(needed "$program"); do
    awk -v s="$soname" '$1 == "lib" && $2 == s && $3 ~ /^[a-z0-9][a-z0-9.+-]+$/ { found = 1 } END { exit !found }' "$list" ||
      { echo "not listed: $soname"; ok=1; }
  done
  return $ok
}

the_floor_is_the_programs() {
  local highest
  highest=$(glibc_versions "$program" | tail -n 1)
  [ "$(sed -n 's/^glibc //p' "$list")" = "$highest" ] || { echo "floor: $(grep ^glibc "$list"), program: $highest"; return 1; }
}

the_tray_group_is_the_programs() {
  local names
  names=$(grep -o '"lib[a-z-]*appindicator3\.so[.0-9]*"' "$top/gui/shell/host_tray.cpp" | tr -d '"' | paste -sd'|')
  awk -v s="$names" '$1 == "any" && $2 == s && $3 != "" { found = 1 } END { exit !found }' "$list" ||
    { echo "tray: $(grep ^any "$list") vs $names"; return 1; }
}

check "every NEEDED entry of the program is listed with its package" every_needed_entry_is_listed
check "the C library floor is the program's" the_floor_is_the_programs
check "the run-time group is the tray libraries the program tries" the_tray_group_is_the_programs

# A tree of the test's own: the image's AppRun, a program that needs libwm-absent.so.1, and a
# list that names its package and a run-time group of two names.
fake=$work/AppDir
mkdir -p "$fake/usr/bin" "$fake/usr/lib/wrenmoore-gui" "$work/libs" "$work/empty"
cp "$top/packaging/AppRun" "$fake/AppRun"
echo 'int wm_absent(void) { return 0; }' >"$work/absent.c"
printf 'int wm_absent(void);\n#include <stdio.h>\nint main(void) { puts("started"); return wm_absent(); }\n' >"$work/main.c"
cc -shared -fPIC -Wl,-soname,libwm-absent.so.1 -o "$work/libs/libwm-absent.so.1" "$work/absent.c" &&
  cc -o "$fake/usr/bin/wrenmoore-gui" "$work/main.c" "$work/libs/libwm-absent.so.1" ||
  { echo "FAILED: cannot build the test's program"; exit 1; }
cp "$work/libs/libwm-absent.so.1" "$work/libs/libwm-tray-b.so.1"
write_list() {
  printf 'glibc %s\nlib libwm-absent.so.1 wm-absent-package\nlib libc.so.6 libc6\nany libwm-tray-a.so.1|libwm-tray-b.so.1 wm-tray-package\n' \
    "$1" >"$fake/usr/lib/wrenmoore-gui/host-libraries"
}

missing_ones_are_named_with_their_packages() {
  write_list 2.2.5
  local out status
  out=$(LD_LIBRARY_PATH=$work/empty "$fake/AppRun" 2>&1)
  status=$?
  [ "$status" = 127 ] || { echo "status $status: $out"; return 1; }
  case $out in *"error while loading"*|*started*) echo "$out"; return 1 ;; esac
  [ "$out" = "Wrenmoore cannot start: this system lacks libraries it uses: libwm-absent.so.1, libwm-tray-a.so.1.
To install them on Debian or Ubuntu:
  sudo apt install wm-absent-package wm-tray-package
then start Wrenmoore again." ] || { echo "$out"; return 1; }
}

present_ones_start_the_program() {
  write_list 2.2.5
  local out
  out=$(LD_LIBRARY_PATH=$work/libs "$fake/AppRun" 2>&1) && [ "$out" = started ] || { echo "$out"; return 1; }
}

a_system_too_old_says_so() {
  write_list 99.1
  local out status
  out=$(LD_LIBRARY_PATH=$work/libs "$fake/AppRun" 2>&1)
  status=$?
  [ "$status" = 127 ] || { echo "status $status: $out"; return 1; }
  case $out in
    "Wrenmoore cannot run on this system: it is too old for it."*"C library 99.1 or later"*"Debian 12, Ubuntu 22.04"*) ;;
    *) echo "$out"; return 1 ;;
  esac
}

check "missing libraries are named with their packages in one message" missing_ones_are_named_with_their_packages
check "with every library present the program starts" present_ones_start_the_program
check "a C library older than the floor says the system is too old" a_system_too_old_says_so

checks_done

#!/usr/bin/env bash
# The window's test hook ships in no release. The release build's options (read from
# scripts/run, so the check follows them) configure no hook source and no hook definition; and
# this build's own program carries the hook's variable name exactly when it was built with the
# hook, so the option alone decides what the binary holds.
#   release_hook_test.sh SOURCE_DIR PROGRAM HOOK_BUILT(0|1)
set -euo pipefail
top=$1 program=$2 built=$3

mapfile -t flags < <(grep -o -- '-D[A-Za-z_]*=[^ ]*' "$top/scripts/run")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S "$top" -B "$work" -G Ninja "${flags[@]}" >/dev/null
commands=$work/compile_commands.json
grep -q 'gui/shell/shell\.cpp' "$commands" || { echo "no desktop application in the release build"; exit 1; }
if grep -q 'test_hook\|WM_GUI_TEST_HOOK' "$commands"; then
  grep -o -- '-DWM_GUI_TEST_HOOK\|[^ "]*test_hook\.cpp' "$commands" | sort -u
  echo "the release build (${flags[*]}) compiles the test hook"
  exit 1
fi

if grep -qa WRENMOORE_GUI_TEST_HOOK "$program"; then holds=1; else holds=0; fi
if [ "$holds" != "$built" ]; then
  echo "$program: holds the test hook: $holds, built with it: $built"
  exit 1
fi
echo "release options ${flags[*]}: no test hook; this build's program holds it: $holds"

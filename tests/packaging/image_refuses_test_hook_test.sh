#!/usr/bin/env bash
# The target appimage never packs a tree built with the window's test hook: in a tree configured
# with -DWM_GUI_TEST_HOOK=ON it fails at once, saying why, before anything is built.
#   image_refuses_test_hook_test.sh SOURCE_DIR
set -uo pipefail
top=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S "$top" -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWM_GUI_TEST_HOOK=ON >/dev/null ||
  { echo "FAILED: configure"; exit 1; }
out=$(cmake --build "$work" --target appimage 2>&1)
status=$?
if [ "$status" -eq 0 ] || ! grep -q "configured with -DWM_GUI_TEST_HOOK=ON, and an image is never packed" <<<"$out"; then
  echo "FAILED: the target appimage in a tree with the test hook (status $status):"
  echo "$out"
  exit 1
fi
if [ -n "$(find "$work" -name '*.AppImage' -o -name wrenmoore-gui -type f)" ]; then
  echo "FAILED: something was built before the refusal"
  exit 1
fi
echo "the target appimage refuses a tree with the test hook"

#!/usr/bin/env bash
# The desktop application end to end: a virtual X server, a private session bus with stand-in
# notification and StatusNotifier services, and the real wrenmoore-gui.
#   shell_e2e.sh <wrenmoore-gui> <bus_standins> <xwin> <notify_probe>
set -euo pipefail

gui=$1 standins=$2 xwin=$3 notify_probe=$4
for tool in Xvfb dbus-run-session busctl gdbus python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done

work=$(mktemp -d /tmp/wm-shell-e2e.XXXXXX)
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A display number nobody uses.
display=
for n in $(seq 90 140); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=$n; break; fi
done
[ -n "$display" ] || { echo "skipped: no free display number"; exit 77; }
Xvfb ":$display" -nolisten tcp -screen 0 1280x900x24 >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
export DISPLAY=":$display"

export WM_GUI=$gui WM_STANDINS=$standins WM_XWIN=$xwin WM_NOTIFY_PROBE=$notify_probe WM_WORK=$work
set +e
dbus-run-session -- bash "$(dirname "$0")/shell_e2e_session.sh"
status=$?
set -e
if [ "$status" -ne 0 ]; then
  for f in "$work"/*.err "$work"/bus.log; do
    [ -e "$f" ] && { echo "---- $f"; cat "$f"; }
  done
fi
exit "$status"

#!/usr/bin/env bash
# Runs inside the private session bus of shell_e2e.sh.
set -euo pipefail

gui=$WM_GUI xwin=$WM_XWIN work=$WM_WORK
passed=0 failed=0
check() {  # check <name> <command...>
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); echo "ok: $name"
  else failed=$((failed + 1)); echo "FAILED: $name"; fi
}
wait_for() {  # wait_for <seconds> <command...>
  local tenths=$(($1 * 10)); shift
  for _ in $(seq "$tenths"); do "$@" && return 0; sleep 0.1; done
  return 1
}

"$WM_STANDINS" "$work/bus.log" &
wait_for 10 grep -q '^ready$' "$work/bus.log"

export XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# The web view under a virtual display, inside a container that forbids its own sandbox.
export WEBKIT_DISABLE_COMPOSITING_MODE=1 WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
# The toolkit and the bus library keep process-lifetime allocations that a sanitizer build's
# leak check would report at every exit of the helpers.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
# No release check may leave the machine.
export WRENMOORE_UPDATE_URL=https://127.0.0.1:1/latest.json
unset APPIMAGE APPDIR

# ---- Notifications reach the freedesktop service ---------------------------------------------
"$WM_NOTIFY_PROBE" "Block started" "Deep work"
check "notification shown" wait_for 5 grep -qx 'notify|Wrenmoore|Block started|Deep work' "$work/bus.log"

# ---- First instance: page, bridge, tray --------------------------------------------------------
WRENMOORE_GUI_SELFTEST=1 "$gui" >"$work/first.out" 2>"$work/first.err" &
first=$!
check "page loaded and ran its bridge calls" wait_for 90 grep -q '^wrenmoore-gui: selftest: ' "$work/first.err"
grep '^wrenmoore-gui: selftest: ' "$work/first.err" | head -1 | sed 's/^wrenmoore-gui: selftest: //' >"$work/selftest.json"
check "bridge results" python3 - "$work/selftest.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
assert r["title"] == "Wrenmoore", r
assert r["bridge"] == "object", r
assert r["app_env"]["value"] == {"appimage": False, "gui_version": "0.6.1",
                                 "packaged_daemon": r["app_env"]["value"]["packaged_daemon"],
                                 "local_daemon": r["app_env"]["value"]["local_daemon"]}, r
assert list(r["app_env"]["value"]) == ["appimage", "gui_version", "packaged_daemon", "local_daemon"]
# No daemon in this session: the command layer's connect text comes back as the rejection.
assert "daemon is not running" in r["get_status"]["rejected"] or \
       "Could not reach" in r["get_status"]["rejected"] or \
       "not allowed to talk" in r["get_status"]["rejected"], r
assert r["get_update_info"]["value"]["status"] == "Not checked yet.", r
assert r["unknown"] == {"rejected": "Unknown command no_such_command."}, r
PY

item=$(busctl --user get-property org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
         org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems | grep -o '":[^"]*"' | head -1 | tr -d '"')
check "tray item registered under its name" test "${item##*/}" = wrenmoore_gui_wrenmoore_tray
item_bus=${item%%/*} item_path=/${item#*/}
tooltip() {
  busctl --user get-property "$item_bus" "$item_path" org.kde.StatusNotifierItem Title 2>/dev/null
}
check "tooltip says the daemon is unreachable" wait_for 20 \
  sh -c "busctl --user get-property '$item_bus' '$item_path' org.kde.StatusNotifierItem Title | grep -q 'daemon unreachable'"

# ---- Close hides to the tray; a second start shows the window again ---------------------------
check "window shown" "$xwin" wait-mapped Wrenmoore 20
"$xwin" close Wrenmoore
check "close hides the window" "$xwin" wait-unmapped Wrenmoore 10
check "hiding line" wait_for 5 grep -qx 'wrenmoore-gui: close requested: hiding to the tray' "$work/first.err"
check "first instance still runs" kill -0 "$first"

set +e
timeout 30 "$gui" >"$work/second.out" 2>"$work/second.err"
second_status=$?
set -e
check "second start ends with status 0" test "$second_status" -eq 0
check "second start shows the first window" "$xwin" wait-mapped Wrenmoore 10
check "second start opened nothing of its own" test "$(grep -c selftest "$work/second.err" || true)" -eq 0

version=$(timeout 10 "$gui" -V)
check "version while running" test "$version" = "wrenmoore-gui 0.6.1"

# ---- Quit from the tray menu ends with status 0 ------------------------------------------------
menu=$(busctl --user get-property "$item_bus" "$item_path" org.kde.StatusNotifierItem Menu | awk '{print $2}' | tr -d '"')
layout=$(gdbus call --session --dest "$item_bus" --object-path "$menu" \
           --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]')
quit_id=$(grep -oP "\((\d+), \{[^}]*'label': <'Quit'>" <<<"$layout" | grep -oP '^\(\d+' | tr -d '(' | head -1)
show_id=$(grep -oP "\((\d+), \{[^}]*'label': <'Show Wrenmoore'>" <<<"$layout" | grep -oP '^\(\d+' | tr -d '(' | head -1)
check "menu holds Show Wrenmoore then Quit" test -n "$quit_id" -a -n "$show_id" -a "$show_id" -lt "$quit_id"
"$xwin" close Wrenmoore
"$xwin" wait-unmapped Wrenmoore 10 || true
gdbus call --session --dest "$item_bus" --object-path "$menu" \
  --method com.canonical.dbusmenu.Event "$quit_id" clicked '<"">' 0 >/dev/null
set +e
for _ in $(seq 100); do kill -0 "$first" 2>/dev/null || break; sleep 0.1; done
wait "$first"
first_status=$?
set -e
check "Quit ends the hidden application with status 0" test "$first_status" -eq 0

# ---- Without a tray host a close ends the program ----------------------------------------------
busctl --user call org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
  org.wrenmoore.TestControl SetHostRegistered b false
"$gui" >"$work/third.out" 2>"$work/third.err" &
third=$!
check "third window shown" "$xwin" wait-mapped Wrenmoore 60
"$xwin" close Wrenmoore
set +e
for _ in $(seq 100); do kill -0 "$third" 2>/dev/null || break; sleep 0.1; done
wait "$third"
third_status=$?
set -e
check "close without a tray host quits with status 0" test "$third_status" -eq 0
check "quitting line" grep -qx \
  'wrenmoore-gui: close requested: quitting, no StatusNotifier host to hide to' "$work/third.err"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

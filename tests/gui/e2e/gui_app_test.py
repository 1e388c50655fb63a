"""The whole desktop application against the real daemon, inside the sandbox: the window with
its page, the tray and the status watcher together, a block started over the socket becoming
the "Block started" notification; and the start-up without the tray indicator library.

The desktop (virtual display, private buses, python3-dbus stand-ins) comes from
tests/gui/e2e/guitest.py."""

import re
import unittest

import guitest
import wmclient
import wmdaemon
from daemon_case import DaemonCase
from guitest import Desktop, wait_until

NO_LIBRARY = "Failed to load ayatana-appindicator3 or appindicator3 dynamic library"
# A web process that was still starting as the program stopped shares its stderr and may warn
# there (blank line first, as GLib does) after the program's own lines.
WEB_PROCESS_LINE = re.compile(r"^$|^\(WebKit\w*Process:\d+\): ")


class WholeApplication(DaemonCase):
    def test_window_tray_and_watcher_with_the_real_daemon(self):
        with wmdaemon.Daemon(), Desktop() as desk:
            gui = desk.start_gui()
            gui.wait_page()
            # The page's own poll reaches the daemon through the bridge and the command layer.
            reply = gui.bridge("get_status")
            self.assertTrue(reply["ok"], reply)
            self.assertEqual(set(reply["value"]), {
                "active", "now_unix", "password_set", "unlocked", "allowance", "allowance_used",
                "pomodoro", "settings", "instant_breaks_degraded", "health", "update"})
            self.assertEqual(reply["value"]["health"]["daemon_version"], "0.6.1")
            self.assertEqual(reply["value"]["update"], {"kind": "up_to_date"})
            shown = wait_until(lambda: (gui.page_text("status-content") or "Loading\u2026")
                               .replace("Loading\u2026", ""), 20, "the first status in the page")
            self.assertNotIn("daemon", shown.lower())  # no connection message
            gui.wait_tooltip("Wrenmoore \u2014 no active blocks")

            # A block started over the socket, as another client would.
            added = wmclient.request({"method": "add_block", "block": {
                "id": 0, "name": "Deep work", "domains": ["example.com"], "apps": [],
                "allowance_secs_per_day": 0, "allowance": None, "lock": "normal"}})
            self.assertEqual(added["result"], "added", added)
            started = wmclient.request({"method": "start_block", "id": added["id"],
                                        "duration_secs": 600})
            self.assertEqual(started, {"result": "ok"})
            wait_until(lambda: ("Block started", "Deep work") in desk.notifications(), 20,
                       "the Block started notification")
            gui.wait_tooltip("Wrenmoore \u2014 1 active")
            wait_until(lambda: "Deep work" in (gui.page_text("status-content") or ""), 20,
                       "the active block in the page")
            desk.screenshot("app-block-started.png")
            self.assertEqual(desk.notifications(), [("Block started", "Deep work")])


class WithoutIndicator(unittest.TestCase):
    """The harness puts an empty file over the indicator library."""

    def test_start_up_stops_with_the_library_message(self):
        with Desktop() as desk:
            gui = desk.start_gui()
            # The window and its web process start first: as long as any start-up may take.
            self.assertEqual(gui.wait_exit(180), 101)
            lines = [line for line in gui.stderr_lines() if not WEB_PROCESS_LINE.match(line)]
            self.assertEqual(lines[0], NO_LIBRARY, lines)
            # Then the loader's error for each of the four names.
            self.assertEqual(len(lines), 5, lines)
            for name in ("libayatana-appindicator3.so.1", "libappindicator3.so.1",
                         "libayatana-appindicator3.so", "libappindicator3.so"):
                self.assertTrue(any(name in line for line in lines[1:]), (name, lines))
            self.assertEqual(desk.events("register"), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)

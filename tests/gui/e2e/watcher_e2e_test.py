"""The status watcher of the real wrenmoore-gui, pass by pass (every five seconds): against a
stand-in daemon socket, the tray tooltip and the desktop notifications; against the stand-in
StatusNotifier watcher, screen saver and login manager, the rescue of a window hidden to a tray
host that went away, and the giving-up after repeated re-registrations; against a daemon that
never answers, what the page's poll and the watcher cost.

Run inside the sandbox harness (tests/gui/e2e/gui_app.cmake registers each class)."""

import os
import time
import unittest
import urllib.parse

import guitest
from fakedaemon import FakeDaemon, HungDaemon, active_block, status
from guitest import Desktop, image_tree_with_icon, wait_until

PASS = 5  # seconds between two passes of the watcher
BLOCKED = "Wrenmoore: blocking problem"
HOSTS_PROBLEM = ("The /etc/hosts change could not be applied \u2014 website blocking may not be "
                 "enforced. Open Wrenmoore for details.")
DOH_PROBLEM = ("DoH protection (nftables) failed \u2014 browsers using DNS-over-HTTPS can bypass "
               "the active block. Open Wrenmoore for details.")
DEADLINE = 10  # seconds a daemon request may take
NOT_ANSWERING = ("The Wrenmoore daemon is not answering.\nRestart it if this lasts: sudo systemctl "
                 "restart wrenmoored\n(read /run/wrenmoore/sock: timed out after 10 s)")


def tooltip(n=None):
    return "Wrenmoore \u2014 no active blocks" if not n else f"Wrenmoore \u2014 {n} active"


class StatusNotifications(unittest.TestCase):
    def test_tooltips_and_notifications_follow_the_status_replies(self):
        with Desktop() as desk, FakeDaemon() as daemon:
            daemon.set_error("the stand-in is not ready")
            gui = desk.start_gui()
            expected = []

            def step(reply, tip, notes=(), unordered=0, observe_tooltip=True):
                """Sets the daemon's replies and waits for the pass that reads them: its tooltip
                and exactly its notifications (the first `unordered` in any order). A surplus
                notification shows at the next step."""
                if reply is None:
                    daemon.set_error("gone for a moment")
                else:
                    daemon.set(reply)
                if observe_tooltip:
                    gui.wait_tooltip(tip, timeout=4 * PASS)
                wait_until(lambda: len(desk.notifications()) >= len(expected) + len(notes),
                           4 * PASS, f"the notifications {notes}")
                new = desk.notifications()[len(expected):]
                self.assertEqual(sorted(new[:unordered]) + new[unordered:],
                                 sorted(notes[:unordered]) + list(notes[unordered:]))
                expected.extend(new)
                self.assertEqual(gui.tooltip(), tip)

            # An error reply, then the first status: nothing to compare with yet.
            gui.wait_tooltip(guitest.TOOLTIP_UNREACHABLE, timeout=60)
            step(status(), tooltip())
            step(status([active_block(1, "Deep work", ["example.com"])]), tooltip(1),
                 [("Block started", "Deep work")])
            # The same block id twice counts once, the later name winning.
            step(status([active_block(1, "Deep work", ["example.com"]),
                         active_block(2, "Social"), active_block(2, "Social (later)")]),
                 tooltip(2), [("Block started", "Social (later)")])
            # Both end, and a hosts problem begins (whatever the blocks).
            step(status(last_error="writing /etc/hosts: Read-only file system"), tooltip(),
                 [("Block ended", "Deep work"), ("Block ended", "Social (later)"),
                  (BLOCKED, HOSTS_PROBLEM)], unordered=2)
            # The problem lasts, turning into the DNS-over-HTTPS kind: no second notification.
            step(status([active_block(3, "News", ["news.example"])], nft_failed=True), tooltip(1),
                 [("Block started", "News")])
            # Notifications off: nothing, but the state moves on.
            step(status(notifications=False), tooltip())
            step(status([active_block(4, "Late", ["late.example"])], notifications=False),
                 tooltip(1))
            # On again: no replay of "Late", but the new DNS-over-HTTPS problem.
            step(status([active_block(4, "Late", ["late.example"])], nft_failed=True),
                 tooltip(1), [(BLOCKED, DOH_PROBLEM)], observe_tooltip=False)
            # A lost reply changes the tooltip only; the block that ended meanwhile is told after.
            step(None, guitest.TOOLTIP_UNREACHABLE)
            step(status(), tooltip(), [("Block ended", "Late")])

            self.assertEqual(len(desk.notifications()), 8)
            self.assertEqual({e["app"] for e in desk.events("notify")}, {"Wrenmoore"})
            # The icon by its theme name and the desktop file; outside the image no icon file.
            self.assertEqual({e["icon"] for e in desk.events("notify")}, {"wrenmoore"})
            for e in desk.events("notify"):
                self.assertEqual(e["hints"], {"desktop-entry": "app.wrenmoore.Wrenmoore"})

    def test_from_the_image_the_icon_file_inside_it(self):
        with Desktop() as desk, FakeDaemon() as daemon:
            appdir = os.path.join(desk.dir, "mounted image")
            icon = image_tree_with_icon(appdir)
            daemon.set_error("the stand-in is not ready")
            gui = desk.start_gui(env={"APPDIR": appdir})
            gui.wait_status_read(daemon, status(), tooltip())
            daemon.set(status([active_block(4, "Late", ["late.example"])]))
            wait_until(lambda: desk.notifications(), 60, "the block's notification")
            note = desk.events("notify")[0]
            self.assertEqual((note["title"], note["icon"]), ("Block started", "wrenmoore"))
            self.assertEqual(note["hints"], {
                "desktop-entry": "app.wrenmoore.Wrenmoore",
                "image-path": "file://" + urllib.parse.quote(icon)})


class NeverAnswering(unittest.TestCase):
    def test_the_polls_give_up_at_the_deadline_and_never_stack(self):
        with Desktop() as desk, HungDaemon() as daemon:
            gui = desk.start_gui()
            gui.wait_page()
            # The page's first request is given up after its 10 s, with the message.
            wait_until(lambda: gui.page_text("status-content") == NOT_ANSWERING, 3 * DEADLINE,
                       "the not-answering message")
            gui.wait_tooltip(guitest.TOOLTIP_UNREACHABLE, timeout=3 * DEADLINE)
            desk.screenshot("hung-daemon.png")

            # Two polls (the page's and the watcher's) each wait for the one before: over two
            # of their 15 s rounds, never more than two connections at once, each closed at the
            # deadline, and the window's descriptors stay where they were.
            fds = []
            for _ in range(2 * (DEADLINE + PASS)):
                fds.append(len(os.listdir(f"/proc/{gui.pid}/fd")))
                time.sleep(1)
            print(f"descriptors of the window, one a second: {fds}")
            self.assertLessEqual(daemon.most_open_at_once(), 2)
            spans = daemon.closed_spans()
            self.assertGreaterEqual(len(spans), 4, spans)
            for span in spans:
                self.assertGreaterEqual(span, DEADLINE - 0.5, spans)
                self.assertLess(span, DEADLINE + 3, spans)
            # Each round has its two requests open for 10 s: the second round holds no more.
            rounds = DEADLINE + PASS
            self.assertLessEqual(max(fds[-rounds:]), max(fds[:rounds]) + 1, fds)
            self.assertEqual(gui.page_text("status-content"), NOT_ANSWERING)


class TrayCase(unittest.TestCase):
    def setUp(self):
        self.desk = Desktop()
        path, self.busctl_calls = guitest.recording_busctl(self.desk.dir + "/bin")
        self.gui = self.desk.start_gui(env={"PATH": path + ":" + self.desk.env["PATH"]})
        self.gui.wait_page()
        self.gui.tray_item()

    def tearDown(self):
        self.desk.close()

    def calls(self, vector):
        return sum(1 for c in self.busctl_calls() if c == vector)

    def passes(self):
        """Passes so far (each asks the watcher once; so does a close request)."""
        return self.calls(guitest.GETALL_CALL)

    def lock_probes(self):
        """Passes so far that asked the lock state, which they do only with no tray host and
        the window hidden. One logged after a change of the fakes reads the changed state."""
        return self.calls(guitest.LOCKED_HINT_CALL)

    def quiet_point(self):
        """Returns once a pass has made its busctl calls and a second has gone by without
        another: a change of the fakes now falls between two passes, not inside one."""
        seen = len(self.busctl_calls())
        wait_until(lambda: len(self.busctl_calls()) > seen, 3 * PASS, "a pass of the watcher")
        while True:
            seen = len(self.busctl_calls())
            time.sleep(1.0)
            if len(self.busctl_calls()) == seen:
                return

    def wait_passes(self, n):
        start = self.passes()
        wait_until(lambda: self.passes() >= start + n, (n + 2) * PASS, f"{n} passes")

    def hide(self):
        self.desk.close_window()
        self.assertTrue(self.desk.unmapped())
        self.assertFalse(self.gui.window()["visible"])

    def lines(self, text):
        return self.gui.stderr_lines().count(text)


class TrayRescue(TrayCase):
    def passes_until_rescue(self, change):
        """Makes `change` and counts the passes that asked the lock state until the window is
        shown again."""
        self.quiet_point()
        rescues, start = self.lines(guitest.RESCUE_LINE), self.lock_probes()
        change()
        wait_until(lambda: self.lines(guitest.RESCUE_LINE) > rescues, 6 * PASS, "the rescue")
        self.assertTrue(self.desk.mapped())
        return self.lock_probes() - start

    def test_a_hidden_window_comes_back_unless_the_session_is_locked(self):
        desk, gui = self.desk, self.gui
        lose_host = lambda: desk.control.SetHost(False)  # noqa: E731

        # The login manager says "not locked": the second pass without a host shows the window.
        desk.system_control.SetLogin1("unlocked")
        self.hide()
        self.assertEqual(self.passes_until_rescue(lose_host), 2)

        # Nobody can tell the lock state: the third. (A pass with the host back first: only such
        # a pass, a shown window or a locked session starts the count afresh.)
        desk.control.SetHost(True)
        self.wait_passes(1)
        self.hide()
        desk.system_control.SetLogin1("absent")
        self.assertEqual(self.passes_until_rescue(lose_host), 3)

        # The screen saver says the session is locked: never, however long.
        desk.control.SetHost(True)
        self.wait_passes(1)
        self.hide()
        desk.control.SetScreenSaver("active")
        self.quiet_point()
        desk.control.SetHost(False)
        self.wait_passes(4)
        self.assertEqual(self.lines(guitest.RESCUE_LINE), 2)
        self.assertFalse(gui.window()["visible"])
        # Unlocked again: the count starts afresh, and the second pass shows the window.
        def unlock():
            desk.control.SetScreenSaver("inactive")
            desk.system_control.SetLogin1("unlocked")
        self.assertEqual(self.passes_until_rescue(unlock), 2)

        # busctl only ever ran with the three argument vectors of the probes.
        self.assertEqual(set(self.busctl_calls()), {guitest.GETALL_CALL, guitest.LOCKED_HINT_CALL,
                                                    guitest.SCREEN_SAVER_CALL})


class TrayGiveUp(TrayCase):
    def test_the_giving_up_line_comes_once_after_three_registrations(self):
        desk, gui = self.desk, self.gui
        self.hide()
        # The host is there but never confirms the item.
        self.quiet_point()
        start = self.passes()
        desk.control.SetListItems(False)
        gui.wait_for_line(guitest.GIVE_UP_LINE, timeout=8 * PASS)
        # Three passes that re-register, and the fourth that gives up ...
        self.assertEqual(self.passes() - start, 4)
        # ... and shows the hidden window.
        self.assertTrue(desk.mapped())
        self.assertTrue(gui.window()["visible"])
        # Nothing more: two more passes write nothing.
        self.wait_passes(2)
        self.assertEqual(self.lines(guitest.GIVE_UP_LINE), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)

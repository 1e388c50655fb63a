"""The desktop application end to end, as its user sees it: the real wrenmoore-gui window on a
virtual display of its own and private buses, run as an unprivileged user, against the real
daemon in the sandbox, worked through the page as a user works it (see gui_e2e.py). Each class
is one CTest test (gui_e2e.cmake); within a class one daemon and one window serve the steps
that do not disturb each other. Every step keeps a screenshot under artefacts/e2e."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

import daemon_case
import wmclient
import wmdaemon
from gui_e2e import Page, UserDesktop, account, blocked_names, js
from guitest import HIDING_LINE, image_tree_with_icon, wait_until

USER = "nobody"            # a member of the group wrenmoore (the harness adds it)
OUTSIDER = "daemon"        # not a member
APPIMAGE = "/opt/Wrenmoore-0.6.1-x86_64.AppImage"
NO_ACTIVE_BLOCK = ("No active block. Pick one from \"Block list\" to start, or set up a "
                   "schedule.")
COUNTDOWN = r"\d\d:\d\d:\d\d"


def on_card(name, expression):
    """An expression over the Status card of a block (`card`); null while there is none."""
    return ("(() => { const card = [...document.querySelectorAll('#status-content"
            " .active-banner')].find(c => c.querySelector('h3').textContent"
            f".startsWith('Blocking: ' + {js(name)})); return card ? ({expression}) : null; }})()")


def on_list_card(name, expression):
    """The same over the Block list card of a block."""
    return ("(() => { const card = [...document.querySelectorAll('#block-list > li.block-card')]"
            f".find(c => c.querySelector('h3').textContent === {js(name)});"
            f" return card ? ({expression}) : null; }})()")


class PageCase(unittest.TestCase):
    """One desktop for the class, on a machine where the daemon never ran; the window and the
    daemon as each class needs them, living across its steps."""

    # The bus fakes of the session bus (guitest.Desktop).
    SESSION_ROLES = ("watcher", "notifications", "screensaver")

    @classmethod
    def setUpClass(cls):
        daemon_case.assert_in_sandbox()
        subprocess.run(["nft", "delete", "table", "inet", "wrenmoore_doh"], capture_output=True)
        for path in (daemon_case.STATE_DIR, daemon_case.KEY_DIR, daemon_case.RUN_DIR):
            shutil.rmtree(path, ignore_errors=True)
        cls.desk = UserDesktop(session_roles=cls.SESSION_ROLES)
        cls.addClassCleanup(cls.desk.close)

    @classmethod
    def open_window(cls, who=USER, env=None):
        cls.who = account(who)
        cls.gui = cls.desk.start_gui_as(cls.who, env=env)
        cls.gui.wait_page()
        cls.page = Page(cls.gui)

    @classmethod
    def start_daemon(cls):
        daemon = wmdaemon.Daemon()
        daemon.start()
        cls.addClassCleanup(daemon.__exit__, None, None, None)
        return daemon

    def save_block(self, name, domains, allowance_kind="none", minutes=None, lock="normal"):
        """New block, filled in and saved from its tab; the id the page reports."""
        page = self.page
        page.tab("new")
        form = "#new-block-form"
        page.fill(f"{form} [name=name]", name)
        page.fill(f"{form} [name=domains]", "\n".join(domains))
        page.fill(f"{form} [name=allowance_kind]", allowance_kind)
        if minutes is not None:
            page.fill(f"{form} [name=allowance_minutes]", str(minutes))
        page.fill(f"{form} [name=lock]", lock)
        page.click(f"{form} button[type=submit]")
        saved = page.wait_text("#new-block-msg", r"saved \(id (\d+)\)")
        return int(re.fullmatch(r"saved \(id (\d+)\)", saved).group(1))

    def start_from_list(self, name, minutes):
        page = self.page
        page.tab("list")
        page.wait(on_list_card(name, "true"), what=f"the card of {name}")
        page.value(on_list_card(name, f"(card.querySelector('input.duration').value ="
                                      f" {js(str(minutes))},"
                                      " card.querySelector('button.start').click(), true)"))
        page.wait_text("#list-msg", re.escape(f"started for {minutes} minute(s)"))

    def countdown(self, name):
        return self.page.value(on_card(name, "card.querySelector('.countdown').textContent"))


class FirstRun(PageCase):
    """No daemon yet, running from an image: the install mode; Escape does not close it; once
    the daemon runs, the dialog closes by itself at the next poll."""

    def test_install_mode_until_the_daemon_answers(self):
        self.open_window(env={"APPIMAGE": APPIMAGE})
        page, desk = self.page, self.desk
        page.wait("document.getElementById('firstrun-dialog').open", what="the first-run dialog")
        self.assertEqual(page.text("#firstrun-title"), "Set up Wrenmoore")
        self.assertEqual(page.text("#firstrun-action"), "Install system service")
        self.assertTrue(page.value("document.getElementById('firstrun-secondary').hidden"))
        self.assertTrue(page.text("#firstrun-body").startswith(
            "Wrenmoore needs a small background service to enforce blocks."))
        self.assertIn("daemon is not running", page.text("#status-content"))

        # Escape, pressed twice on the keyboard, leaves it open. Each press is waited for until
        # the page has seen its key come up, after the dialog's own handling of the press.
        page.eval("window.__escapes = 0; document.addEventListener('keyup', e => {"
                  " if (e.key === 'Escape') window.__escapes++; }, true); return null;")
        for presses in (1, 2):
            desk.keys("Escape")
            page.wait(f"window.__escapes >= {presses}", what=f"Escape press {presses}")
            self.assertTrue(page.dialog_open("firstrun-dialog"), f"after Escape {presses}")
        self.assertEqual(page.text("#firstrun-title"), "Set up Wrenmoore")
        page.snapshot("e2e-1-first-run-install.png")
        desk.screenshot("e2e-1-first-run-install-screen.png")

        self.start_daemon()
        page.wait("!document.getElementById('firstrun-dialog').open", timeout=60,
                  what="the dialog to close by itself")
        page.wait_text("#status-content", re.escape(NO_ACTIVE_BLOCK))
        page.snapshot("e2e-1-first-run-closed.png")

        # The same keys do close a dialog that allows it: the presses above did reach the page.
        page.eval("const d = document.createElement('dialog'); d.id = 'probe';"
                  " d.textContent = 'probe'; document.body.append(d); d.showModal();"
                  " return null;")
        desk.keys("Escape")
        page.wait("!document.getElementById('probe').open", what="Escape to close a plain dialog")
        page.eval("document.getElementById('probe').remove(); return null;")


class BlocksAndBreaks(PageCase):
    """One daemon and one window: a block saved and started from the page counts down on the
    Status tab while /etc/hosts holds its domain; a challenge-locked break taken by typing the
    challenge shows the on-break line. The tests run in the order of their names."""

    FOCUS = "Deep work"
    FOCUS_DOMAIN = "news.example.org"
    LOCKED = "Challenge locked"
    LOCKED_DOMAIN = "video.example.net"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.start_daemon()
        cls.open_window()

    def test_1_a_block_saved_and_started_from_the_page_counts_down(self):
        page = self.page
        page.wait_text("#status-content", re.escape(NO_ACTIVE_BLOCK))
        block_id = self.save_block(self.FOCUS, [self.FOCUS_DOMAIN])
        [stored] = wmclient.request({"method": "list_blocks"})["blocks"]
        self.assertEqual((stored["id"], stored["name"], stored["domains"]),
                         (block_id, self.FOCUS, [self.FOCUS_DOMAIN]))

        self.start_from_list(self.FOCUS, 25)
        page.tab("status")
        first = page.wait(on_card(self.FOCUS, "card.querySelector('.countdown').textContent"),
                          what="the block's card")
        self.assertRegex(first, "^00:2[45]:" + r"\d\d$")
        # It counts down on the daemon's clock, a second at a time.
        wait_until(lambda: self.countdown(self.FOCUS) not in (first, None), 10,
                   "the countdown to move")
        self.assertLess(self.countdown(self.FOCUS), first)
        self.assertEqual(page.value(on_card(self.FOCUS,
                                            "card.querySelector('.meta-line').textContent")),
                         "1 domain(s), 0 app(s)")
        wait_until(lambda: self.FOCUS_DOMAIN in blocked_names(), 10, "the domain in /etc/hosts")
        self.assertIn("www." + self.FOCUS_DOMAIN, blocked_names())
        page.snapshot("e2e-2-block-countdown.png")
        self.desk.screenshot("e2e-2-block-countdown-screen.png")

    def test_2_a_challenge_locked_break_taken_by_typing_the_challenge(self):
        page = self.page
        self.save_block(self.LOCKED, [self.LOCKED_DOMAIN], allowance_kind="per_day", minutes=10,
                        lock="challenge_breaks")
        self.start_from_list(self.LOCKED, 30)
        page.tab("status")
        wait_until(lambda: self.LOCKED_DOMAIN in blocked_names(), 10, "the domain in /etc/hosts")

        row = "card.querySelector('.break-row')"
        page.wait(on_card(self.LOCKED, f"!!{row}"), what="the break row")
        self.assertEqual(page.value(on_card(
            self.LOCKED, f"[{row}.querySelector('.break-lock').textContent,"
                         f" {row}.querySelector('.break-btn').textContent]")),
            ["challenge required", "Take a break\u2026"])
        page.value(on_card(self.LOCKED, f"({row}.querySelector('.break-min').value = '3',"
                                        f" {row}.querySelector('.break-btn').click(), true)"))
        challenge = page.wait("document.getElementById('challenge-dialog').open &&"
                              " document.getElementById('challenge-text').textContent",
                              what="a challenge in the dialog")
        self.assertEqual(len(challenge), 40)
        self.assertTrue(page.value("document.getElementById('challenge-submit').disabled"))
        page.type("#challenge-input", challenge)
        self.assertFalse(page.value("document.getElementById('challenge-submit').disabled"))
        page.snapshot("e2e-3-challenge-typed.png")
        page.click("#challenge-submit")

        page.wait("!document.getElementById('challenge-dialog').open", what="the dialog to close")
        line = page.wait(on_card(self.LOCKED, "card.querySelector('.on-break')?.textContent"),
                         what="the on-break line")
        self.assertRegex(line, "^On break \u2014 resumes in " + COUNTDOWN + "$")
        self.assertRegex(line, "^On break \u2014 resumes in 00:0[23]:" + r"\d\d$")
        # The break lifts this block only.
        wait_until(lambda: self.LOCKED_DOMAIN not in blocked_names(), 10,
                   "the break to lift the block's domain")
        self.assertIn(self.FOCUS_DOMAIN, blocked_names())
        page.snapshot("e2e-3-on-break.png")
        self.desk.screenshot("e2e-3-on-break-screen.png")


class Password(PageCase):
    """A password set from Settings, the daemon restarted under the running window: saving a
    block asks for the password, refuses a wrong one and saves with the right one."""

    PASSWORD = "  correct horse "   # sent as typed, blanks included

    def test_saving_a_block_asks_for_the_password_after_a_restart(self):
        daemon = self.start_daemon()
        self.open_window()
        page = self.page
        page.tab("settings")
        page.wait_text("#lock-state", re.escape(
            "No settings password is set. Configuration can be changed freely."))
        page.fill("#password-form [name=new]", self.PASSWORD)
        page.fill("#password-form [name=confirm]", self.PASSWORD)
        page.click("#password-submit")
        page.wait_text("#password-msg", "password updated")
        page.wait_text("#lock-state",
                       re.escape("Password is set. Settings are currently unlocked."))

        # A restart ends the unlock that setting the password granted.
        self.assertEqual(daemon.stop(), 0)
        self.start_daemon()
        status = wmclient.request({"method": "get_status"})
        self.assertEqual((status["password_set"], status["unlocked"]), (True, False))
        page.tab("status")
        page.wait_text("#status-content", re.escape(NO_ACTIVE_BLOCK), timeout=60)

        page.tab("new")
        page.fill("#new-block-form [name=name]", "Evenings")
        page.fill("#new-block-form [name=domains]", "social.example.com")
        page.click("#new-block-form button[type=submit]")
        page.wait("document.getElementById('unlock-dialog').open", what="the unlock dialog")
        self.assertEqual(page.text("#unlock-msg"), "")

        page.fill("#unlock-form [name=password]", "correct horse")  # without the blanks
        page.click("#unlock-submit")
        page.wait_text("#unlock-msg", "incorrect password")
        self.assertTrue(page.value("document.getElementById('unlock-msg').classList"
                                   ".contains('error')"))
        self.assertTrue(page.dialog_open("unlock-dialog"))
        self.assertEqual(page.text("#new-block-msg"), "")
        self.assertEqual(wmclient.request({"method": "list_blocks"})["blocks"], [])
        page.snapshot("e2e-4-wrong-password.png")
        self.desk.screenshot("e2e-4-wrong-password-screen.png")

        page.fill("#unlock-form [name=password]", self.PASSWORD)
        page.click("#unlock-submit")
        page.wait("!document.getElementById('unlock-dialog').open", what="the dialog to close")
        saved = page.wait_text("#new-block-msg", r"saved \(id \d+\)")
        [stored] = wmclient.request({"method": "list_blocks"})["blocks"]
        self.assertEqual(saved, f"saved (id {stored['id']})")
        self.assertEqual(stored["name"], "Evenings")
        page.eval("document.getElementById('new-block-msg').scrollIntoView({block: 'center'});"
                  " return null;")
        page.snapshot("e2e-4-saved-after-unlock.png")


class Relogin(PageCase):
    """A user outside the group wrenmoore cannot open the socket: the relogin mode, kept across
    polls and after Retry."""

    def test_a_user_outside_the_group_sees_the_relogin_mode(self):
        self.start_daemon()
        self.open_window(who=OUTSIDER, env={"APPIMAGE": APPIMAGE})
        self.assertFalse(self.who.in_group("wrenmoore"))
        page = self.page
        page.wait("document.getElementById('firstrun-dialog').open", what="the first-run dialog")
        self.assertEqual(page.text("#firstrun-title"), "Almost there")
        self.assertEqual(page.text("#firstrun-body"),
                         "The Wrenmoore service is installed. Log out and back in to finish \u2014 "
                         "your new group membership needs a fresh login \u2014 then reopen "
                         "Wrenmoore.")
        self.assertEqual(page.text("#firstrun-action"), "Retry")
        self.assertIn("not allowed to talk", page.text("#status-content"))
        self.assertIn("Permission denied", page.text("#status-content"))

        # Retry shows "Checking…" at once, then empties the line when the dialog stays.
        self.assertEqual(page.value("(document.getElementById('firstrun-action').click(),"
                                    " document.getElementById('firstrun-msg').textContent)"),
                         "Checking\u2026")
        page.wait_text("#firstrun-msg", "")
        self.assertTrue(page.dialog_open("firstrun-dialog"))
        self.assertEqual(page.text("#firstrun-title"), "Almost there")
        page.snapshot("e2e-5-relogin.png")
        self.desk.screenshot("e2e-5-relogin-screen.png")


class SquattedLoopback(PageCase):
    """Another local user (outside the group wrenmoore) listens on 127.0.0.1 and [::1] on every
    port that the window's page server once picked from, serving a page that would call
    set_password through the bridge and send the answer back. The window shows its own status,
    the squatter is never connected to and gets no answer, and the window listens on nothing."""

    FIRST, LAST = 15000, 24999

    def squat(self):
        squatter = account(OUTSIDER)
        home = self.desk.user_dir(squatter, "squatter")
        self.squat_log = os.path.join(home, "events.log")
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "loopback_squatter.py")
        # One process per address family: each holds as many sockets as one may open.
        for family in ("4", "6"):
            self.desk._spawn([sys.executable, script, "--family", family, "--first",
                              str(self.FIRST), "--last", str(self.LAST), "--log", self.squat_log],
                             user=squatter.uid, group=squatter.gid, extra_groups=squatter.groups,
                             cwd=home)
        ready = wait_until(lambda: len(self.squat_events("ready")) == 2 and
                           self.squat_events("ready"), 120, "the squatter on every port")
        self.assertEqual([e["held"] for e in ready], [self.LAST - self.FIRST + 1] * 2,
                         self.squat_events())

    def squat_events(self, kind=None):
        try:
            with open(self.squat_log, encoding="utf-8") as f:
                events = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [e for e in events if kind is None or e["event"] == kind]

    def listening_sockets(self, pids):
        """The TCP sockets in the listening state that any of `pids` holds."""
        inodes = set()
        for pid in pids:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    target = os.readlink(f"/proc/{pid}/fd/{fd}")
                except OSError:
                    continue
                if target.startswith("socket:["):
                    inodes.add(target[8:-1])
        found = []
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as f:
                for row in f.readlines()[1:]:
                    cols = row.split()
                    if cols[3] == "0A" and cols[9] in inodes:
                        found.append((table, cols[1]))
        return found

    def test_another_user_on_every_loopback_port_gets_nothing(self):
        self.squat()
        self.start_daemon()
        self.open_window()
        page, gui = self.page, self.gui
        page.wait_text("#status-content", re.escape(NO_ACTIVE_BLOCK))
        self.assertEqual(gui.window()["uri"], "wrenmoore://app/index.html")
        self.assertEqual(gui.bridge("get_status")["ok"], True)
        page.snapshot("e2e-6-squatted-loopback.png")
        self.desk.screenshot("e2e-6-squatted-loopback-screen.png")

        # Not even a navigation of the page itself reaches the squatter's ports.
        page.eval(f"location.href = 'http://localhost:{self.FIRST}/index.html'; return null;")
        page.eval(f"window.open('http://[::1]:{self.LAST}/index.html'); return null;")
        time.sleep(2)  # long enough for either load to have reached the squatter
        self.assertEqual(gui.window()["uri"], "wrenmoore://app/index.html")
        self.assertEqual(page.text("#status-content"), NO_ACTIVE_BLOCK)
        self.assertEqual([e["event"] for e in self.squat_events()], ["ready", "ready"])
        self.assertEqual(self.listening_sockets([gui.pid, *gui.webkit_children()]), [])

        # The squatter does answer whoever connects: its silence above is the window's doing.
        for host in ("127.0.0.1", "[::1]"):
            with urllib.request.urlopen(f"http://{host}:{self.FIRST + 1}/", timeout=10) as r:
                self.assertIn(b"set_password", r.read())
        self.assertEqual(len(self.squat_events("request")), 2)


def add_and_start(name, domain, secs):
    """A block added and started straight at the daemon, as another window or a schedule would;
    its id."""
    added = wmclient.request({"method": "add_block",
                              "block": daemon_case.block(name=name, domains=[domain])})
    assert added["result"] == "added", added
    assert wmclient.request({"method": "start_block", "id": added["id"],
                             "duration_secs": secs}) == {"result": "ok"}
    return added["id"]


class HiddenWindow(PageCase):
    """Closed to the tray, the page rests, and once the window has stayed hidden for the release
    delay its web view goes with every process of it; the tray keeps following the daemon, and
    its Show brings the page back with what happened meanwhile."""

    NAME = "While hidden"

    def test_a_hidden_window_lets_its_page_go_and_shows_the_current_state_again(self):
        self.start_daemon()
        self.open_window(env={"WRENMOORE_GUI_PAGE_RELEASE_SECS": "8"})
        gui, page = self.gui, self.page
        page.wait_text("#status-content", re.escape(NO_ACTIVE_BLOCK))
        self.assertTrue(gui.webkit_children())

        self.desk.close_window()
        gui.wait_for_line(HIDING_LINE)
        page.wait("document.visibilityState === 'hidden'", timeout=5, what="a hidden page")
        wait_until(lambda: not gui.webkit_children(), 60, "the web view's processes to end")
        window = gui.window()
        self.assertEqual((window["visible"], window["loaded"], window["uri"]), (False, False, ""))

        add_and_start(self.NAME, "hidden.example.org", 600)
        gui.wait_tooltip("Wrenmoore \u2014 1 active")
        clicked = time.monotonic()
        gui.choose("Show Wrenmoore")
        countdown = page.wait(on_card(self.NAME, "card.querySelector('.countdown').textContent"),
                              what="the block on the page shown again")
        print(f"shown again: click to the block's card {time.monotonic() - clicked:.3f} s")
        self.assertRegex(countdown, "^00:(09|10):" + r"\d\d$")
        self.assertTrue(gui.window()["visible"])
        self.assertEqual(page.value("document.visibilityState"), "visible")
        self.assertTrue(gui.webkit_children())
        page.snapshot("e2e-6-shown-again.png")


class RealNotifications(PageCase):
    """Debian's dunst, the notification server, on the test's own bus and display in place of the
    bus fake: a block started and ended at the daemon reaches it with the titles, the block's
    name and, as from the image, the icon file inside it, as dunst's own history tells."""

    SESSION_ROLES = ("watcher", "screensaver")
    NAME = "Short focus"

    def dunstctl(self, *args):
        run = subprocess.run(["dunstctl", *args], capture_output=True, text=True, timeout=30,
                             env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.desk.bus_address))
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout

    def history(self):
        """(summary, body, icon file) of every notification dunst has shown, once it has closed
        them."""
        self.dunstctl("close-all")
        shown = json.loads(self.dunstctl("history"))["data"]
        return [(n["summary"]["data"], n["body"]["data"], n["icon_path"]["data"])
                for group in shown for n in group]

    def test_a_started_and_an_ended_block_reach_dunst(self):
        if not shutil.which("dunst") or not shutil.which("dunstctl"):
            why = "dunst is not installed (scripts/setup installs it)"
            if os.environ.get("WM_TEST_NO_SKIP") == "1":
                self.fail(why + " — under scripts/test a missing prerequisite fails")
            self.skipTest(why)
        desk = self.desk
        config = os.path.join(desk.dir, "dunstrc")
        with open(config, "w") as f:
            f.write("[global]\n    history_length = 50\n")
        with open(os.path.join(desk.dir, "dunst.log"), "wb") as log:
            desk._spawn(["dunst", "-conf", config], stdout=log, stderr=log,
                        env=dict(os.environ, DISPLAY=desk.display,
                                 DBUS_SESSION_BUS_ADDRESS=desk.bus_address))
        wait_until(lambda: desk.owner_pid("org.freedesktop.Notifications"), 30,
                   "dunst on the session bus")

        # As from the mounted image: its icon file, which no icon theme of the system has.
        appdir = tempfile.mkdtemp(prefix="wm-image-", dir=os.environ["WM_SANDBOX_DIR"])
        os.chmod(appdir, 0o755)
        icon = image_tree_with_icon(appdir)

        self.start_daemon()
        self.open_window(env={"APPDIR": appdir})
        self.page.wait_text("#status-content", re.escape(NO_ACTIVE_BLOCK))
        # The watcher has read a status without the block, so its start is news to it.
        self.gui.wait_tooltip("Wrenmoore \u2014 no active blocks")
        add_and_start(self.NAME, "short.example.org", 8)
        expected = [("Block started", self.NAME, icon), ("Block ended", self.NAME, icon)]
        seen = []

        def both():
            seen[:] = self.history()
            return all(pair in seen for pair in expected)
        wait_until(both, 60, "both notifications in dunst's history", interval=0.5)
        self.assertEqual(sorted(seen), sorted(expected))


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""The desktop application's command layer end to end: wm-gui-command runs page commands through
the real dispatcher, client and readers against the real daemon inside the sandbox, and against
a stand-in on the daemon's socket where the daemon cannot say what a test needs (another
version)."""

import grp
import json
import os
import pwd
import subprocess
import tempfile
import time
import unittest

import wmclient
import wmdaemon
from daemon_case import DaemonCase

COMMAND = os.environ["WM_GUI_COMMAND"]
SOCKET = "/run/wrenmoore/sock"
PACKAGED = "/usr/bin/wrenmoored"
LOCAL = "/usr/local/bin/wrenmoored"
NOT_RUNNING = ("The Wrenmoore daemon is not running.\nStart it: sudo systemctl start wrenmoored\n"
               "Not installed yet? From the repo: sudo ./packaging/install.sh")
NOT_ALLOWED = ("Your user is not allowed to talk to the Wrenmoore daemon.\n"
               "Fix: sudo usermod -aG wrenmoore $USER\n"
               "then log out and back in \u2014 the new group needs a fresh login.")
NOT_ANSWERING = ("The Wrenmoore daemon is not answering.\n"
                 "Restart it if this lasts: sudo systemctl restart wrenmoored")
STATUS_KEYS = ["active", "now_unix", "password_set", "unlocked", "allowance", "allowance_used",
               "pomodoro", "settings", "instant_breaks_degraded", "health", "update"]


def run(name, args=None, user=None, env=None):
    """One command: (exit status, standard output without its final line break)."""
    argv = [COMMAND, name] + ([] if args is None else
                              [args if isinstance(args, str) else json.dumps(args)])
    if user:
        group = grp.getgrgid(pwd.getpwnam(user).pw_gid).gr_name
        argv = ["setpriv", f"--reuid={user}", f"--regid={group}", "--init-groups"] + argv
    done = subprocess.run(argv, capture_output=True, text=True, timeout=60,
                          env={**os.environ, **(env or {})})
    out = done.stdout
    if done.returncode in (0, 1):
        assert out.endswith("\n"), repr(out)
        out = out[:-1]
    return done.returncode, out


def result(name, args=None, **kw):
    status, out = run(name, args, **kw)
    if status != 0:
        raise AssertionError(f"{name} {args}: refused with {out!r}")
    return json.loads(out)


def refusal(name, args=None, **kw):
    status, out = run(name, args, **kw)
    if status != 1:
        raise AssertionError(f"{name} {args}: exit status {status}, output {out!r}")
    return out


class StandInDaemon:
    """Answers every request on the daemon's socket with the reply `body` (JSON text)."""

    def __init__(self):
        self.body = '{"result":"ok"}'
        self.server = wmclient.StandIn(SOCKET, self._answer, mode=0o666)

    def _answer(self, conn):
        try:
            wmclient.read_frame(conn)
        except (wmclient.PeerClosed, ValueError):
            pass  # a request cut short is answered all the same
        conn.sendall(wmclient.frame(self.body))

    def close(self):
        self.server.close()


class GuiCommands(DaemonCase):
    def setUp(self):
        super().setUp()
        # The release-check preference lives in a scratch configuration directory.
        self.config = tempfile.mkdtemp(dir=os.environ["WM_SANDBOX_DIR"])
        os.chmod(self.config, 0o777)
        os.environ["XDG_CONFIG_HOME"] = self.config
        os.environ.pop("APPIMAGE", None)
        for path in (PACKAGED, LOCAL):
            if os.path.lexists(path):
                os.unlink(path)

    def test_without_a_daemon_the_page_is_told_how_to_start_it(self):
        self.assertEqual(refusal("list_blocks"),
                         NOT_RUNNING + f"\n(connect {SOCKET}: No such file or directory (os error 2))")
        # A name that is not a command: status 2, nothing printed.
        self.assertEqual(run("List_blocks"), (2, ""))
        self.assertEqual(run("cancel_block"), (2, ""))

    def test_a_daemon_that_takes_the_request_and_never_answers_is_given_up_after_10_s(self):
        def hold(conn):
            wmclient.read_frame(conn)
            conn.recv(1)  # until the client leaves
        server = wmclient.StandIn(SOCKET, hold)
        self.addCleanup(server.close)
        start = time.monotonic()
        self.assertEqual(refusal("get_status"),
                         NOT_ANSWERING + f"\n(read {SOCKET}: timed out after 10 s)")
        self.assertGreaterEqual(time.monotonic() - start, 10)
        self.assertLess(time.monotonic() - start, 15)

    def test_every_forwarding_command_once_end_to_end(self):
        block = {"id": 0, "name": "Work", "domains": ["https://Example.COM/page", "example.com"],
                 "apps": [{"kind": "basename", "name": " steam "}]}
        schedule = {"id": 0, "name": "Evenings", "block_id": 0, "days": 1, "start_minute": 1200,
                    "duration_minutes": 60, "enabled": True}
        with wmdaemon.Daemon():
            self.assertEqual(result("add_block", {"block": block}), 0)
            self.assertEqual(result("update_block", {"block": {**block, "id": 0, "name": "Deep"}}),
                             None)
            # Normalised before it was sent; the daemon stores "no policy" as none.
            self.assertEqual(result("list_blocks"), [{
                "id": 0, "name": "Deep", "domains": ["example.com"],
                "apps": [{"kind": "basename", "name": "steam"}], "allowance_secs_per_day": 0,
                "allowance": {"kind": "none"}, "lock": "normal"}])
            self.assertEqual(result("add_schedule", {"schedule": schedule}), 0)
            self.assertEqual(
                refusal("add_schedule", {"schedule": {**schedule, "start_minute": 1400}}),
                "schedule cannot span midnight; split into two schedules instead")
            self.assertEqual(result("update_schedule",
                                    {"schedule": {**schedule, "duration_minutes": 30}}), None)
            self.assertEqual([s["duration_minutes"] for s in result("list_schedules")], [30])
            self.assertEqual(result("delete_schedule", {"id": 0}), None)
            self.assertEqual(result("list_schedules"), [])

            self.assertEqual(refusal("get_break_challenge", {"blockId": 0}), "block 0 is not active")
            self.assertEqual(result("start_block", {"id": 0, "durationSecs": 600}), None)
            self.assertEqual(refusal("take_break", {"blockId": 0, "secs": 60}),
                             "this block has no break allowance")
            self.assertEqual(refusal("get_break_challenge", {"blockId": 0}),
                             "this block does not use challenge-locked breaks")
            self.assertEqual(refusal("start_pomodoro", {"blockId": 0, "focusSecs": 1500,
                                                        "breakSecs": 300, "cycles": 4}),
                             "block 0 is already active")
            self.assertEqual(refusal("stop_pomodoro"), "no pomodoro session is running")
            self.assertEqual(refusal("delete_block", {"id": 0}),
                             "cannot delete a block while it is active")

            status = result("get_status")
            self.assertEqual(list(status), STATUS_KEYS)
            [active] = status["active"]
            self.assertEqual(list(active), ["block", "started_at_unix", "ends_at_unix",
                                            "originator", "break_until_unix", "apps_enforced",
                                            "lock", "allowance"])
            self.assertEqual(active["block"]["domains"], ["example.com"])
            self.assertEqual(active["originator"], {"kind": "manual"})
            self.assertEqual(active["ends_at_unix"] - active["started_at_unix"], 600)
            self.assertIsNone(status["pomodoro"])
            self.assertEqual(list(status["health"])[:3], ["daemon_version", "daemon_exe",
                                                         "install_kind"])
            self.assertEqual(status["health"]["daemon_version"], "0.6.1")
            self.assertEqual(status["update"], {"kind": "up_to_date"})

            self.assertEqual(result("set_settings", {"settings": {"notifications": False}}), None)
            self.assertEqual(result("get_status")["settings"],
                             {"notifications": False, "instant_breaks": True})
            stats = result("get_usage_stats")
            self.assertEqual(list(stats), ["totals", "sessions", "days", "current_streak",
                                           "longest_streak"])

            self.assertEqual(result("unlock", {"password": "anything"}), None)
            self.assertEqual(result("set_password", {"new": " pw "}), None)
            self.assertEqual(refusal("set_password", {"old": "wrong", "new": ""}),
                             "new password cannot be empty")
            self.assertEqual(refusal("unlock", {"password": "pw"}), "incorrect password")
            self.assertEqual(result("unlock", {"password": " pw "}), None)
            self.assertEqual(result("set_password", {"old": " pw ", "new": None}), None)
            self.assertFalse(result("get_status")["password_set"])

    def test_a_user_outside_the_group_is_told_to_join_it(self):
        # nobody is a member of the group in this sandbox, daemon is not.
        with wmdaemon.Daemon():
            self.assertEqual(refusal("get_status", user="daemon"),
                             NOT_ALLOWED + f"\n(connect {SOCKET}: Permission denied (os error 13))")
            self.assertEqual(result("list_blocks", user="nobody"), [])

    def test_the_verdict_follows_the_installs_and_the_image(self):
        daemon = StandInDaemon()
        self.addCleanup(daemon.close)

        def arrange(packaged, local, image):
            for path, present in ((PACKAGED, packaged), (LOCAL, local)):
                if os.path.lexists(path):
                    os.unlink(path)
                if present == "file":
                    with open(path, "w") as f:
                        f.write("#!/bin/sh\n")
                elif present == "dangling":
                    os.symlink("/nowhere/wrenmoored", path)
            return {"APPIMAGE": ""} if image else {}

        older = lambda kind, frm: {"kind": kind, "from": frm, "to": "0.6.1"}
        newer = {"kind": "gui_outdated", "gui": "0.6.1", "daemon": "0.7.0"}
        # daemon version, install kind, /usr/bin, /usr/local/bin, image, verdict
        cases = [
            ("0.6.1", "package", "file", None, False, {"kind": "up_to_date"}),
            (" v0.6.1\n", "local", None, "file", True, {"kind": "up_to_date"}),
            ("vv0.6.1", "package", "file", None, False, {"kind": "up_to_date"}),
            ("0.6.0", "package", None, None, False, older("package_manager", "0.6.0")),
            ("V0.6.0", "local", "file", "file", False, older("both_installs", "V0.6.0")),
            ("0.6.0", "local", "dangling", "file", True, older("update_service", "0.6.0")),
            ("0.6.0", "local", None, "file", False, older("manual", "0.6.0")),
            ("0.6.0", "unknown", "file", "file", True, older("manual", "0.6.0")),
            ("0.6.1-rc.1", "package", None, None, False, older("package_manager", "0.6.1-rc.1")),
            ("0.7.0", "package", "file", None, True, newer),
            ("0.6.1+5", "local", None, "file", True,
             {"kind": "gui_outdated", "gui": "0.6.1", "daemon": "0.6.1+5"}),
            ("", "package", "file", None, False, older("package_manager", None)),
            ("", "package", None, "file", True, older("update_service", None)),
            ("", "package", None, "dangling", True, older("manual", None)),
            ("", "local", None, "file", False, older("manual", None)),
        ]
        for version, kind, packaged, local, image, verdict in cases:
            with self.subTest(version=version, kind=kind, packaged=packaged, local=local,
                              image=image):
                env = arrange(packaged, local, image)
                health = {"install_kind": kind}
                if version:
                    health["daemon_version"] = version
                daemon.body = json.dumps({"result": "status", "active": [], "now_unix": 1,
                                          "health": health})
                self.assertEqual(result("get_status", env=env)["update"], verdict)
                if "dangling" not in (packaged, local) and not (packaged and local):
                    continue
                # What the verdict saw: a dangling link counts as absent.
                self.assertEqual(result("app_env", env=env), {
                    "appimage": image, "gui_version": "0.6.1",
                    "packaged_daemon": packaged == "file", "local_daemon": local == "file"})


if __name__ == "__main__":
    unittest.main()

"""The desktop application's command layer end to end: a small driver runs page commands through
the real dispatcher, client and readers against the real daemon inside the sandbox."""

import grp
import json
import os
import pwd
import subprocess
import unittest

import wmdaemon
from daemon_case import DaemonCase

DRIVER = os.environ["GUI_COMMANDS_DRIVER"]
SOCKET = "/run/wrenmoore/sock"
NOT_RUNNING = ("The Wrenmoore daemon is not running.\nStart it: sudo systemctl start wrenmoored\n"
               "Not installed yet? From the repo: sudo ./packaging/install.sh")
NOT_ALLOWED = ("Your user is not allowed to talk to the Wrenmoore daemon.\n"
               "Fix: sudo usermod -aG wrenmoore $USER\n"
               "then log out and back in \u2014 the new group needs a fresh login.")


def run_commands(*calls, user=None):
    """Runs (command, args) pairs in order, as `user` (with that user's groups) when given;
    returns the (ok, text) of each."""
    argv = [DRIVER, SOCKET]
    for name, args in calls:
        argv += [name, args if isinstance(args, str) else json.dumps(args)]
    if user:
        group = grp.getgrgid(pwd.getpwnam(user).pw_gid).gr_name
        argv = ["setpriv", f"--reuid={user}", f"--regid={group}", "--init-groups"] + argv
    run = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        raise AssertionError(f"driver failed ({run.returncode}): {run.stderr}")
    replies = [json.loads(line) for line in run.stdout.splitlines()]
    return [(r["ok"], r["text"]) for r in replies]


def run_one(name, args="{}", **kw):
    return run_commands((name, args), **kw)[0]


class GuiCommands(DaemonCase):
    def test_without_a_daemon_the_page_is_told_how_to_start_it(self):
        ok, text = run_one("list_blocks")
        self.assertFalse(ok)
        self.assertEqual(text, NOT_RUNNING + f"\n(connect {SOCKET}: No such file or directory (os error 2))")

    def test_a_block_from_adding_to_a_refused_break(self):
        with wmdaemon.Daemon():
            block = {"id": 0, "name": "Work", "domains": ["https://Example.COM/page"], "apps": []}
            replies = run_commands(
                ("add_block", {"block": block}),
                ("list_blocks", {}),
                ("start_block", {"id": 0, "durationSecs": 600}),
                ("get_status", {}),
                ("take_break", {"blockId": 0, "secs": 60}),
                ("get_break_challenge", {"blockId": 0}),
                ("start_block", {"id": 0, "durationSecs": "600"}),
                ("take_break", {"secs": 60}),
                ("add_block", {"block": {**block, "domains": [], "apps": []}}),
                ("delete_block", {"id": 0}),
            )
            added, listed, started, status, brk, challenge, bad_duration, no_block, empty, delete = replies

            self.assertEqual(added, (True, "0"))
            self.assertTrue(listed[0])
            # Normalised by the shared rules before sending; the daemon stores "no policy" as none.
            self.assertEqual(json.loads(listed[1]), [{
                "id": 0, "name": "Work", "domains": ["example.com"], "apps": [],
                "allowance_secs_per_day": 0, "allowance": {"kind": "none"}, "lock": "normal"}])
            self.assertEqual(started, (True, "null"))

            self.assertTrue(status[0], status[1])
            gui_status = json.loads(status[1])
            self.assertEqual(list(gui_status), [
                "active", "now_unix", "password_set", "unlocked", "allowance", "allowance_used",
                "pomodoro", "settings", "instant_breaks_degraded", "health", "update"])
            [active] = gui_status["active"]
            self.assertEqual(active["block"]["domains"], ["example.com"])
            self.assertEqual(active["originator"], {"kind": "manual"})
            self.assertEqual(active["ends_at_unix"] - active["started_at_unix"], 600)
            self.assertIsNone(gui_status["pomodoro"])
            self.assertEqual(gui_status["health"]["daemon_version"], "0.6.1")
            self.assertEqual(gui_status["update"], {"kind": "up_to_date"})

            self.assertEqual(brk, (False, "this block has no break allowance"))
            self.assertEqual(challenge, (False, "this block does not use challenge-locked breaks"))
            self.assertEqual(bad_duration, (False, "invalid args `durationSecs` for command `start_block`: "
                                                   "invalid type: string \"600\", expected u64"))
            self.assertEqual(no_block, (False, "invalid args `blockId` for command `take_break`: "
                                               "command take_break missing required key blockId"))
            self.assertEqual(empty, (False, "a block needs at least one domain or app to block"))
            self.assertEqual(delete, (False, "cannot delete a block while it is active"))

    def test_schedules_statistics_and_settings(self):
        with wmdaemon.Daemon():
            block = {"id": 0, "name": "Work", "domains": ["example.com"], "apps": []}
            schedule = {"id": 0, "name": "Late", "block_id": 0, "days": 1, "start_minute": 1400,
                        "duration_minutes": 100, "enabled": True}
            replies = run_commands(
                ("add_block", {"block": block}),
                ("list_schedules", {}),
                ("add_schedule", {"schedule": schedule}),
                ("add_schedule", {"schedule": {**schedule, "duration_minutes": 40}}),
                ("set_settings", {"settings": {"notifications": False}}),
                ("get_usage_stats", {}),
                ("stop_pomodoro", {}),
                ("unlock", {"password": "anything"}),
            )
            self.assertEqual(replies[1], (True, "[]"))
            self.assertEqual(replies[2], (False, "schedule cannot span midnight; split into two schedules instead"))
            self.assertEqual(replies[3], (True, "0"))
            self.assertEqual(replies[4], (True, "null"))
            stats = json.loads(replies[5][1])
            self.assertEqual(list(stats), ["totals", "sessions", "days", "current_streak", "longest_streak"])
            self.assertEqual(stats["sessions"], [])
            self.assertEqual(replies[6], (False, "no pomodoro session is running"))
            self.assertEqual(replies[7], (True, "null"))
            ok, status = run_one("get_status")
            self.assertTrue(ok, status)
            self.assertEqual(json.loads(status)["settings"], {"notifications": False, "instant_breaks": True})

    def test_a_user_outside_the_group_is_told_to_join_it(self):
        # nobody is a member of the group in this sandbox, daemon is not.
        with wmdaemon.Daemon():
            ok, text = run_one("get_status", user="daemon")
            self.assertFalse(ok)
            self.assertEqual(text, NOT_ALLOWED + f"\n(connect {SOCKET}: Permission denied (os error 13))")
            ok, text = run_one("list_blocks", user="nobody")
            self.assertEqual((ok, text), (True, "[]"))


if __name__ == "__main__":
    unittest.main()

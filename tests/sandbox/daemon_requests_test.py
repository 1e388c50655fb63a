"""Starting blocks, breaks and challenges, passwords and unlock, pomodoro, the scheduler, and the
status and statistics replies, through the real daemon."""

import datetime
import string
import threading
import time
import unittest

import wmclient
import wmdaemon
from daemon_case import DaemonCase, block, schedule

ALPHABET = set("23456789abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ")
LOCKED = "settings are locked \u2014 unlock with your password to change configuration"


def today():
    return datetime.date.today().toordinal()


class StartingBlocks(DaemonCase):
    def test_a_manual_block_runs_its_time_and_is_recorded(self):
        with wmdaemon.Daemon():
            self.request({"method": "add_block", "block": block()})
            self.ok({"method": "start_block", "id": 0, "duration_secs": 10})
            status = self.status()
            [active] = status["active"]
            self.assertEqual(active["originator"], {"kind": "manual"})
            self.assertTrue(active["apps_enforced"])
            self.assertEqual(active["ends_at_unix"], active["started_at_unix"] + 10)
            self.assertEqual(active["allowance"], {"kind": "none"})
            self.refused({"method": "start_block", "id": 0, "duration_secs": 3}, "block 0 is already active")
            self.refused({"method": "start_block", "id": 42, "duration_secs": 3}, "no block with id 42")
            self.refused({"method": "cancel_block"}, "active blocks cannot be cancelled (strict mode)")
            self.refused({"method": "update_block", "block": block(block_id=0)}, "cannot edit a block while it is active")
            self.refused({"method": "delete_block", "id": 0}, "cannot delete a block while it is active")
            ends = active["ends_at_unix"]
            self.wait_until(lambda: not self.status()["active"], 30, "the block's end")
            stats = self.request({"method": "get_usage_stats"})
            [session] = stats["sessions"]
            self.assertEqual((session["origin"], session["block_id"], session["name"]), ("manual", 0, "Work"))
            # Ended by the first tick at or after its end, by the daemon's own clock (a loaded
            # machine may run that tick a little late).
            self.assertGreaterEqual(session["ended_at_unix"], ends)
            self.assertLessEqual(session["ended_at_unix"], ends + 5)
            self.assertEqual(stats["totals"]["sessions"], 1)
            self.assertEqual(stats["current_streak"], 1)
            self.ok({"method": "cancel_block"})

    def test_a_schedule_starts_and_ends_its_block(self):
        now = datetime.datetime.now()
        minute = now.hour * 60 + now.minute
        if minute < 1 or minute > 1436:
            self.skipTest("too close to midnight for a window around the current minute")
        with wmdaemon.Daemon() as daemon:
            self.request({"method": "add_block", "block": block(secs_per_day=900)})
            self.request({"method": "add_schedule", "schedule": schedule(0, start_minute=minute - 1,
                                                                         duration_minutes=3)})
            active = self.wait_until(lambda: self.status()["active"], 10, "the schedule's start")[0]
            self.assertEqual(active["originator"], {"kind": "schedule", "schedule_id": 0})
            self.assertEqual(active["allowance"], {"kind": "per_day", "secs": 900})
            self.ok({"method": "update_schedule", "schedule": schedule(0, start_minute=minute - 1,
                                                                       duration_minutes=3, enabled=False)})
            self.wait_until(lambda: not self.status()["active"], 10, "the end of the disabled schedule's block")
            [session] = self.request({"method": "get_usage_stats"})["sessions"]
            self.assertEqual(session["origin"], "schedule")
        self.assertTrue(daemon.has_line("auto-started block from schedule schedule_id=0 block_id=0"))
        self.assertTrue(daemon.has_line("ended schedule-driven blocks count=1"))


class Breaks(DaemonCase):
    def start(self, **fields):
        reply = self.request({"method": "add_block", "block": block(**fields)})
        self.ok({"method": "start_block", "id": reply["id"], "duration_secs": 3600})
        return reply["id"]

    def take(self, block_id, secs, challenge=None):
        return self.request({"method": "take_break", "block_id": block_id, "secs": secs, "challenge": challenge})

    def granted(self, block_id):
        """Seconds left of the block's break, or None once it is over."""
        status = self.status()
        entry = next(a for a in status["active"] if a["block"]["id"] == block_id)
        until = entry["break_until_unix"]
        return None if until is None else until - status["now_unix"]

    def wait_break_over(self, block_id):
        self.wait_until(lambda: next(a for a in self.status()["active"] if a["block"]["id"] == block_id)
                        ["break_until_unix"] is None, 15, "the break's end")

    def test_each_allowance_policy(self):
        with wmdaemon.Daemon():
            day = self.start(name="Day", domains=["day.example"], allowance={"kind": "per_day", "secs": 6})
            self.assertEqual(self.take(day, 4), {"result": "ok"})
            self.assertIn(self.granted(day), range(5))  # what is left of 4 s by now
            self.assertEqual(self.take(day, 2)["message"], "this block is already on a break")
            status = self.status()
            self.assertEqual([u for u in status["allowance_used"] if u["block_id"] == day],
                             [{"block_id": day, "day": today(), "used_secs": 4}])
            self.wait_break_over(day)
            self.ok({"method": "take_break", "block_id": day, "secs": 100, "challenge": None})
            self.wait_break_over(day)
            self.assertEqual(self.take(day, 1)["message"], "no break allowance left today")

            rolling = self.start(name="Rolling", domains=["rolling.example"],
                                 allowance={"kind": "rolling_window", "secs": 2, "window_secs": 60})
            self.assertEqual(self.take(rolling, 0), {"result": "ok"})  # takes the window's whole allowance
            view = next(a for a in self.status()["allowance"] if a["block_id"] == rolling)
            self.assertEqual((view["remaining_secs"], view["next_free_secs"]), (0, 2))
            self.wait_break_over(rolling)
            self.assertEqual(self.take(rolling, 1)["message"], "no break allowance left in the current window")

            per_break = self.start(name="Each", domains=["each.example"], allowance={"kind": "per_break", "secs": 2})
            self.assertEqual(self.take(per_break, 1000), {"result": "ok"})
            # Cut to 2 s, so on a loaded machine it may be over already.
            left = self.granted(per_break)
            self.assertTrue(left is None or left <= 2, left)

            none = self.start(name="None", domains=["none.example"])
            self.assertEqual(self.take(none, 10)["message"], "this block has no break allowance")
            self.assertEqual(self.take(99, 10)["message"], "block 99 is not active")

    def test_challenge_locked_breaks(self):
        with wmdaemon.Daemon():
            locked = self.start(name="Locked", lock="challenge_breaks", allowance={"kind": "per_break", "secs": 60})
            plain = self.start(name="Plain", domains=["plain.example"], allowance={"kind": "per_break", "secs": 60})
            self.assertEqual(self.request({"method": "get_break_challenge", "block_id": plain})["message"],
                             "this block does not use challenge-locked breaks")
            first = self.request({"method": "get_break_challenge", "block_id": locked})["text"]
            second = self.request({"method": "get_break_challenge", "block_id": locked})["text"]
            for text in (first, second):
                self.assertEqual(len(text), 40)
                self.assertLessEqual(set(text), ALPHABET)
            self.assertNotEqual(first, second)
            mismatch = "challenge response doesn't match \u2014 request a new challenge"
            self.assertEqual(self.take(locked, 5, first)["message"], mismatch)          # replaced
            self.assertEqual(self.take(locked, 5, second.swapcase())["message"], mismatch)
            self.assertEqual(self.take(locked, 5, None)["message"], mismatch)
            self.assertEqual(self.take(locked, 5, " \t" + second + "\n"), {"result": "ok"})
            stats = self.request({"method": "get_usage_stats"})
            self.assertEqual(stats["totals"]["breaks_refused"], 3)
            self.assertEqual(stats["days"][-1]["breaks_refused"], 3)
            self.assertEqual(stats["days"][-1]["breaks_taken"], 1)

    def test_password_locked_breaks_need_a_live_grant(self):
        with wmdaemon.Daemon():
            locked = self.start(lock="password_breaks", allowance={"kind": "per_break", "secs": 60})
            self.assertEqual(self.take(locked, 5)["message"],
                             "password-locked breaks need a settings password \u2014 set one in Settings")
            self.ok({"method": "set_password", "old": None, "new": "hunter2"})
        with wmdaemon.Daemon():  # a restart ends every grant
            self.assertEqual(self.take(locked, 5)["message"], LOCKED)
            self.ok({"method": "unlock", "password": "hunter2"})
            self.assertEqual(self.take(locked, 5), {"result": "ok"})
            self.assertEqual(self.request({"method": "get_usage_stats"})["totals"]["breaks_refused"], 2)

    def test_a_pomodoro_block_takes_no_manual_break(self):
        with wmdaemon.Daemon():
            self.request({"method": "add_block", "block": block(allowance={"kind": "per_break", "secs": 60})})
            self.ok({"method": "start_pomodoro", "block_id": 0, "focus_secs": 60, "break_secs": 60, "cycles": 2})
            self.assertEqual(self.take(0, 5)["message"],
                             "this block is running a pomodoro session \u2014 breaks are automatic")


class Passwords(DaemonCase):
    def test_the_gate_and_the_grant(self):
        with wmdaemon.Daemon():
            self.ok({"method": "unlock", "password": "anything"})  # no password: nothing to unlock
            self.ok({"method": "set_password", "old": None, "new": "correct horse"})
            status = self.status()
            self.assertEqual((status["password_set"], status["unlocked"]), (True, True))
        stored = wmdaemon.read_state()["password_hash"]
        self.assertRegex(stored, r"^\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}$")
        with wmdaemon.Daemon():
            self.assertFalse(self.status()["unlocked"])
            self.refused({"method": "add_block", "block": block()}, LOCKED)
            self.refused({"method": "set_settings", "settings": {}}, LOCKED)
            self.assertEqual(self.request({"method": "list_blocks"})["result"], "blocks")  # reading is free
            self.refused({"method": "set_password", "old": "wrong", "new": "x"}, "current password required to change it")
            self.refused({"method": "set_password", "old": None, "new": ""}, "current password required to change it")
            self.refused({"method": "unlock", "password": "Correct horse"}, "incorrect password")
            self.ok({"method": "unlock", "password": "correct horse"})
            self.assertTrue(self.status()["unlocked"])
            self.assertEqual(self.request({"method": "add_block", "block": block()})["result"], "added")
            self.refused({"method": "set_password", "old": "correct horse", "new": ""}, "new password cannot be empty")
            self.ok({"method": "set_password", "old": None, "new": None})  # the grant allows removal
            self.assertFalse(self.status()["password_set"])

    def test_two_concurrent_changes_give_one_retry(self):
        with wmdaemon.Daemon():
            self.ok({"method": "set_password", "old": None, "new": "first"})
            for attempt in range(8):
                results = [None, None]
                start = threading.Barrier(2)

                def change(i):
                    sock = wmclient.connect()
                    start.wait()
                    wmclient.send_request(sock, {"method": "set_password", "old": None, "new": f"pw{i}"})
                    results[i] = wmclient.read_reply(sock)
                    sock.close()

                threads = [threading.Thread(target=change, args=(i,)) for i in range(2)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                messages = sorted(r.get("message", "ok") for r in results)
                if messages == ["ok", "password changed concurrently; please retry"]:
                    break
                self.assertEqual(messages, ["ok", "ok"])  # they did not overlap: try again
            else:
                self.fail("the two changes never overlapped")


class Pomodoro(DaemonCase):
    def test_bounds_and_refusals(self):
        with wmdaemon.Daemon():
            self.request({"method": "add_block", "block": block()})
            cases = [((59, 60, 1), "focus interval must be between 1 and 180 minutes"),
                     ((10801, 60, 1), "focus interval must be between 1 and 180 minutes"),
                     ((60, 3601, 1), "break interval must be between 1 and 60 minutes"),
                     ((60, 60, 0), "cycles must be between 1 and 12"),
                     ((60, 60, 13), "cycles must be between 1 and 12")]
            for (focus, brk, cycles), message in cases:
                self.refused({"method": "start_pomodoro", "block_id": 0, "focus_secs": focus,
                              "break_secs": brk, "cycles": cycles}, message)
            self.refused({"method": "start_pomodoro", "block_id": 9, "focus_secs": 60, "break_secs": 60,
                          "cycles": 1}, "no block with id 9")
            self.refused({"method": "stop_pomodoro"}, "no pomodoro session is running")
            self.ok({"method": "start_pomodoro", "block_id": 0, "focus_secs": 1500, "break_secs": 300, "cycles": 4})
            status = self.status()
            [active] = status["active"]
            self.assertEqual(active["ends_at_unix"] - active["started_at_unix"], 6900)
            self.assertEqual(status["pomodoro"]["phase_ends_unix"] - active["started_at_unix"], 1500)
            self.refused({"method": "start_pomodoro", "block_id": 5, "focus_secs": 1, "break_secs": 1,
                          "cycles": 1}, "a pomodoro session is already running")
            self.refused({"method": "stop_pomodoro"},
                         "can't stop during a focus interval \u2014 end it during a break")

    def running_session(self, focus_secs, break_secs, cycles, first_focus_left, slack):
        """A stored session whose first focus interval ends `first_focus_left` seconds from now,
        its block active `slack` seconds past the session's planned end. The phases are shorter
        than a request may ask for, so that the scheduler's real-time phase changes finish within
        seconds; the slack absorbs ticks that come late on a busy machine (each phase is
        measured from the tick that noticed the previous one's end)."""
        wmdaemon.write_key(b"p" * 64)
        now = int(time.time())
        b = block(block_id=0)
        started = now + first_focus_left - focus_secs
        total = focus_secs * cycles + break_secs * (cycles - 1)
        active = {"block": b, "started_at_unix": started, "ends_at_unix": started + total + slack,
                  "originator": {"kind": "pomodoro"}, "break_until_unix": None, "apps_enforced": True,
                  "lock": "normal", "allowance": {"kind": "none"}}
        session = {"block_id": 0, "focus_secs": focus_secs, "break_secs": break_secs, "cycles_total": cycles,
                   "cycle_index": 0, "phase": "focus", "phase_ends_unix": now + first_focus_left}
        wmdaemon.write_state({"next_id": 1, "blocks": [b], "active": [active], "pomodoro": session})

    def phase(self):
        return (self.status()["pomodoro"] or {}).get("phase")

    def test_a_session_runs_its_phases_to_the_end(self):
        self.running_session(focus_secs=3, break_secs=2, cycles=2, first_focus_left=3, slack=12)
        with wmdaemon.Daemon() as daemon:
            status = self.status_when(lambda s: (s["pomodoro"] or {}).get("phase") == "break", 20, "the break")
            self.assertEqual(status["pomodoro"]["cycle_index"], 0)
            self.assertEqual(status["active"][0]["break_until_unix"], status["pomodoro"]["phase_ends_unix"])
            status = self.status_when(lambda s: (s["pomodoro"] or {}).get("cycle_index") == 1, 20, "focus again")
            self.assertEqual(status["pomodoro"]["phase"], "focus")
            self.assertIsNone(status["active"][0]["break_until_unix"])
            status = self.status_when(lambda s: s["pomodoro"] is None, 20, "the session's end")
            self.assertEqual(len(status["active"]), 1)  # the block runs to its own end
            self.wait_until(lambda: not self.status()["active"], 20, "the block's end")
            [session] = self.request({"method": "get_usage_stats"})["sessions"]
            self.assertEqual(session["origin"], "pomodoro")
        self.assertTrue(daemon.has_line("pomodoro: focus interval ended, entering break block_id=0 cycle_index=0"))
        self.assertTrue(daemon.has_line("pomodoro: break ended, resuming focus block_id=0 cycle_index=1"))
        self.assertTrue(daemon.has_line("pomodoro: final focus interval ended, session complete block_id=0"))

    def test_stopping_during_a_break(self):
        # (The refusal during a focus interval is test_bounds_and_refusals' part: here the
        # first focus interval ends after a few seconds, which a loaded machine may spend on
        # starting the daemon.)
        self.running_session(focus_secs=4, break_secs=600, cycles=3, first_focus_left=4, slack=0)
        with wmdaemon.Daemon():
            self.wait_until(lambda: self.phase() == "break", 20, "the break")
            self.ok({"method": "stop_pomodoro"})
            self.assertIsNone(self.status()["pomodoro"])
            self.wait_until(lambda: not self.status()["active"], 10, "the block's end")
            self.assertEqual(self.request({"method": "get_usage_stats"})["sessions"][0]["origin"], "pomodoro")


class Replies(DaemonCase):
    def test_status_lists_saved_blocks_and_caps_startup_notes(self):
        wmdaemon.write_key(b"r" * 64)
        noisy = block(block_id=1, name="Noisy", domains=[f"*.x{i}.com" for i in range(250)])
        quiet = block(block_id=2, name="Quiet", allowance={"kind": "per_day", "secs": 900}, secs_per_day=900)
        wmdaemon.write_state({"next_id": 3, "blocks": [noisy, quiet]})
        with wmdaemon.Daemon():
            status = self.status()
        notes = status["health"]["startup_notes"]
        self.assertEqual(len(notes), 200)
        self.assertEqual(notes[-1], "\u2026 and 52 more")
        self.assertEqual(status["health"]["daemon_version"], "0.6.1")
        self.assertEqual(status["allowance_used"], [])
        quiet_view = next(a for a in status["allowance"] if a["block_id"] == 2)
        self.assertEqual(quiet_view, {"block_id": 2, "policy": {"kind": "per_day", "secs": 900}, "budget_secs": 900,
                                      "remaining_secs": 900, "next_free_unix": None, "next_free_secs": 0})
        self.assertEqual(list(status), ["result", "active", "now_unix", "password_set", "unlocked", "allowance_used",
                                        "allowance", "pomodoro", "settings", "instant_breaks_degraded", "health"])

    def test_usage_stats_carry_the_last_thirty_days(self):
        wmdaemon.write_key(b"u" * 64)
        t = today()
        days = [{"day": t - 39 + i, "focus_secs": 60, "sessions_completed": 1, "breaks_taken": 0, "break_secs": 0,
                 "breaks_refused": 0, "app_kills": 0} for i in range(40)]
        totals = {"focus_secs": 2400, "sessions": 40, "app_kills": 0, "breaks_refused": 0}
        wmdaemon.write_state({"next_id": 0, "blocks": [], "stats": {"sessions": [], "days": days, "totals": totals}})
        with wmdaemon.Daemon():
            stats = self.request({"method": "get_usage_stats"})
        self.assertEqual([d["day"] for d in stats["days"]], [t - 29 + i for i in range(30)])
        self.assertEqual((stats["current_streak"], stats["longest_streak"]), (40, 40))


if __name__ == "__main__":
    unittest.main()

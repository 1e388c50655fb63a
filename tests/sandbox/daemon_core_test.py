"""The daemon as a program: command line, start-up, the authenticated state store, the socket,
and the configuration requests behind the unlock gate."""

import datetime
import glob
import grp
import json
import os
import pwd
import stat
import subprocess
import sys
import unittest

import wmclient
import wmdaemon
from daemon_case import STATE_DIR, DaemonCase, block, schedule

USAGE = (
    "usage: wrenmoored                        run the daemon (root; normally via systemd)\n"
    "       wrenmoored cleanup [--force] [--purge]\n"
    "                                          tear down all enforcement (daemon stopped)\n"
    "         --force  skip the running-daemon check\n"
    "         --purge  also delete /var/lib/wrenmoore and /etc/wrenmoore\n"
    "       wrenmoored --version | -V        print the version and exit\n"
)

STATE = STATE_DIR + "/state.json"


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class CommandLine(unittest.TestCase):
    def test_version_and_usage_errors(self):
        for args in (["--version"], ["-V"], ["--version", "cleanup", "-x"]):
            run = wmdaemon.run(args)
            self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "wrenmoored 0.6.1\n", ""), args)
        cases = [
            (["-v"], "error: unknown subcommand: -v\n"),
            (["--help"], "error: unknown subcommand: --help\n"),
            ([""], "error: unknown subcommand: \n"),
            (["cleanup", "--purge", "-f"], "error: unknown cleanup flag: -f\n"),
        ]
        for args, first_line in cases:
            run = wmdaemon.run(args)
            self.assertEqual((run.returncode, run.stdout, run.stderr), (2, "", first_line + USAGE), args)

    def test_refuses_to_run_as_an_ordinary_user(self):
        run = subprocess.run(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", wmdaemon.daemon_path()],
            env=wmdaemon.daemon_env(), capture_output=True, text=True, timeout=30)
        self.assertEqual((run.returncode, run.stderr), (1, "Error: wrenmoored must run as root\n"))


class StartUp(DaemonCase):
    def test_fresh_start_creates_directories_key_and_socket(self):
        os.makedirs("/etc/wrenmoore", mode=0o755)
        os.chmod("/etc/wrenmoore", 0o755)
        with wmdaemon.Daemon() as daemon:
            self.assertEqual(mode("/var/lib/wrenmoore"), 0o700)
            self.assertEqual(mode("/etc/wrenmoore"), 0o700)
            self.assertEqual(mode("/run/wrenmoore"), 0o755)
            self.assertEqual(mode("/etc/wrenmoore/secret"), 0o600)
            self.assertEqual(len(wmdaemon.read_key()), 64)
            sock = os.stat("/run/wrenmoore/sock")
            self.assertTrue(stat.S_ISSOCK(sock.st_mode))
            self.assertEqual((sock.st_uid, sock.st_gid, stat.S_IMODE(sock.st_mode)),
                             (0, grp.getgrnam("wrenmoore").gr_gid, 0o660))
            self.assertFalse(os.path.exists(STATE))  # nothing saved before the first change
        self.assertEqual(daemon.returncode, 0)
        messages = [e["rest"] for e in daemon.log_events()]
        order = [next(i for i, m in enumerate(messages) if m.startswith(text)) for text in (
            "generating new HMAC secret at /etc/wrenmoore/secret",
            "no state file yet \u2014 first run, starting fresh",
            'daemon starting version="0.6.1"',
            'listening path="/run/wrenmoore/sock"',
            "received SIGINT, shutting down")]
        self.assertEqual(order, sorted(order), messages)
        starting = daemon.log_events("daemon starting")[0]["rest"]
        self.assertIn("block_count=0 active_count=0 schedule_count=0", starting)

    def test_group_members_may_connect_others_may_not(self):
        probe = ("import sys, wmclient\n"
                 "try:\n    print(wmclient.request({'method': 'list_blocks'})['result'])\n"
                 "except PermissionError:\n    print('denied')\n")
        with wmdaemon.Daemon():
            for user, group, expected in (("nobody", "nogroup", "blocks"), ("daemon", "daemon", "denied")):
                run = subprocess.run(
                    [sys.executable, "-c", probe], capture_output=True, text=True, timeout=30,
                    user=user, group=group, extra_groups=[g.gr_gid for g in grp.getgrall() if user in g.gr_mem],
                    env={**os.environ})
                self.assertEqual(run.stdout.strip(), expected, (user, run.stderr))

    def test_key_file_too_short_stops_the_daemon(self):
        wmdaemon.write_key(b"x" * 31)
        run = wmdaemon.run([])
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr, "Error: loading HMAC secret\n\nCaused by:\n"
                                     "    secret file too short (must be at least 32 bytes)\n")

    def test_long_key_is_used_whole(self):
        wmdaemon.write_key(b"k" * 1000)
        with wmdaemon.Daemon():
            self.assertEqual(self.request({"method": "add_block", "block": block()})["result"], "added")
        self.assertTrue(wmdaemon.state_tag_valid())


class StateStore(DaemonCase):
    def test_configuration_survives_a_restart_in_an_authentic_file(self):
        with wmdaemon.Daemon():
            self.assertEqual(self.request({"method": "add_block", "block": block(domains=["Reddit.com"])}),
                             {"result": "added", "id": 0})
            self.assertEqual(self.request({"method": "add_schedule", "schedule": schedule(0)}),
                             {"result": "added", "id": 0})
            self.ok({"method": "set_settings", "settings": {"notifications": False, "instant_breaks": False}})
            blocks = self.request({"method": "list_blocks"})
        self.assertEqual(mode(STATE), 0o600)
        tag, body = wmdaemon.state_parts()
        self.assertTrue(wmdaemon.state_tag_valid())
        saved = json.loads(body)
        self.assertEqual(body.decode(), json.dumps(saved, indent=2, ensure_ascii=False))
        self.assertEqual(saved["blocks"][0]["domains"], ["reddit.com"])
        with wmdaemon.Daemon() as daemon:
            self.assertEqual(self.request({"method": "list_blocks"}), blocks)
            self.assertEqual(self.request({"method": "list_schedules"})["schedules"][0]["start_minute"], 540)
            self.assertEqual(self.status()["settings"], {"notifications": False, "instant_breaks": False})
        self.assertIn("block_count=1 active_count=0 schedule_count=1",
                      daemon.log_events("daemon starting")[0]["rest"])

    def test_a_flipped_byte_starts_fresh_and_keeps_the_file_aside(self):
        with wmdaemon.Daemon():
            self.request({"method": "add_block", "block": block()})
        with open(STATE, "rb") as f:
            data = bytearray(f.read())
        data[40] ^= 0x01
        with open(STATE, "wb") as f:
            f.write(data)
        with wmdaemon.Daemon() as daemon:
            self.assertEqual(self.request({"method": "list_blocks"}), {"result": "blocks", "blocks": []})
            self.assertTrue(daemon.has_line(
                "state file corrupted \u2014 starting fresh and clearing any leftover hosts block"))
            kept = glob.glob(STATE + ".bad-*")
            self.assertEqual(len(kept), 1)
            self.assertEqual(mode(kept[0]), 0o600)
            with open(kept[0], "rb") as f:
                self.assertEqual(f.read(), bytes(data))
            self.assertTrue(daemon.has_line(f'kept the unloadable state file aside path="{kept[0]}"'))
            self.request({"method": "add_block", "block": block()})
        with open(kept[0], "rb") as f:
            self.assertEqual(f.read(), bytes(data))  # the first save did not touch it

    def test_an_authentic_but_unreadable_file_stops_the_daemon_untouched(self):
        wmdaemon.write_key(b"s" * 64)
        wmdaemon.write_state(b"{}")
        with open(STATE, "rb") as f:
            before = f.read()
        run = wmdaemon.run([])
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr,
                         "Error: refusing to start: state.json is authentic but unreadable by this build "
                         "(state left untouched \u2014 check for a version downgrade)\n\nCaused by:\n"
                         "    0: state.json passed HMAC verification but its body could not be parsed\n"
                         "    1: missing field `next_id` at line 1 column 2\n")
        with open(STATE, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_legacy_layout_is_read_and_rewritten(self):
        key = b"L" * 64
        wmdaemon.write_key(key)
        today = datetime.date.today().toordinal()  # the day number of today (1 January 1 is 1)
        body = json.dumps({"next_id": 3, "blocks": [block(block_id=2)],
                           "allowance": [{"block_id": 2, "day": today, "used_secs": 120}]}).encode()
        os.makedirs(STATE_DIR, exist_ok=True)
        with open(STATE, "wb") as f:
            f.write(body)
        with open(STATE + ".mac", "wb") as f:
            f.write(wmdaemon.state_tag(body, key))
        with wmdaemon.Daemon():
            self.assertEqual(self.request({"method": "add_block", "block": block()})["id"], 3)
        self.assertFalse(os.path.exists(STATE + ".mac"))
        saved = wmdaemon.read_state()
        self.assertEqual(saved["allowance"], [])
        self.assertEqual(saved["breaks"], [{"block_id": 2, "start_unix": 0, "secs": 120, "day": today}])

    def test_expired_active_blocks_are_discarded_on_start(self):
        wmdaemon.write_key(b"e" * 64)
        b = block(block_id=1)
        active = {"block": b, "started_at_unix": 1, "ends_at_unix": 2}
        wmdaemon.write_state({"next_id": 2, "blocks": [b], "active": [active]})
        with wmdaemon.Daemon() as daemon:
            self.assertEqual(self.status()["active"], [])
        self.assertTrue(daemon.has_line("discarded expired active blocks on startup dropped=1"))

    def test_sanitized_notes_reach_the_log_and_the_health_record(self):
        wmdaemon.write_key(b"n" * 64)
        wmdaemon.write_state({"next_id": 5, "blocks": [block(block_id=4, domains=["Example.COM", "*.x.com"])]})
        with wmdaemon.Daemon() as daemon:
            notes = self.status()["health"]["startup_notes"]
        self.assertEqual(notes, [
            "block 4 (saved) Work: domain Example.COM normalized to example.com",
            "block 4 (saved) Work: dropped domain *.x.com: wildcards are not supported \u2014 "
            "reddit.com also blocks www.reddit.com; list other subdomains explicitly"])
        self.assertEqual(len(daemon.log_events("sanitized stored block content")), 2)
        self.assertEqual(wmdaemon.read_state()["blocks"][0]["domains"], ["example.com"])


class Socket(DaemonCase):
    def test_frames_on_one_connection_are_answered_in_order(self):
        with wmdaemon.Daemon() as daemon:
            with wmclient.connect() as sock:
                wmclient.send_raw(sock, wmclient.frame(wmclient.encode({"method": "list_blocks"})) +
                                  wmclient.frame(wmclient.encode({"method": "list_schedules"})))
                self.assertEqual(wmclient.read_reply(sock)["result"], "blocks")
                self.assertEqual(wmclient.read_reply(sock)["result"], "schedules")
            for raw in (b"\x01\x00\x00\x01", wmclient.frame(b"\xef\xbb\xbf{}"),
                        wmclient.frame(b'{"method":"get_status"}\x00'),
                        wmclient.frame(b'{"method":"get_status"}x')):
                with wmclient.connect() as sock:
                    wmclient.send_raw(sock, raw)
                    self.assertTrue(wmclient.closed_without_reply(sock), raw)
            self.assertEqual(self.request({"method": "get_status"})["result"], "status")
        self.assertEqual(len(daemon.log_events("client error")), 4)


class Configuration(DaemonCase):
    def test_block_and_schedule_branches(self):
        with wmdaemon.Daemon():
            self.assertEqual(self.request({"method": "add_block", "block": block(block_id=99, secs_per_day=600)}),
                             {"result": "added", "id": 0})
            stored = self.request({"method": "list_blocks"})["blocks"][0]
            self.assertEqual((stored["allowance"], stored["allowance_secs_per_day"]),
                             ({"kind": "per_day", "secs": 600}, 600))
            self.assertEqual(self.request({"method": "add_block", "block": block(
                allowance={"kind": "per_break", "secs": 120}, secs_per_day=900)})["id"], 1)
            self.assertEqual(self.request({"method": "list_blocks"})["blocks"][1]["allowance_secs_per_day"], 120)
            self.refused({"method": "add_block", "block": block(secs_per_day=90000)},
                         "break allowance cannot exceed 24 hours")
            self.refused({"method": "add_block", "block": block(name="   ")}, "name is required")
            self.ok({"method": "delete_block", "id": 1})
            self.assertEqual(self.request({"method": "add_block", "block": block()})["id"], 2)

            self.refused({"method": "update_block", "block": block(block_id=7)}, "no block with id 7")
            self.refused({"method": "update_block", "block": block(block_id=7, name="")}, "name is required")
            self.ok({"method": "update_block", "block": block(block_id=0, name="Renamed")})

            self.refused({"method": "add_schedule", "schedule": schedule(5, days=0)}, "no block with id 5")
            cases = [
                (dict(days=0), "at least one weekday must be selected"),
                (dict(days=128), "days bitmask has unknown bits set"),
                (dict(start_minute=1440), "start_minute must be 0..1440"),
                (dict(duration_minutes=0), "duration_minutes must be >= 1"),
                (dict(start_minute=1380, duration_minutes=61),
                 "schedule cannot span midnight; split into two schedules instead"),
                (dict(name="   "), "schedule name cannot be empty"),
            ]
            for fields, message in cases:
                self.refused({"method": "add_schedule", "schedule": schedule(0, **fields)}, message)
            self.assertEqual(self.request({"method": "add_schedule", "schedule": schedule(
                0, start_minute=1380, duration_minutes=60)})["id"], 0)
            self.refused({"method": "add_schedule", "schedule": schedule(0, name="Other", start_minute=1380,
                                                                         duration_minutes=60)},
                         "an identical schedule already exists")
            self.ok({"method": "update_schedule", "schedule": schedule(0, start_minute=1380, duration_minutes=60,
                                                                       enabled=False)})
            self.refused({"method": "update_schedule", "schedule": schedule(0, schedule_id=9)},
                         "no schedule with id 9")
            self.refused({"method": "delete_block", "id": 0}, "cannot delete a block referenced by a schedule")
            self.refused({"method": "delete_schedule", "id": 9}, "no schedule with id 9")
            self.ok({"method": "delete_schedule", "id": 0})
            self.ok({"method": "delete_block", "id": 0})
            self.refused({"method": "delete_block", "id": 0}, "no block with id 0")

    def test_a_failed_save_answers_and_changes_nothing(self):
        with wmdaemon.Daemon():
            self.request({"method": "add_block", "block": block()})
            self.request({"method": "add_schedule", "schedule": schedule(0)})
            subprocess.run(["mount", "--bind", STATE_DIR, STATE_DIR], check=True)
            subprocess.run(["mount", "-o", "remount,bind,ro", STATE_DIR], check=True)
            try:
                self.refused({"method": "add_schedule", "schedule": schedule(0, start_minute=600)},
                             "save failed: Read-only file system")
                self.assertEqual(len(self.request({"method": "list_schedules"})["schedules"]), 1)
                self.refused({"method": "set_settings", "settings": {"notifications": False}},
                             "save failed: Read-only file system")
                self.assertTrue(self.status()["settings"]["notifications"])
            finally:
                subprocess.run(["umount", STATE_DIR], check=True)
            # The counter was put back: the next schedule takes the id the failed one would have.
            self.assertEqual(self.request({"method": "add_schedule", "schedule": schedule(0, start_minute=600)})["id"], 1)


class RootOnlySocket(DaemonCase):
    """Run with the harness's --no-group."""

    def test_without_the_group_the_socket_stays_root_only(self):
        try:
            grp.getgrnam("wrenmoore")
            self.skipTest("the group exists in this sandbox")
        except KeyError:
            pass
        with wmdaemon.Daemon() as daemon:
            sock = os.stat("/run/wrenmoore/sock")
            self.assertEqual((sock.st_uid, sock.st_gid, stat.S_IMODE(sock.st_mode)), (0, 0, 0o660))
        self.assertEqual(len(daemon.log_events("group `wrenmoore` not found \u2014 socket will be root-only")), 1)


if __name__ == "__main__":
    unittest.main()

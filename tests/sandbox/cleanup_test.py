"""`wrenmoored cleanup` against a machine left as a stopped daemon leaves it (set up by
cleanup_setup: state with active blocks, hosts region and immutable flag, resolver table,
browser policies of a faked Firefox and Chrome). The service manager is a recording stand-in
whose exit status each test chooses."""

import os
import shutil
import socket
import subprocess
import unittest

import wmclient
import wmdaemon
from daemon_case import HOSTS, KEY_DIR, RUN_DIR, STATE_DIR, DaemonCase

SETUP = os.environ.get("CLEANUP_SETUP", "")
SCRATCH = os.environ.get("WM_SANDBOX_DIR", "/run")
FIREFOX_PRESENCE = "/snap/bin/firefox"
CHROME_PRESENCE = "/opt/google/chrome/chrome"
FIREFOX_POLICY = "/etc/firefox/policies/policies.json"
FIREFOX_RECOVERY = STATE_DIR + "/policies/_etc_firefox_policies_policies.json.orig"
CHROME_POLICY = "/etc/opt/chrome/policies/managed/wrenmoore.json"
BEGIN_MARKER = "# wrenmoore-begin (managed — do not edit)"
ADMIN_POLICY = b'{"policies": {"DisableTelemetry": true,\n  "Homepage": {"URL": "https://intranet.test/"}}}\n'

UNIT_ACTIVE = ("Error: wrenmoored unit is active — stop it first (sudo systemctl stop wrenmoored) "
               "or pass --force\n")
SOCKET_ACCEPTING = ("Error: wrenmoored appears to be running — stop it first (sudo systemctl stop "
                    "wrenmoored) or pass --force\n")


def summary(*lines):
    return "wrenmoore cleanup summary:\n" + "".join(f"  {line}\n" for line in lines)


def table_present():
    return subprocess.run(["nft", "list", "table", "inet", "wrenmoore_doh"],
                          capture_output=True).returncode == 0


def immutable(path):
    out = subprocess.run(["lsattr", "-d", path], capture_output=True, text=True).stdout
    return "i" in out.split()[0] if out else False


class Cleanup(DaemonCase):
    def setUp(self):
        super().setUp()
        for path in ("/etc/firefox", "/etc/opt/chrome", HOSTS + ".wrenmoore.tmp"):
            if os.path.isdir(path):
                shutil.rmtree(path)
            elif os.path.lexists(path):
                os.unlink(path)
        for presence in (FIREFOX_PRESENCE, CHROME_PRESENCE):
            if not os.path.exists(presence):
                with open(presence, "w") as f:
                    f.write("#!/bin/sh\n")
        self.unit_status(3)

    def unit_status(self, status):
        """What the stand-in `systemctl is-active` answers: 0 active, 3 inactive."""
        with open(os.path.join(SCRATCH, "stub-status.systemctl"), "w") as f:
            f.write(f"{status}\n")

    def stopped_daemon_with_block(self):
        os.makedirs(os.path.dirname(FIREFOX_POLICY), exist_ok=True)
        with open(FIREFOX_POLICY, "wb") as f:
            f.write(ADMIN_POLICY)
        out = subprocess.run([SETUP], capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("firefox merged\n", out.stdout)
        self.assertIn("chrome written\n", out.stdout)
        self.assertTrue(immutable(HOSTS))
        self.assertTrue(table_present())
        self.assertEqual(len(wmdaemon.read_state()["active"]), 2)

    def cleanup(self, *flags, user=None):
        args = [wmdaemon.daemon_path(), "cleanup", *flags]
        if user:
            args = ["setpriv", f"--reuid={user}", "--regid=nogroup", "--clear-groups", *args]
        return subprocess.run(args, env=wmdaemon.daemon_env(), capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=60)

    def assert_torn_down(self):
        with open(HOSTS, encoding="utf-8") as f:
            self.assertNotIn(BEGIN_MARKER, f.read())
        self.assertFalse(immutable(HOSTS))
        self.assertFalse(table_present())
        with open(FIREFOX_POLICY, "rb") as f:
            self.assertEqual(f.read(), ADMIN_POLICY)
        self.assertFalse(os.path.exists(FIREFOX_RECOVERY))
        self.assertFalse(os.path.exists(CHROME_POLICY))

    def test_tears_down_what_a_stopped_daemon_left(self):
        self.stopped_daemon_with_block()
        # A write the daemon never finished (the hosts step reuses its own temporary name).
        with open(CHROME_POLICY + ".wrenmoore.tmp", "w") as f:
            f.write("half-written\n")

        out = self.cleanup()
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, summary(
            "immutable bit        done    — chattr -i /etc/hosts",
            "hosts region         done    — managed region removed",
            "stale tmp files      done    — removed " + CHROME_POLICY + ".wrenmoore.tmp",
            "nftables DoH table   done    — cleared (no-op if absent)",
            "browser DoH policies done    — firefox: restored from recovery copy, chrome: removed",
            "state active blocks  done    — cleared 2 active block(s)",
        ))
        self.assert_torn_down()
        self.assertFalse(os.path.exists(CHROME_POLICY + ".wrenmoore.tmp"))
        self.assertEqual(os.stat(HOSTS).st_mode & 0o7777, 0o644)
        # The blocks and schedules stay; only the active ones are gone.
        state = wmdaemon.read_state()
        self.assertEqual(state["active"], [])
        self.assertEqual([b["name"] for b in state["blocks"]], ["Work", "News"])
        self.assertEqual(len(state["schedules"]), 1)
        with open(os.path.join(SCRATCH, "stub-calls")) as f:
            self.assertIn("systemctl is-active --quiet wrenmoored\n", f.read())

        # Again, with nothing left: every step says so, and the administrator's file is theirs.
        again = self.cleanup()
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(again.stdout, summary(
            "immutable bit        done    — chattr -i /etc/hosts",
            "hosts region         skipped — no managed region present",
            "stale tmp files      skipped — none present",
            "nftables DoH table   done    — cleared (no-op if absent)",
            "browser DoH policies skipped — none of ours present (firefox not managed by Wrenmoore)",
            "state active blocks  skipped — no active blocks recorded",
        ))

    def test_after_the_real_daemon_stopped_with_a_block_enforced(self):
        os.makedirs(os.path.dirname(FIREFOX_POLICY), exist_ok=True)
        with open(FIREFOX_POLICY, "wb") as f:
            f.write(ADMIN_POLICY)
        with wmdaemon.Daemon() as daemon:
            self.assertEqual(wmclient.request({"method": "add_block", "block": {
                "id": 0, "name": "Work", "domains": ["reddit.com"], "apps": [], "allowance_secs_per_day": 0,
                "allowance": None, "lock": "normal"}})["result"], "added")
            self.assertEqual(wmclient.request({"method": "start_block", "id": 0, "duration_secs": 3600}),
                             {"result": "ok"})
            daemon.wait_for_line("browser DoH policies:", timeout=30)
            self.assertTrue(os.path.exists(CHROME_POLICY))
        self.assertEqual(daemon.returncode, 0, daemon.output())
        with open(HOSTS, encoding="utf-8") as f:
            self.assertIn(BEGIN_MARKER, f.read())  # stopping undoes nothing

        out = self.cleanup()
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("  hosts region         done    — managed region removed\n", out.stdout)
        self.assertIn("  state active blocks  done    — cleared 1 active block(s)\n", out.stdout)
        self.assert_torn_down()
        state = wmdaemon.read_state()
        self.assertEqual((state["active"], [b["name"] for b in state["blocks"]]), ([], ["Work"]))

    def test_purge_removes_the_daemons_directories(self):
        self.stopped_daemon_with_block()
        out = self.cleanup("--purge")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(out.stdout.endswith(
            "  purge dirs           done    — removed /var/lib/wrenmoore, /etc/wrenmoore\n"),
            out.stdout)
        self.assert_torn_down()
        self.assertFalse(os.path.lexists(STATE_DIR))
        self.assertFalse(os.path.lexists(KEY_DIR))

        again = self.cleanup("--purge")
        self.assertIn("  state active blocks  skipped — no HMAC secret — no trusted state to clear\n"
                      "  purge dirs           skipped — already absent\n", again.stdout)

    def test_refuses_while_the_daemon_runs(self):
        self.stopped_daemon_with_block()
        with open(HOSTS, encoding="utf-8") as f:
            hosts_before = f.read()

        self.unit_status(0)
        out = self.cleanup()
        self.assertEqual((out.returncode, out.stdout, out.stderr), (1, "", UNIT_ACTIVE))

        # The unit reads inactive, but something accepts on the socket.
        self.unit_status(3)
        os.makedirs(RUN_DIR, exist_ok=True)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            listener.bind(RUN_DIR + "/sock")
            listener.listen(1)
            out = self.cleanup("--purge")
            self.assertEqual((out.returncode, out.stdout, out.stderr), (1, "", SOCKET_ACCEPTING))
            with open(HOSTS, encoding="utf-8") as f:
                self.assertEqual(f.read(), hosts_before)
            self.assertTrue(immutable(HOSTS))
            self.assertTrue(table_present())

            # --force goes ahead regardless, without talking to it.
            self.unit_status(0)
            out = self.cleanup("--force")
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assert_torn_down()
        finally:
            listener.close()

    def test_a_dead_socket_does_not_count_as_running(self):
        os.makedirs(RUN_DIR, exist_ok=True)
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(RUN_DIR + "/sock")
        stale.close()  # the file stays, nobody listens: connection refused
        out = self.cleanup()
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("  browser DoH policies skipped — none present\n", out.stdout)

    def test_needs_root(self):
        self.stopped_daemon_with_block()
        for flags in ((), ("--force",), ("--purge", "--force")):
            out = self.cleanup(*flags, user="nobody")
            self.assertEqual((out.returncode, out.stdout, out.stderr),
                             (1, "", "Error: wrenmoored cleanup must run as root\n"), flags)
        self.assertTrue(immutable(HOSTS))

    def test_missing_hosts_file_comes_back_from_its_recovery_copy(self):
        subprocess.run(["chattr", "-i", HOSTS], check=True)
        os.unlink(HOSTS)
        os.makedirs(STATE_DIR, mode=0o700)
        with open(STATE_DIR + "/hosts.orig", "w", encoding="utf-8") as f:
            f.write("127.0.0.1 localhost\n" + BEGIN_MARKER + "\n0.0.0.0 example.com\n"
                    "# wrenmoore-end\n")
        out = self.cleanup()
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("  hosts region         done    — /etc/hosts missing — restored from "
                      "/var/lib/wrenmoore/hosts.orig\n", out.stdout)
        with open(HOSTS, encoding="utf-8") as f:
            self.assertEqual(f.read(), "127.0.0.1 localhost\n")
        self.assertEqual(os.stat(HOSTS).st_mode & 0o7777, 0o644)

    def test_unreadable_hosts_file_fails_and_purge_keeps_the_recovery_copy(self):
        self.stopped_daemon_with_block()
        subprocess.run(["chattr", "-i", HOSTS], check=True)
        os.rename(HOSTS, HOSTS + ".saved")
        os.mkdir(HOSTS)  # reading it fails, and not because it is missing
        try:
            out = self.cleanup("--purge")
        finally:
            os.rmdir(HOSTS)
            os.rename(HOSTS + ".saved", HOSTS)
        self.assertEqual(out.returncode, 1)
        self.assertIn("  hosts region         FAILED  — reading /etc/hosts — refusing to restore "
                      "over it: Is a directory\n", out.stdout)
        self.assertIn("  purge dirs           skipped — hosts strip failed — keeping state and "
                      "recovery copy\n", out.stdout)
        self.assertEqual(out.stderr, "Error: hosts cleanup failed — /etc/hosts may still contain "
                         "the managed region: reading /etc/hosts — refusing to restore over it: "
                         "Is a directory\n")
        self.assertTrue(os.path.isdir(STATE_DIR))
        self.assertTrue(os.path.isdir(KEY_DIR))


if __name__ == "__main__":
    unittest.main()

"""The enforcement sync through the real daemon: the hosts region with its immutable flag, the
resolver table, the cache flush, the loopback proxy's ports, drift repair, and the health record."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import uuid

import wmdaemon
from daemon_case import HOSTS, DaemonCase, block

MARKER = "# wrenmoore-begin (managed \u2014 do not edit)"
RECOVERY = "/var/lib/wrenmoore/hosts.orig"
STUB_CALLS = os.path.join(os.environ.get("WM_SANDBOX_DIR", "/run"), "stub-calls")


def read_hosts():
    with open(HOSTS, encoding="utf-8") as f:
        return f.read()


def immutable(path=HOSTS):
    out = subprocess.run(["lsattr", "-d", path], capture_output=True, text=True).stdout
    return "i" in out.split()[0] if out else False


def table_present():
    return subprocess.run(["nft", "list", "table", "inet", "wrenmoore_doh"], capture_output=True).returncode == 0


def flushes():
    try:
        with open(STUB_CALLS) as f:
            return sum(1 for line in f if line.startswith("resolvectl flush-caches"))
    except FileNotFoundError:
        return 0


def chattr_is_stubbed():
    run = subprocess.run(["/usr/bin/chattr", "-i", "/dev/null"], capture_output=True, text=True)
    return "sandbox stand-in" in run.stderr


class EnforceCase(DaemonCase):
    def setUp(self):
        super().setUp()
        if chattr_is_stubbed():
            self.skipTest("chattr is a failing stand-in in this sandbox")
        with open(HOSTS, "w") as f:
            f.write("127.0.0.1 localhost")  # no final line feed

    def health(self):
        return self.status()["health"]

    def start_block(self, duration=3600, instant_breaks=False, domains=("A.Example", "www.b.example")):
        self.ok({"method": "set_settings", "settings": {"notifications": True, "instant_breaks": instant_breaks}})
        self.request({"method": "add_block", "block": block(domains=domains)})
        self.ok({"method": "start_block", "id": 0, "duration_secs": duration})


class Apply(EnforceCase):
    def test_region_flag_table_and_their_removal(self):
        with wmdaemon.Daemon():
            self.start_block(duration=10)
            self.assertEqual(read_hosts(), "127.0.0.1 localhost\n" + MARKER + "\n\n0.0.0.0 a.example\n"
                             "0.0.0.0 www.a.example\n0.0.0.0 www.b.example\n# wrenmoore-end\n")
            self.assertTrue(immutable())
            with open(RECOVERY) as f:
                self.assertEqual(f.read(), "127.0.0.1 localhost\n")
            self.assertTrue(table_present())
            health = self.health()
            self.assertEqual((health["hosts"], health["nft"], health["proxy"]),
                             ({"kind": "locked"}, {"kind": "ok"}, "off"))
            self.assertIsNone(health["last_error"])
            self.wait_until(lambda: not self.status()["active"], 30, "the block's end")
            self.wait_until(lambda: MARKER not in read_hosts(), 10, "the region's removal")
            self.assertEqual(read_hosts(), "127.0.0.1 localhost\n")
            self.assertFalse(immutable())
            # The table goes after the region, in the same sync.
            self.wait_until(lambda: self.health()["nft"] == {"kind": "not_applicable"}, 10, "the table's removal")
            self.assertFalse(table_present())
            self.assertEqual(self.health()["hosts"], {"kind": "not_applicable"})

    def test_quiet_ticks_change_nothing(self):
        with wmdaemon.Daemon():
            self.start_block()
            before = os.stat(HOSTS)
            calls = flushes()
            self.assertGreaterEqual(calls, 1)
            time.sleep(3.5)
            after = os.stat(HOSTS)
            self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
            self.assertEqual(flushes(), calls)

    def test_instant_breaks_hold_the_proxy_ports(self):
        with wmdaemon.Daemon():
            self.start_block(instant_breaks=True)
            self.assertIn("127.0.0.1 a.example\n", read_hosts())
            health = self.health()
            self.assertEqual(health["proxy"], "holding")
            self.assertFalse(self.status()["instant_breaks_degraded"])
            for port in (80, 443):
                with self.assertRaises(OSError):
                    probe = socket.socket()
                    probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    try:
                        probe.bind(("127.0.0.1", port))
                    finally:
                        probe.close()
            # Turning instant breaks off gives the ports back and points the names at 0.0.0.0.
            self.ok({"method": "set_settings", "settings": {"notifications": True, "instant_breaks": False}})
            self.wait_until(lambda: self.health()["proxy"] == "off", 10, "the proxy's release")
            self.wait_until(lambda: "0.0.0.0 a.example\n" in read_hosts(), 10, "the sink's change")

    def test_a_taken_port_degrades_the_proxy(self):
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", 80))
        holder.listen()
        try:
            with wmdaemon.Daemon() as daemon:
                self.start_block(instant_breaks=True)
                self.assertEqual(self.health()["proxy"], "degraded")
                self.assertTrue(self.status()["instant_breaks_degraded"])
                self.assertIn("0.0.0.0 a.example\n", read_hosts())
            self.assertTrue(daemon.has_line("could not bind loopback port \u2014 proxy degraded"))
            self.assertTrue(daemon.has_line("port=80"))
        finally:
            holder.close()

    def test_a_break_lifts_its_names(self):
        with wmdaemon.Daemon():
            self.ok({"method": "set_settings", "settings": {"notifications": True, "instant_breaks": False}})
            self.request({"method": "add_block", "block": block(name="A", domains=["shared.example", "a.example"],
                                                                allowance={"kind": "per_break", "secs": 60})})
            self.request({"method": "add_block", "block": block(name="B", domains=["shared.example"])})
            self.ok({"method": "start_block", "id": 0, "duration_secs": 3600})
            self.ok({"method": "start_block", "id": 1, "duration_secs": 3600})
            self.ok({"method": "take_break", "block_id": 0, "secs": 60, "challenge": None})
            entries = {line.split()[1] for line in read_hosts().splitlines() if line.startswith("0.0.0.0 ")}
            self.assertEqual(entries, {"shared.example", "www.shared.example"})


class Apps(DaemonCase):
    """Blocked applications: the daemon's watcher kills them and the statistics count them."""

    def victim(self, scratch, name):
        exe = os.path.join(scratch, name)
        shutil.copy("/bin/sleep", exe)
        os.chmod(exe, 0o755)
        return subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", exe, "300"])

    def test_each_matcher_kind_kills_and_counts(self):
        scratch = tempfile.mkdtemp(dir=os.environ.get("WM_SANDBOX_DIR"))
        os.chmod(scratch, 0o755)
        tag = uuid.uuid4().hex[:8]
        names = {kind: f"wmv-{kind[:3]}-{tag}" for kind in ("exe_path", "basename", "cmdline")}
        apps = [{"kind": "exe_path", "path": os.path.join(scratch, names["exe_path"])},
                {"kind": "basename", "name": names["basename"]},
                {"kind": "cmdline", "contains": names["cmdline"]}]
        victims = [self.victim(scratch, n) for n in names.values()]
        survivor = subprocess.Popen([os.path.join(scratch, names["basename"]), "300"])  # root's: spared
        try:
            with wmdaemon.Daemon():
                self.request({"method": "add_block", "block": block(domains=[], apps=apps)})
                started = time.monotonic()
                self.ok({"method": "start_block", "id": 0, "duration_secs": 3600})
                for v in victims:
                    v.wait(timeout=10)
                    self.assertEqual(v.returncode, -signal.SIGKILL)
                # The watcher sweeps every 500 ms: a few periods at most, even on a loaded machine.
                self.assertLess(time.monotonic() - started, 5)
                self.assertIsNone(survivor.poll())
                self.wait_until(lambda: self.request({"method": "get_usage_stats"})["totals"]["app_kills"] == 3,
                                10, "three kills in the statistics")
        finally:
            survivor.kill()
            survivor.wait()


class Drift(EnforceCase):
    """Each test waits for the 30-second drift check; CTest runs them as entries of their own.
    The wait ends once every effect of the repair is there, whatever order it comes in."""

    DRIFT_DEADLINE = 60

    def test_a_deleted_table_is_reinstalled(self):
        with wmdaemon.Daemon() as daemon:
            self.start_block()
            subprocess.run(["nft", "delete", "table", "inet", "wrenmoore_doh"], check=True)
            self.wait_until(lambda: table_present() and self.health()["nft_reinstalls"] == 1,
                            self.DRIFT_DEADLINE, "the table's return")
            self.assertEqual(self.health()["nft"], {"kind": "ok"})
        self.assertTrue(daemon.has_line("nftables DoH table drifted (firewall reload?) \u2014 re-installing"))

    def test_a_region_stripped_by_hand_comes_back(self):
        with wmdaemon.Daemon() as daemon:
            self.start_block()
            calls = flushes()
            subprocess.run(["chattr", "-i", HOSTS], check=True)
            with open(HOSTS, "w") as f:
                f.write("127.0.0.1 localhost\n")
            self.wait_until(lambda: MARKER in read_hosts() and immutable(), self.DRIFT_DEADLINE,
                            "the region's return")
            self.assertEqual(self.health()["hosts_reapplies"], 1)  # counted before the repair
            self.assertEqual(flushes(), calls)  # a repair is not a change of names
        self.assertTrue(daemon.has_line("enforcement drift detected \u2014 re-applying"))


class FailingChattr(DaemonCase):
    """Run with chattr replaced by a failing stand-in."""

    def test_the_region_is_written_and_reported_unlocked(self):
        if not chattr_is_stubbed():
            self.skipTest("chattr is the real tool in this sandbox")
        with wmdaemon.Daemon():
            self.request({"method": "add_block", "block": block(domains=["a.example"])})
            self.ok({"method": "start_block", "id": 0, "duration_secs": 3600})
            self.assertIn(" a.example\n", read_hosts())
            hosts = self.status()["health"]["hosts"]
            self.assertEqual(hosts["kind"], "unlocked")
            self.assertIn("chattr +i /etc/hosts failed: chattr: failed (sandbox stand-in)", hosts["reason"])


if __name__ == "__main__":
    unittest.main()

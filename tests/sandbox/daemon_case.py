"""A test case base for tests of the real daemon inside the sandbox: every test starts from a
machine on which the daemon never ran (no key, no state, the original hosts file, no table)."""

import os
import shutil
import subprocess
import time
import unittest

import wmclient
import wmdaemon

HOSTS = "/etc/hosts"
STATE_DIR = "/var/lib/wrenmoore"
KEY_DIR = "/etc/wrenmoore"
RUN_DIR = "/run/wrenmoore"


def _mount_points():
    with open("/proc/self/mountinfo") as f:
        return {line.split()[4] for line in f}


def _interfaces():
    with open("/proc/net/dev") as f:
        return sorted(line.split(":")[0].strip() for line in f.readlines()[2:])


def assert_in_sandbox():
    points = _mount_points()
    if (os.environ.get("WM_SANDBOX") != "1" or not {"/etc", "/run", "/var/lib"} <= points
            or _interfaces() != ["lo"]):
        raise RuntimeError("these tests change /etc/hosts and nftables: run them in the sandbox")


class DaemonCase(unittest.TestCase):
    original_hosts = None

    @classmethod
    def setUpClass(cls):
        assert_in_sandbox()
        if DaemonCase.original_hosts is None:
            with open(HOSTS, "rb") as f:
                DaemonCase.original_hosts = f.read()

    def setUp(self):
        subprocess.run(["chattr", "-i", HOSTS], capture_output=True)
        with open(HOSTS, "wb") as f:
            f.write(DaemonCase.original_hosts)
        subprocess.run(["nft", "delete", "table", "inet", "wrenmoore_doh"], capture_output=True)
        for path in (STATE_DIR, KEY_DIR, RUN_DIR):
            shutil.rmtree(path, ignore_errors=True)

    def request(self, obj, **kw):
        return wmclient.request(obj, **kw)

    def ok(self, obj):
        reply = self.request(obj)
        self.assertEqual(reply, {"result": "ok"}, obj)
        return reply

    def refused(self, obj, message):
        self.assertEqual(self.request(obj), {"result": "error", "message": message}, obj)

    def status(self):
        reply = self.request({"method": "get_status"})
        self.assertEqual(reply["result"], "status")
        return reply

    def wait_until(self, predicate, timeout, what):
        """The first true value of `predicate`, polled until `timeout` seconds have passed (and
        once more then, so that a slow poll still gets its last look)."""
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                self.fail(f"{what} did not happen within {timeout} s")
            time.sleep(0.1)

    def logged(self, daemon, message):
        """The daemon's log lines so far that hold `message`."""
        return [line for line in daemon.lines if message in line]

    def status_when(self, condition, timeout, what):
        """The first status reply for which `condition(status)` holds: the checks that follow
        look at that very reply, not at a later one in which time has moved on."""
        def matching():
            status = self.status()
            return status if condition(status) else None
        return self.wait_until(matching, timeout, what)


def block(name="Work", domains=("example.com",), apps=(), allowance=None, secs_per_day=0,
          lock="normal", block_id=0):
    return {"id": block_id, "name": name, "domains": list(domains), "apps": list(apps),
            "allowance_secs_per_day": secs_per_day, "allowance": allowance, "lock": lock}


def schedule(block_id, name="Mornings", days=127, start_minute=540, duration_minutes=60,
             enabled=True, schedule_id=0):
    return {"id": schedule_id, "name": name, "block_id": block_id, "days": days,
            "start_minute": start_minute, "duration_minutes": duration_minutes,
            "enabled": enabled}

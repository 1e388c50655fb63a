"""The daemon's socket under attack by another member of the group (`nobody`): frames that never
end, more connections than the daemon has descriptors, a daemon out of descriptors. Meanwhile a
fresh member (`daemon`) must still get its status promptly, and the daemon's memory must stay
bounded and go back when the attack ends.

The attacker and the member run as child processes under their own uids (the caps are per peer
uid); the functions they run are at the end of this file."""

import json
import os
import pwd
import grp
import resource
import selectors
import statistics
import struct
import subprocess
import sys
import time
import unittest

import wmclient
import wmdaemon
from daemon_case import DaemonCase

ATTACKER = "nobody"
MEMBER = "daemon"
PER_USER_CAP = 16  # connections the daemon keeps open for one uid
MIB = 1 << 20


def resident_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


def sanitized(pid):
    with open(f"/proc/{pid}/maps") as f:
        return any("libasan" in line or "libubsan" in line for line in f)


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Member:
    """A child process under `user`, a member of group wrenmoore, running one function of this
    file; it talks in JSON lines on standard output and takes commands on standard input."""

    def __init__(self, user, function, *args, module="daemon_limits_test"):
        """`user` is a name, or a uid that need not have one (with group nogroup)."""
        if isinstance(user, int):
            uid, gid = user, grp.getgrnam("nogroup").gr_gid
        else:
            entry = pwd.getpwnam(user)
            uid, gid = entry.pw_uid, entry.pw_gid
        code = f"import {module} as t; t.{function}(*{list(args)!r})"
        self.process = subprocess.Popen(
            [sys.executable, "-c", code], user=uid, group=gid,
            extra_groups=[grp.getgrnam("wrenmoore").gr_gid], env=dict(os.environ),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def hear(self):
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError(f"the child ended (status {self.process.wait()})")
        return json.loads(line)

    def tell(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def finish(self):
        self.process.stdin.close()
        self.process.wait(60)
        self.process.stdout.close()


def status_times_ms(count=5):
    """How long each of `count` get_status requests of a fresh member took."""
    member = Member(MEMBER, "timed_status_requests", count)
    try:
        return member.hear()
    finally:
        member.finish()


class Attacks(DaemonCase):
    def assert_prompt(self, times):
        # The aim is an answer within 100 ms; the median keeps one scheduling hiccup of a loaded
        # machine from failing the run.
        self.assertLess(statistics.median(times), 100, times)

    def test_stalled_frames_are_bounded_in_memory_and_time(self):
        with wmdaemon.Daemon() as daemon:
            self.assert_prompt(status_times_ms())
            baseline = resident_mib(daemon.pid)
            # Frames of half the user's share: two fit it and stall, the rest are refused.
            attacker = Member(ATTACKER, "stalled_frames", 32, 4 << 20)
            try:
                self.assertEqual(attacker.hear(), "sent")
                held, times = [], []
                for _ in range(3):
                    held.append(resident_mib(daemon.pid) - baseline)
                    times += status_times_ms()
                closed_after = attacker.hear()
            finally:
                attacker.finish()
            time.sleep(0.5)
            after = resident_mib(daemon.pid) - baseline
            print(f"\nstalled frames: daemon RSS {baseline:.0f} MiB, +{max(held):.1f} MiB under "
                  f"attack, +{after:.1f} MiB after; get_status {times} ms", file=sys.stderr)

            self.assertLess(max(held), 64)
            self.assertLess(after, 8)
            self.assert_prompt(times)
            # Those over the caps are closed at once, the others when their frame's 10 s are up.
            late = [t for t in closed_after if t >= 5]
            self.assertTrue(late, closed_after)
            for t in late:
                self.assertTrue(9.8 <= t < 13, closed_after)
            self.assertTrue(all(t < 3 for t in closed_after if t < 5), closed_after)
        for message in ("too many connections from one user",
                        "unfinished frames of one user hold too much memory",
                        "frame not complete within its time limit"):
            self.assertEqual(len(self.logged(daemon, message)), 1, daemon.output())
        self.assertIn("uid=65534 cap=16 refused=1",
                      self.logged(daemon, "too many connections from one user")[0])
        self.assertFalse(self.logged(daemon, "client error"), daemon.output())

    def test_idle_connections_of_one_user_leave_room_for_the_others(self):
        with wmdaemon.Daemon() as daemon:
            # The service's default limit of open files.
            resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE, (1024, 1024))
            at_rest = open_descriptors(daemon.pid)
            attacker = Member(ATTACKER, "idle_connections", 1100)
            try:
                opened = attacker.hear()
                if opened == "skip":
                    self.skipTest("the attacker cannot hold 1100 descriptors here")
                self.assertEqual(opened, PER_USER_CAP)
                held = open_descriptors(daemon.pid) - at_rest
                rss = resident_mib(daemon.pid)
                times = status_times_ms()
                print(f"\nidle connections: daemon holds {held} more descriptors, RSS {rss:.0f} "
                      f"MiB; get_status {times} ms", file=sys.stderr)
                self.assert_prompt(times)
                self.assertLessEqual(held, PER_USER_CAP + 2)
                # Silence between frames is not a frame that stalled: they stay open.
                time.sleep(3)
                attacker.tell("count")
                self.assertEqual(attacker.hear(), PER_USER_CAP)
            finally:
                attacker.finish()
            # Their places come back when they go.
            again = Member(ATTACKER, "timed_status_requests", 1)
            self.assertEqual(len(again.hear()), 1)
            again.finish()
        refusals = self.logged(daemon, "too many connections from one user")
        self.assertEqual(len(refusals), 1, daemon.output())
        self.assertIn("uid=65534 cap=16 refused=1", refusals[0])
        self.assertFalse(self.logged(daemon, "accept failed"), daemon.output())

    def test_accept_failures_are_warned_about_once_and_retried(self):
        with wmdaemon.Daemon() as daemon:
            if sanitized(daemon.pid):
                self.skipTest("the sanitizers' runtime needs descriptors of its own for its checks "
                              "and aborts a daemon that has none left")
            # Room for one more descriptor only: the next accepts fail with EMFILE.
            soft, hard = resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE)
            room = open_descriptors(daemon.pid) + 1
            resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE, (room, hard))
            waiting = [wmclient.connect() for _ in range(3)]
            time.sleep(2)  # some twenty retries
            failures = self.logged(daemon, "accept failed")
            resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE, (soft, hard))
            # The connections left waiting are taken once descriptors are free again.
            for sock in waiting:
                wmclient.send_request(sock, {"method": "get_status"})
                self.assertEqual(wmclient.read_reply(sock, timeout=10)["result"], "status")
                sock.close()
        self.assertEqual(len(failures), 1, daemon.output())
        self.assertIn("Too many open files", failures[0])
        self.assertIn("failures=1", failures[0])


# ---- What the children run -----------------------------------------------------------------

def _say(value):
    print(json.dumps(value), flush=True)


def _closing_times(socks, started, timeout):
    """Seconds from `started[i]` until the daemon closed socks[i], as they close."""
    closed = [None] * len(socks)
    selector = selectors.DefaultSelector()
    for index, sock in enumerate(socks):
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_READ, index)
    deadline = time.monotonic() + timeout
    while any(t is None for t in closed) and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=0.05):
            index = key.data
            try:
                if key.fileobj.recv(1):
                    raise AssertionError("the daemon answered a frame it should have dropped")
            except ConnectionResetError:
                pass
            closed[index] = time.monotonic() - started[index]
            selector.unregister(key.fileobj)
    return closed


def stalled_frames(count, length=wmclient.MAX_FRAME_LEN):
    """`count` connections that each announce a frame of `length` bytes (the largest unless
    told) and send all of it but the last byte."""
    socks = [wmclient.connect(timeout=60) for _ in range(count)]
    frame = struct.pack(">I", length) + b" " * (length - 1)
    started = []
    for sock in socks:
        started.append(time.monotonic())
        wmclient.send_raw(sock, frame, tolerate_close=True)
    _say("sent")
    _say(_closing_times(socks, started, timeout=30))


def _still_open(socks):
    selector = selectors.DefaultSelector()
    for sock in socks:
        selector.register(sock, selectors.EVENT_READ)
    closed = {key.fileobj for key, _ in selector.select(timeout=0)}
    return [sock for sock in socks if sock not in closed]


def idle_connections(count):
    """`count` connections that never send a byte; reports how many the daemon keeps open, and
    again on each "count" command."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < count + 64:
        _say("skip")
        return
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    socks = [wmclient.connect(timeout=30) for _ in range(count)]
    time.sleep(1)
    _say(len(_still_open(socks)))
    for command in sys.stdin:
        if command.strip() == "count":
            _say(len(_still_open(socks)))


def timed_status_requests(count):
    """Milliseconds each of `count` get_status requests took, on a fresh connection each."""
    times = []
    for _ in range(count):
        started = time.monotonic()
        reply = wmclient.request({"method": "get_status"}, timeout=30)
        times.append(round((time.monotonic() - started) * 1000, 1))
        assert reply["result"] == "status", reply
    _say(times)


if __name__ == "__main__":
    unittest.main()

"""Fair shares at the daemon's socket, attacked by members of the group under uids of their own:
sixteen uids, or the subordinate range of one login (a user namespace whose map root writes, as
`newuidmap` does), holding every connection they may; unread large replies; one member holding
his share of the room for frames still arriving; the settings password guessed online. Meanwhile
a fresh member (`daemon`) and root must still be served.

The attackers run as child processes (Member of daemon_limits_test); the functions they run are
at the end of this file."""

import ctypes
import os
import resource
import select
import selectors
import signal
import socket
import struct
import sys
import time
import unittest

import wmclient
import wmdaemon
from daemon_case import DaemonCase, block
from daemon_limits_test import (MEMBER, ATTACKER, PER_USER_CAP, Member, resident_mib,
                                status_times_ms, _say, _still_open as _open)

MODULE = "daemon_fairness_test"
MEMBERS_ROOM = 240  # the 256 in all, less root's reserve
REPLY_BUDGET_MIB = 32  # what one user's unread replies may hold
WRONG = "incorrect password"
SLOWED = "too many password attempts \u2014 wait a few seconds and try again"
PASSWORD = "right horse"


def root_status_replies(count=5):
    replies = 0
    for _ in range(count):
        if wmclient.request({"method": "get_status"}, timeout=10)["result"] == "status":
            replies += 1
    return replies


class Fairness(DaemonCase):
    def assert_others_are_served(self):
        times = status_times_ms()
        self.assertEqual(len(times), 5)
        self.assertLess(sorted(times)[2], 500, times)
        self.assertEqual(root_status_replies(), 5)
        return times

    def test_sixteen_uids_holding_all_they_may_leave_room_for_a_fresh_member_and_root(self):
        with wmdaemon.Daemon() as daemon:
            resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE, (1024, 1024))
            attackers = [Member(100001 + i, "idle_connections", PER_USER_CAP, module=MODULE)
                         for i in range(16)]
            try:
                held = sum(a.hear() for a in attackers)
                times = self.assert_others_are_served()
                for a in attackers:
                    a.tell("count")
                still = sum(a.hear() for a in attackers)
            finally:
                for a in attackers:
                    a.finish()
            print(f"\n16 uids: {held} connections held, {still} after the others' requests; "
                  f"get_status {times} ms", file=sys.stderr)
            self.assertLessEqual(still, MEMBERS_ROOM)
            self.assertGreaterEqual(still, MEMBERS_ROOM - 16)
        self.assertTrue(self.logged(daemon, "closing the longest-idle one of the user holding "
                                            "the most"), daemon.output())
        self.assertFalse(self.logged(daemon, "client error"), daemon.output())

    def test_a_subordinate_range_of_one_login_leaves_room_for_a_fresh_member_and_root(self):
        with wmdaemon.Daemon() as daemon:
            resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE, (1024, 1024))
            login = Member(100100, "subordinate_range", 32, PER_USER_CAP, module=MODULE)
            try:
                pid = login.hear()["pid"]
                # What newuidmap writes for a login with the subordinate range 300000-300031.
                with open(f"/proc/{pid}/uid_map", "w") as f:
                    f.write("0 300000 32\n")
                login.tell("mapped")
                held = login.hear()
                times = self.assert_others_are_served()
                login.tell("count")
                still = login.hear()
            finally:
                login.finish()
            print(f"\nsubordinate range of 32 uids: {held} connections held, {still} after the "
                  f"others' requests; get_status {times} ms", file=sys.stderr)
            self.assertGreaterEqual(held, MEMBERS_ROOM - 16)
            self.assertLessEqual(still, MEMBERS_ROOM)
        peers = self.logged(daemon, "uid=3000")
        self.assertTrue(peers, "the daemon saw the range's host uids: " + daemon.output())

    def test_unread_large_replies_are_held_within_the_budget(self):
        # Quarantined memory of the sanitizers would hide what the daemon gives back.
        options = os.environ.get("ASAN_OPTIONS", "")
        env = {"ASAN_OPTIONS": "quarantine_size_mb=0" + (":" + options if options else "")}
        with wmdaemon.Daemon(env=env) as daemon:
            # 14 blocks of 5000 domains: a list_blocks reply of some 12 MiB.
            for b in range(14):
                long_labels = ".".join(c * 50 for c in "abc")
                domains = [f"{long_labels}.d{b}x{i:04}.example.org" for i in range(5000)]
                reply = wmclient.request({"method": "add_block",
                                          "block": block(name=f"Big {b}", domains=domains)},
                                         timeout=60)
                self.assertEqual(reply["result"], "added", reply)
            size = len(wmclient.encode(wmclient.request({"method": "list_blocks"}, timeout=60)))
            time.sleep(0.5)
            before = resident_mib(daemon.pid)
            attacker = Member(ATTACKER, "unread_replies", 16, module=MODULE)
            try:
                peak = before
                deadline = time.monotonic() + 8
                while time.monotonic() < deadline:
                    peak = max(peak, resident_mib(daemon.pid))
                    time.sleep(0.1)
                times = status_times_ms()
                closed = attacker.hear()
            finally:
                attacker.finish()
            time.sleep(1)
            after = resident_mib(daemon.pid)
            print(f"\nunread replies of {size / (1 << 20):.1f} MiB on 16 connections: daemon RSS "
                  f"{before:.0f} MiB before, {peak:.0f} MiB at most, {after:.0f} MiB after; "
                  f"closed unanswered {sum(1 for c in closed if c and not c[1])}, answered in "
                  f"part and closed at the frame's time limit "
                  f"{sum(1 for c in closed if c and c[1])}; get_status {times} ms",
                  file=sys.stderr)
            self.assertNotIn(None, closed, "connections the daemon never closed")
            self.assertGreater(size, 11 << 20)
            # Two replies fit the user's budget: they begin to arrive and wait out the frame's
            # 10 s. The rest are dropped and their connections closed as soon as they are made
            # (one after another, however slowly a busy machine makes them).
            answered = [seconds for seconds, answered in closed if answered]
            self.assertEqual(len(answered), 2, closed)
            self.assertTrue(all(seconds >= 9.5 for seconds in answered), closed)
            # Beside what the budget holds, the two worker threads may each be making a reply
            # (its objects and its text) at the moment; nothing grows with the connections.
            self.assertLess(peak - before, REPLY_BUDGET_MIB + 2 * 32)
            self.assertLess(after - before, 32)
        self.assertEqual(len(self.logged(daemon, "replies waiting for slow readers hold too much "
                                                 "memory")), 1, daemon.output())

    def test_one_members_share_of_the_frame_room_leaves_room_for_the_others_edits(self):
        with wmdaemon.Daemon() as daemon:
            attacker = Member(ATTACKER, "hold_frame_share", 25, module=MODULE)
            editor = None
            try:
                self.assertEqual(attacker.hear(), "sent")
                editor = Member(MEMBER, "large_edits", 40, module=MODULE)
                added = editor.hear()
                rooted = large_edits(5, report=False)
            finally:
                attacker.finish()
                if editor:
                    editor.finish()
            print(f"\nwhile one member holds his share: {added}/40 add_block of 7 KiB from "
                  f"another, {rooted}/5 from root", file=sys.stderr)
            self.assertEqual(added, 40)
            self.assertEqual(rooted, 5)
        self.assertTrue(self.logged(daemon, "unfinished frames of one user hold too much memory"),
                        daemon.output())

    def guesses(self, guessers):
        """Starts the guessers, then an honest member's attempt with the right password while
        they guess; what each guesser counted, and the honest attempt's reply and seconds."""
        try:
            time.sleep(10)
            started = time.monotonic()
            honest = wmclient.request({"method": "unlock", "password": PASSWORD}, timeout=30)
            honest_seconds = time.monotonic() - started
            counts = [g.hear() for g in guessers]
        finally:
            for g in guessers:
                g.finish()
        return counts, honest, honest_seconds

    def test_password_guessing_is_slowed_for_one_uid_and_for_many(self):
        with wmdaemon.Daemon() as daemon:
            self.assertEqual(wmclient.request({"method": "set_password", "old": None,
                                               "new": PASSWORD}, timeout=30)["result"], "ok")
            figures = {}
            for name, users in (("16 connections of one uid", [ATTACKER]),
                                ("16 uids", [100201 + i for i in range(16)])):
                per = 16 // len(users)
                counts, honest, seconds = self.guesses(
                    [Member(u, "guess_passwords", "unlock", per, 30, module=MODULE)
                     for u in users])
                verified = sum(c["verified"] for c in counts)
                # Once the guessing stops, the right password unlocks after the wait.
                reply, after = unlock_once_allowed()
                figures[name] = {"verified": verified,
                                 "turned away": sum(c["slowed"] for c in counts),
                                 "honest attempt": [honest.get("message", "ok"),
                                                    round(seconds, 2)],
                                 "unlocked after": round(after, 2)}
                print(f"\n{name}: {figures[name]}", file=sys.stderr)
                # An honest attempt is always answered well within the window's 10 s; during an
                # attack it may be turned away, never wrongly told its password is wrong.
                self.assertLess(seconds, 5, honest)
                # Turned away attempts wait a second for their reply: a loop of them costs little.
                self.assertLess(figures[name]["turned away"], 16 * 31, figures)
                self.assertTrue(honest == {"result": "ok"} or honest.get("message") == SLOWED,
                                honest)
                self.assertLessEqual(verified, 60, figures)
                self.assertGreater(verified, 0, figures)
                self.assertEqual(reply, {"result": "ok"})
                self.assertLess(after, 8)
        warnings = self.logged(daemon, "repeated incorrect passwords")
        # One a minute at most (the two phases take some 70 s), with the count.
        self.assertTrue(1 <= len(warnings) <= 2, daemon.output())
        self.assertIn("failed=", warnings[0])
        self.assertNotIn("guess", daemon.output())
        self.assertNotIn(PASSWORD, daemon.output())

        # set_password with `old` goes through the same throttle; a fresh start has no grant, so
        # `old` is checked.
        with wmdaemon.Daemon() as daemon:
            guesser = Member(ATTACKER, "guess_passwords", "set_password", 16, 10, module=MODULE)
            old_checked = guesser.hear()
            guesser.finish()
            # The last guesses' turns may still be pending: the pause ends within a few seconds.
            reply, after = unlock_once_allowed()
            print(f"\nset_password with old, 16 connections of one uid, 10 s: {old_checked}, "
                  f"unlocked after {after:.2f} s", file=sys.stderr)
            self.assertLessEqual(old_checked["verified"], 5 + 10)
            self.assertEqual(reply, {"result": "ok"})
            self.assertLess(after, 8)


def unlock_once_allowed(limit=10):
    """Unlocks with the right password, trying again each second while attempts are turned
    away; the last reply and the seconds it took."""
    started = time.monotonic()
    reply = wmclient.request({"method": "unlock", "password": PASSWORD}, timeout=30)
    while reply.get("message") == SLOWED and time.monotonic() - started < limit:
        time.sleep(1)
        reply = wmclient.request({"method": "unlock", "password": PASSWORD}, timeout=30)
    return reply, time.monotonic() - started


# ---- What the children run -----------------------------------------------------------------

def _connect_all(count):
    socks = []
    for _ in range(count):
        try:
            socks.append(wmclient.connect(timeout=30))
        except OSError:
            pass
    time.sleep(1)
    return socks


def idle_connections(count):
    """`count` connections that never send a byte; reports how many the daemon keeps open, and
    again on each "count" command."""
    socks = _connect_all(count)
    _say(len(_open(socks)))
    for command in sys.stdin:
        if command.strip() == "count":
            _say(len(_open(socks)))


CLONE_NEWUSER = 0x10000000


def subordinate_range(uids, per_uid):
    """A login in a user namespace of its own: once root has mapped its uids 0..`uids`-1 to a
    range of host uids, one child per uid holds `per_uid` idle connections. Reports how many
    stay open, and again on each "count" command."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWUSER) != 0:
        raise OSError(ctypes.get_errno(), "unshare")
    _say({"pid": os.getpid()})
    assert sys.stdin.readline().strip() == "mapped"
    children = []
    for uid in range(uids):
        to_child, from_parent = os.pipe()
        to_parent, from_child = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.setuid(uid)
            socks = _connect_all(per_uid)
            commands = os.fdopen(to_child)
            answers = os.fdopen(from_child, "w")
            for _ in commands:
                answers.write(f"{len(_open(socks))}\n")
                answers.flush()
            os._exit(0)
        children.append((pid, os.fdopen(from_parent, "w"), os.fdopen(to_parent)))

    def count():
        total = 0
        for _, ask, answer in children:
            ask.write("count\n")
            ask.flush()
            total += int(answer.readline())
        return total

    _say(count())
    for command in sys.stdin:
        if command.strip() == "count":
            _say(count())
    for pid, _, _ in children:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)


def unread_replies(count):
    """`count` connections that each ask for the list of blocks and never read; reports, per
    connection, the seconds until the daemon closed it and whether any of the reply came."""
    socks = [wmclient.connect(timeout=30) for _ in range(count)]
    started = []
    for sock in socks:
        started.append(time.monotonic())
        wmclient.send_request(sock, {"method": "list_blocks"})
    closed = [None] * count
    # Nothing is read (that would free the daemon's budget): the daemon's close shows as the
    # peer's hang-up, and a peek then tells whether the reply had begun to arrive.
    poller = select.poll()
    index_of = {}
    for index, sock in enumerate(socks):
        poller.register(sock, select.POLLRDHUP | select.POLLHUP)
        index_of[sock.fileno()] = index
    deadline = time.monotonic() + 30
    while any(t is None for t in closed) and time.monotonic() < deadline:
        for fd, _ in poller.poll(50):
            index = index_of[fd]
            try:
                answered = bool(socks[index].recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT))
            except (BlockingIOError, ConnectionResetError):
                answered = False
            closed[index] = [time.monotonic() - started[index], answered]
            poller.unregister(fd)
    _say(closed)


def hold_frame_share(seconds):
    """Holds one user's share of the room for frames still arriving for `seconds`: a frame of
    that size sent but for its last byte, again each time the daemon closes it at its time
    limit; a second connection that asks for more is refused."""
    share = 8 << 20
    frame = struct.pack(">I", share) + b" " * (share - 1)
    end = time.monotonic() + seconds
    first = True
    while time.monotonic() < end:
        sock = wmclient.connect(timeout=30)
        wmclient.send_raw(sock, frame, tolerate_close=True)
        if first:
            probe = wmclient.connect(timeout=30)
            wmclient.send_raw(probe, struct.pack(">I", 1 << 20) + b" " * (64 << 10),
                              tolerate_close=True)
            _say("sent")
            first = False
        poller = select.poll()
        poller.register(sock, select.POLLRDHUP | select.POLLHUP)
        poller.poll(max(0, int((end - time.monotonic()) * 1000)))
        sock.close()


def large_edits(count, report=True):
    """`count` add_block requests of some 7 KiB each, on a fresh connection each; how many were
    added."""
    added = 0
    for i in range(count):
        domains = [f"edit{os.getuid()}x{i}x{n:03}.example.org" for n in range(300)]
        reply = wmclient.request({"method": "add_block", "block": block(name=f"Edit {i}",
                                                                       domains=domains)},
                                 timeout=30)
        if reply.get("result") == "added":
            added += 1
    if report:
        _say(added)
    return added


def guess_passwords(method, connections, seconds):
    """`connections` connections that guess the password with `method` for `seconds`, each
    sending its next guess as soon as the previous is answered; counts the guesses verified
    (answered as incorrect) and those turned away unverified."""
    socks = [wmclient.connect(timeout=30) for _ in range(connections)]
    counts = {"verified": 0, "slowed": 0}
    guess = [0]

    def send(sock):
        guess[0] += 1
        text = f"guess{guess[0]:05}"
        if method == "unlock":
            wmclient.send_request(sock, {"method": "unlock", "password": text})
        else:
            wmclient.send_request(sock, {"method": "set_password", "old": text, "new": "x"})

    selector = selectors.DefaultSelector()
    for sock in socks:
        send(sock)
        selector.register(sock, selectors.EVENT_READ)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for key, _ in selector.select(timeout=0.1):
            reply = wmclient.read_reply(key.fileobj, timeout=30)
            message = reply.get("message")
            if message == SLOWED:
                counts["slowed"] += 1
            elif message in (WRONG, "current password required to change it"):
                counts["verified"] += 1
            else:
                raise AssertionError(reply)
            send(key.fileobj)
    _say(counts)


if __name__ == "__main__":
    unittest.main()

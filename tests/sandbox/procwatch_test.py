"""The process watcher killing real processes, inside the sandbox's own PID namespace.

Targets are copies of /bin/sleep under names made up for each test, run as nobody; the watcher
loop runs in `procwatch_driver` (path in PROCWATCH_DRIVER), which takes its active blocks on
standard input. Killed targets are left unreaped until a test ends, so they linger as zombies
the way a process nobody has waited for yet does.
"""

import os
import re
import select
import shutil
import subprocess
import tempfile
import time
import unittest
import uuid

DRIVER = os.environ.get("PROCWATCH_DRIVER", "")
AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
# Seconds from enforcement to death: the watcher sweeps every 500 ms, and a loaded machine may
# delay a sweep by a few periods, but never by a block's length.
KILL_WITHIN = 5.0
# How long a test waits for something that must happen.
DEADLINE = 10.0


def in_sandbox():
    # The harness sets this inside its private namespaces; nothing here may run outside them.
    return os.environ.get("WM_SANDBOX") == "1"


class Driver:
    """One watcher loop, fed with active blocks."""

    def __init__(self, scratch):
        self.log_path = os.path.join(scratch, f"driver-{uuid.uuid4().hex[:6]}.log")
        self._log = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            [DRIVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._log, text=True
        )
        assert self._answer() == "ready"

    def _answer(self):
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError(f"driver ended: {self.log()}")
        return line.strip()

    def enforce(self, blocks):
        """Makes `blocks` the active ones: (id, apps_enforced, break_until or None, [(kind,
        text)]). Returns the monotonic time just before they took effect."""
        lines = []
        for block_id, enforced, break_until, apps in blocks:
            until = "-" if break_until is None else str(break_until)
            lines.append(f"block {block_id} {1 if enforced else 0} {until}")
            lines.extend(f"app {kind} {text}" for kind, text in apps)
        self.proc.stdin.write("".join(line + "\n" for line in lines))
        self.proc.stdin.flush()
        start = time.monotonic()
        self.proc.stdin.write("commit\n")
        self.proc.stdin.flush()
        assert self._answer() == "ok"
        return start

    def count(self):
        self.proc.stdin.write("count\n")
        self.proc.stdin.flush()
        return int(self._answer())

    def wait_count(self, expected, timeout=DEADLINE):
        deadline = time.monotonic() + timeout
        while self.count() != expected and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.count()

    def ticks(self):
        self.proc.stdin.write("ticks\n")
        self.proc.stdin.flush()
        return int(self._answer())

    def wait_ticks(self, count):
        """Waits for `count` more ticks of the watcher: each one collected the blocks committed
        before this call, and the sweeps of all but the last are complete."""
        goal = self.ticks() + count
        deadline = time.monotonic() + DEADLINE
        while self.ticks() < goal:
            if time.monotonic() > deadline:
                raise AssertionError(f"the watcher did not tick {count} times in {DEADLINE} s")
            time.sleep(0.02)

    def wait_kills(self, more_than):
        deadline = time.monotonic() + DEADLINE
        while len(self.kills()) <= more_than and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.kills()

    def log(self):
        if not self._log.closed:
            self._log.flush()
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def kills(self):
        """(pid, block_id) of every "killing process" line, in order."""
        return [
            (int(m.group(1)), int(m.group(2)))
            for m in re.finditer(r"killing process pid=(\d+) block_id=(\d+)", self.log())
        ]

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=DEADLINE)
        self.proc.stdin.close()
        self.proc.stdout.close()
        self._log.close()
        if self.proc.returncode != 0:
            raise AssertionError(f"driver exited with {self.proc.returncode}: {self.log()}")


class Target:
    """A started copy of sleep."""

    def __init__(self, path, args=("1000",), as_root=False):
        self.path = path
        prefix = [] if as_root else AS_NOBODY
        self.proc = subprocess.Popen(prefix + [path, *args])
        self.pid = self.proc.pid
        self.pidfd = os.pidfd_open(self.pid)
        # Enforce only once the target runs its own program, not the setpriv before it.
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline:
            try:
                if os.readlink(f"/proc/{self.pid}/exe") == path:
                    return
            except OSError:
                pass
            if self.exited():
                raise AssertionError(f"{path} did not start: {self.proc.wait()}")
            time.sleep(0.005)
        raise AssertionError(f"{path} did not exec in time")

    def exited(self, timeout=0.0):
        poller = select.poll()
        poller.register(self.pidfd, select.POLLIN)
        return bool(poller.poll(timeout * 1000))

    def wait_exit(self, timeout):
        """The monotonic time of the target's end, or None when it still runs after
        `timeout` seconds."""
        if self.exited(timeout):
            return time.monotonic()
        return None

    def signal_status(self):
        """The signal that ended it (reaps it)."""
        return -self.proc.wait(timeout=DEADLINE)

    def stop(self):
        if self.proc.returncode is None:
            if not self.exited():
                self.proc.kill()
            self.proc.wait(timeout=DEADLINE)
        os.close(self.pidfd)


@unittest.skipUnless(in_sandbox(), "kills processes: only inside the sandbox")
class ProcessWatcherTest(unittest.TestCase):
    def setUp(self):
        self.assertEqual(os.geteuid(), 0, "the sandbox runs its command as root")
        self.assertTrue(os.access(DRIVER, os.X_OK), f"PROCWATCH_DRIVER={DRIVER!r} is not a program")
        base = os.environ.get("WM_SANDBOX_DIR") or tempfile.gettempdir()
        self.scratch = tempfile.mkdtemp(prefix="procwatch-", dir=base)
        os.chmod(self.scratch, 0o755)
        self.targets = []
        self.driver = Driver(self.scratch)

    def tearDown(self):
        for t in self.targets:
            t.stop()
        self.driver.close()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def program(self, name=None):
        """A copy of sleep under a name no other process has."""
        name = name or f"pw{uuid.uuid4().hex[:10]}"
        path = os.path.join(self.scratch, name)
        shutil.copy2("/bin/sleep", path)
        os.chmod(path, 0o755)
        if subprocess.run(AS_NOBODY + ["test", "-x", path]).returncode != 0:
            self.fail(f"nobody cannot run programs under {self.scratch}")
        return path

    def start(self, path, **kw):
        t = Target(path, **kw)
        self.targets.append(t)
        return t

    def test_each_matcher_kind_kills_its_target_promptly(self):
        for kind in ("exe_path", "basename", "long_basename", "cmdline"):
            with self.subTest(kind=kind):
                driver = Driver(self.scratch)
                try:
                    if kind == "long_basename":
                        # Longer than the kernel's process name: only the exe path can match.
                        path = self.program(f"pw{uuid.uuid4().hex}")
                    else:
                        path = self.program()
                    name = os.path.basename(path)
                    matcher = {
                        "exe_path": ("exe_path", path),
                        "basename": ("basename", name),
                        "long_basename": ("basename", name),
                        # Spans the end of one argument and the start of the next.
                        "cmdline": ("cmdline", f"{name} 1000"),
                    }[kind]
                    target = self.start(path)
                    start = driver.enforce([(1, True, None, [matcher])])
                    died = target.wait_exit(DEADLINE)
                    self.assertIsNotNone(died, "target survived")
                    self.assertLess(died - start, KILL_WITHIN)
                    self.assertEqual(target.signal_status(), 9)
                    self.assertEqual(driver.wait_count(1), 1)
                    self.assertEqual(driver.wait_kills(0)[0], (target.pid, 1))
                finally:
                    driver.close()

    def test_root_owned_copy_survives(self):
        path = self.program()
        name = os.path.basename(path)
        users = self.start(path)
        roots = self.start(path, as_root=True)
        self.driver.enforce(
            [(3, True, None, [("exe_path", path), ("basename", name), ("cmdline", name)])]
        )
        self.assertIsNotNone(users.wait_exit(DEADLINE))
        self.driver.wait_ticks(3)  # two more complete sweeps
        self.assertFalse(roots.exited(), "root's process was killed")
        self.assertEqual(self.driver.count(), 1)
        self.assertNotIn(roots.pid, [pid for pid, _ in self.driver.kills()])

    def test_break_spares_the_target_until_it_ends(self):
        on_break = self.program()
        not_enforced = self.program()
        breaking = self.start(on_break)
        spared = self.start(not_enforced)
        break_until = int(time.time()) + 2
        self.driver.enforce(
            [
                (1, True, break_until, [("exe_path", on_break)]),
                (2, False, None, [("exe_path", not_enforced)]),
            ]
        )
        # Alive for the whole break...
        while time.time() < break_until - 0.1:
            self.assertFalse(breaking.exited(0.05), "killed during its break")
        # ...and killed soon after it.
        self.assertIsNotNone(breaking.wait_exit(DEADLINE))
        self.assertLess(time.time() - break_until, KILL_WITHIN)
        self.assertEqual([pid for pid, _ in self.driver.wait_kills(0)], [breaking.pid])
        self.driver.wait_ticks(3)  # two more complete sweeps
        self.assertFalse(spared.exited(), "killed without apps enforced")

    def test_count_is_the_number_of_distinct_processes_killed(self):
        by_name = self.program()
        by_path = self.program()
        named = [self.start(by_name) for _ in range(3)]
        pathed = [self.start(by_path) for _ in range(2)]
        everyone = named + pathed
        self.driver.enforce(
            [
                (10, True, None, [("basename", os.path.basename(by_name))]),
                (20, True, None, [("cmdline", by_name), ("exe_path", by_path)]),
            ]
        )
        for t in everyone:
            self.assertIsNotNone(t.wait_exit(DEADLINE))
        self.assertEqual(self.driver.wait_count(5), 5)
        # Unreaped, the killed processes linger: those still matched by their name are
        # signalled on every sweep, yet each counts once.
        kills = self.driver.wait_kills(5)
        self.assertGreater(len(kills), 5, "lingering processes were not signalled again")
        self.driver.wait_ticks(2)
        self.assertEqual(self.driver.count(), 5)
        kills = self.driver.kills()
        self.assertEqual({pid for pid, _ in kills}, {t.pid for t in everyone})
        self.assertTrue(all(block == 10 for pid, block in kills if pid in {t.pid for t in named}))

        # A tick with nothing to enforce forgets them: signalled again, they count again.
        self.driver.enforce([])
        self.driver.wait_ticks(1)
        self.driver.enforce([(10, True, None, [("basename", os.path.basename(by_name))])])
        self.assertEqual(self.driver.wait_count(8), 8)
        for t in everyone:
            self.assertEqual(t.signal_status(), 9)


if __name__ == "__main__":
    unittest.main()

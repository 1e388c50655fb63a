"""Tests of the sandbox harness, of wmclient and of wmdaemon.

Run inside the harness (python3 -m unittest harness_test, WM_SANDBOX=1): the features, then
isolation proven with nested runs, for which this sandbox plays the host. Run from the real
host with --host-check: one probe run through the harness, with the host's /etc/hosts, nftables
tables, ports and processes read (never changed) before and after.

Everything that changes something does so only after `assert_isolated` has passed.
"""

import fcntl
import grp
import json
import os
import pwd
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
HARNESS = os.path.join(HERE, "sandbox")
STUBS = os.path.join(HERE, "stubs")
sys.path.insert(0, HERE)

import prerequisite  # noqa: E402
import wmclient  # noqa: E402
import wmdaemon  # noqa: E402

FS_IOC_GETFLAGS = 0x80086601
FS_IMMUTABLE_FL = 0x00000010
NAMESPACES = ("mnt", "net", "pid")


def inside() -> bool:
    return os.environ.get("WM_SANDBOX") == "1"


# ---- reading the system (read-only) -------------------------------------------------------

def mounts() -> dict:
    """Mount point -> file system type, the topmost mount of each point winning."""
    result = {}
    with open("/proc/self/mountinfo") as info:
        for line in info:
            fields = line.split()
            point = fields[4].encode().decode("unicode_escape")
            result[point] = fields[fields.index("-") + 1]
    return result


def mount_source(point: str) -> str:
    source = ""
    with open("/proc/self/mountinfo") as info:
        for line in info:
            fields = line.split()
            if fields[4] == point:
                source = fields[fields.index("-") + 2]
    return source


def interfaces() -> list:
    with open("/proc/net/dev") as dev:
        return [line.split(":")[0].strip() for line in dev.readlines()[2:]]


def namespaces() -> dict:
    return {name: os.readlink(f"/proc/self/ns/{name}") for name in NAMESPACES}


def processes() -> dict:
    """pid -> (start time, command line) of every process visible here."""
    result = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as file:
                start = file.read().rsplit(")", 1)[1].split()[19]
            with open(f"/proc/{entry}/cmdline", "rb") as file:
                cmdline = file.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        result[int(entry)] = (start, cmdline)
    return result


def listening_ports() -> set:
    """(address, port) of the TCP sockets listening in this network namespace."""
    result = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as file:
                rows = file.readlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "0A":
                address, port = fields[1].split(":")
                result.add((address, int(port, 16)))
    return result


def nft_tables():
    try:
        return subprocess.run(["nft", "list", "tables"], capture_output=True, text=True,
                              timeout=20).stdout
    except FileNotFoundError:
        return None


def file_flags(path: str) -> int:
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        return struct.unpack("I", fcntl.ioctl(fd, FS_IOC_GETFLAGS, b"\0" * 4))[0]
    finally:
        os.close(fd)


def loop_backing_files() -> list:
    result = []
    for name in os.listdir("/sys/block"):
        try:
            with open(f"/sys/block/{name}/loop/backing_file") as file:
                result.append(file.read().strip())
        except OSError:
            pass
    return result


def snapshot() -> dict:
    """What the harness must leave as it was, read without changing anything."""
    with open("/etc/hosts", "rb") as file:
        hosts = file.read()
    return {
        "hosts": hosts,
        "hosts_flags": file_flags("/etc/hosts"),
        "nft": nft_tables(),
        "ports": listening_ports(),
        "processes": processes(),
    }


def assert_isolated(host_namespaces=None) -> None:
    """Stops everything here unless this process runs in the harness's namespaces."""
    problems = []
    if not inside():
        problems.append("WM_SANDBOX is not 1")
    table = mounts()
    for point in ("/etc", "/var/lib", "/run"):
        if point not in table:
            problems.append(f"{point} is not a private mount")
    if table.get("/run") != "tmpfs":
        problems.append("/run is not a tmpfs")
    if interfaces() != ["lo"]:
        problems.append(f"network interfaces {interfaces()}, expected lo alone")
    if os.getpid() == 1:
        problems.append("running as PID 1")
    for name, value in (host_namespaces or {}).items():
        if namespaces()[name] == value:
            problems.append(f"{name} namespace is the host's")
    if problems:
        raise SystemExit("refusing to change anything: " + "; ".join(problems))


def run_harness(options, command, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    kwargs.setdefault("timeout", 120)
    return subprocess.run(["bash", HARNESS, *options, "--", *command], **kwargs)


def start_as_nobody(name: str, seconds: int = 120) -> subprocess.Popen:
    """A sleep running as nobody whose command line starts with `name`."""
    return subprocess.Popen([name, str(seconds)], executable=shutil.which("sleep"),
                            user="nobody", group="nogroup", extra_groups=[],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def with_token(token: str, table: dict) -> dict:
    return {pid: entry for pid, entry in table.items() if token in entry[1]}


def browser_paths() -> list:
    """Every path of the daemon's browser table, as the harness lists them."""
    with open(os.path.join(HERE, "browser-paths")) as listing:
        return [line.strip() for line in listing if line.startswith("/")]


def present_browser_paths() -> set:
    """The paths of the browser table that exist here (lstat: a dangling link counts)."""
    return {path for path in browser_paths() if os.path.lexists(path)}


def with_parents(paths) -> set:
    """The paths and every directory above them."""
    result = set()
    for path in paths:
        while path != "/":
            result.add(path)
            path = os.path.dirname(path)
    return result


def browser_report_modes() -> dict:
    return {path: [os.stat(path).st_mode, os.stat(path).st_uid]
            for path in ("/usr", "/usr/lib", "/usr/lib/firefox", "/opt", "/opt/google")}


def browser_report() -> int:
    """What a nested run shows of the browser table, for test_hides_the_browsers_its_host_has."""
    assert_isolated()
    with open("/usr/lib/firefox/firefox") as fake:
        firefox = fake.read()
    print(json.dumps({"present": sorted(present_browser_paths()), "firefox": firefox,
                      "beside_firefox": sorted(os.listdir("/usr/lib/firefox")),
                      "modes": browser_report_modes()}))
    return 0


# The fake browsers the registration in CMakeLists.txt places: the only ones this sandbox shows,
# and to the nested runs the ones their host has installed.
REGISTERED_BROWSERS = ("/opt/google/chrome/chrome", "/usr/lib/firefox/firefox",
                       "/usr/bin/firefox-esr", "/etc/chromium/policies/managed/wrenmoore.json",
                       "/var/snap/chromium/current", "/var/lib/flatpak/app/org.mozilla.firefox",
                       "/snap/bin/firefox")


# ---- the probe: everything a daemon test does that must not reach the host ---------------

def probe(token: str) -> int:
    host = json.loads(os.environ.get("WM_PROBE_HOST_NAMESPACES", "{}"))
    assert_isolated(host)
    report = {"scratch": os.environ["WM_SANDBOX_DIR"]}

    replace_file("/etc/hosts", f"127.0.0.1 localhost\n0.0.0.0 probe-{token}.example\n")
    subprocess.run(["chattr", "+i", "/etc/hosts"], check=True)
    marker = os.path.join(report["scratch"], "immutable")
    with open(marker, "w") as file:
        file.write(token)
    subprocess.run(["chattr", "+i", marker], check=True)

    subprocess.run(["nft", "add", "table", "inet", "wm_harness_probe"], check=True)
    listener = socket.create_server(("127.0.0.1", 80))  # noqa: F841 (held to the end)

    killed = start_as_nobody(f"wm-probe-killed-{token}")
    killed.kill()
    report["killed_status"] = killed.wait()
    # Left running on purpose: the end of the namespace must take them along.
    start_as_nobody(f"wm-probe-left-{token}")
    subprocess.Popen(["sh", "-c", f"exec sleep 120 # wm-probe-root-{token}"],
                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    report["canary_seen"] = bool(with_token(f"wm-canary-{token}", processes()))
    print(json.dumps(report), flush=True)
    return 0


def replace_file(path: str, text: str) -> None:
    """Written beside the file, then renamed over it, as the daemon rewrites /etc/hosts."""
    temporary = path + ".wm-tmp"
    with open(temporary, "w") as file:
        file.write(text)
    os.rename(temporary, path)


def compare_around_probe(test: unittest.TestCase, options=(), exact=False) -> None:
    """Runs the probe through the harness and checks that what this side sees is unchanged:
    /etc/hosts and its flags, nftables tables, ports 80 and 443, processes (a canary of ours
    alive, nothing of the probe left), and no temporary directory or loop device left.
    `exact` (where nothing else runs on this side) compares every listening port and every
    process."""
    token = uuid.uuid4().hex[:12]
    canary = start_as_nobody(f"wm-canary-{token}")
    try:
        before = snapshot()
        env = dict(os.environ, WM_PROBE_HOST_NAMESPACES=json.dumps(namespaces()))
        result = run_harness(list(options), [sys.executable, os.path.abspath(__file__),
                                             "--probe", token], env=env)
        after = snapshot()
        test.assertEqual(result.returncode, 0, result.stderr)
        report = json.loads(result.stdout.strip().splitlines()[-1])

        test.assertEqual(report["killed_status"], -signal.SIGKILL)
        test.assertFalse(report["canary_seen"], "the probe saw a process outside its namespace")
        test.assertEqual(after["hosts"], before["hosts"])
        test.assertEqual(after["hosts_flags"], before["hosts_flags"])
        test.assertEqual(after["nft"], before["nft"])
        if exact:
            test.assertEqual(after["ports"], before["ports"])
            test.assertEqual(set(after["processes"]), set(before["processes"]))
        else:
            web = {(address, port) for address, port in before["ports"] if port in (80, 443)}
            test.assertEqual({entry for entry in after["ports"] if entry[1] in (80, 443)}, web)
        test.assertEqual(with_token(token, after["processes"]),
                         with_token(token, before["processes"]))
        test.assertIn(canary.pid, with_token(f"wm-canary-{token}", after["processes"]))
        test.assertIsNone(canary.poll())
        test.assertFalse(os.path.exists(report["scratch"]))
        test.assertFalse(os.path.exists(os.path.dirname(report["scratch"])))
        test.assertFalse([f for f in loop_backing_files()
                          if f.startswith(os.path.dirname(report["scratch"]))])
    finally:
        canary.kill()
        canary.wait()


# ---- inside the harness ------------------------------------------------------------------

@unittest.skipUnless(inside(), "runs inside the sandbox harness")
class Inside(unittest.TestCase):
    """Registered with --group-member nobody and the stubs and files of CMakeLists.txt."""

    @classmethod
    def setUpClass(cls):
        assert_isolated()

    def test_shell_is_pid_1_and_the_command_its_child(self):
        self.assertEqual(os.geteuid(), 0)
        with open("/proc/1/cmdline", "rb") as file:
            self.assertIn(b"sandbox", file.read())
        self.assertEqual(os.getppid(), 1)

    def test_private_mounts_start_empty(self):
        table = mounts()
        self.assertEqual(table["/run"], "tmpfs")
        self.assertIn("/etc", table)
        self.assertEqual(os.listdir("/run"), [])
        # Only what the registration placed there.
        self.assertEqual(os.listdir("/var/lib"), ["flatpak"])
        self.assertFalse(os.path.exists("/etc/wrenmoore"))
        self.assertIn("UP", subprocess.run(["ip", "-br", "link", "show", "lo"],
                                           capture_output=True, text=True).stdout)

    def test_group_with_member_and_users_outside_it(self):
        group = grp.getgrnam("wrenmoore")
        self.assertEqual(group.gr_mem, ["nobody"])
        self.assertNotIn("daemon", group.gr_mem)
        pwd.getpwnam("daemon")
        groups = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--init-groups",
                                 "id", "-Gn"], capture_output=True, text=True, check=True).stdout
        self.assertIn("wrenmoore", groups.split())

    def test_hosts_can_be_replaced_by_rename_and_made_immutable(self):
        with open("/etc/hosts", "rb") as file:
            original = file.read()
        replace_file("/etc/hosts", "127.0.0.1 localhost\n")
        subprocess.run(["chattr", "+i", "/etc/hosts"], check=True)
        try:
            self.assertTrue(file_flags("/etc/hosts") & FS_IMMUTABLE_FL)
            with self.assertRaises(PermissionError):
                open("/etc/hosts", "a").close()
            with open("/etc/hosts.new", "w") as file:
                file.write("x\n")
            with self.assertRaises(PermissionError):
                os.rename("/etc/hosts.new", "/etc/hosts")
            os.unlink("/etc/hosts.new")
        finally:
            subprocess.run(["chattr", "-i", "/etc/hosts"], check=True)
            with open("/etc/hosts", "wb") as file:
                file.write(original)

    def test_nft_table_and_port_80_are_the_namespace_own(self):
        subprocess.run(["nft", "add", "table", "inet", "wm_harness_probe"], check=True)
        self.assertIn("table inet wm_harness_probe", nft_tables())
        subprocess.run(["nft", "delete", "table", "inet", "wm_harness_probe"], check=True)
        with socket.create_server(("127.0.0.1", 80)) as server:
            with socket.create_connection(("127.0.0.1", 80), timeout=5) as client:
                peer, _ = server.accept()
                with peer:
                    client.sendall(b"ping")
                    self.assertEqual(peer.recv(4), b"ping")

    def test_process_started_as_nobody_is_found_and_killed(self):
        name = f"wm-harness-victim-{uuid.uuid4().hex[:8]}"
        victim = start_as_nobody(name)
        found = with_token(name, processes())
        self.assertEqual(list(found), [victim.pid])
        with open(f"/proc/{victim.pid}/status") as status:
            uid_line = next(line for line in status if line.startswith("Uid:"))
        self.assertEqual(int(uid_line.split()[1]), pwd.getpwnam("nobody").pw_uid)
        os.kill(victim.pid, signal.SIGKILL)
        self.assertEqual(victim.wait(10), -signal.SIGKILL)

    def test_stubs_stand_in_for_programs(self):
        scratch = os.environ["WM_SANDBOX_DIR"]
        # resolvectl is missing on the host: made to appear through an overlay of /usr.
        result = subprocess.run(["resolvectl", "flush-caches"])
        self.assertEqual(result.returncode, 0)
        with open(os.path.join(scratch, "stub-calls")) as file:
            self.assertEqual(file.read(), "resolvectl flush-caches\n")
        status_file = os.path.join(scratch, "stub-status.resolvectl")
        with open(status_file, "w") as file:
            file.write("3\n")
        self.addCleanup(os.unlink, status_file)
        self.assertEqual(subprocess.run(["resolvectl", "flush-caches"]).returncode, 3)
        # true exists on the host: the stand-in is bound over it.
        result = subprocess.run(["/usr/bin/true"], capture_output=True, text=True)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "true: failed (sandbox stand-in)\n")

    def test_fake_installs(self):
        chrome = os.stat("/opt/google/chrome/chrome")
        self.assertEqual(stat.S_IMODE(chrome.st_mode), 0o755)
        self.assertEqual(subprocess.run(["/opt/google/chrome/chrome"]).returncode, 0)
        firefox = os.stat("/usr/lib/firefox/firefox")
        self.assertEqual(stat.S_IMODE(firefox.st_mode), 0o644)
        with open("/usr/lib/firefox/firefox", "rb") as fake, open(__file__, "rb") as source:
            self.assertEqual(fake.read(), source.read())
        self.assertTrue(os.path.isdir("/var/snap/chromium/current"))
        self.assertTrue(os.path.isdir("/var/lib/flatpak/app/org.mozilla.firefox"))
        # /snap is missing on the host: the harness built a root of its own for it.
        self.assertTrue(os.access("/snap/bin/firefox", os.X_OK))
        self.assertEqual(os.readlink("/etc/wm-harness-link"), "/nowhere")
        self.assertEqual(os.readlink("/usr/bin/firefox-esr"), "../lib/firefox-esr/firefox-esr")
        # The overlays take writes, as the daemon's policy files need.
        os.makedirs("/usr/lib/firefox/wm-harness", exist_ok=True)
        with open("/usr/lib/firefox/wm-harness/written.json", "w") as file:
            file.write("{}")

    def test_only_the_fake_browsers_show(self):
        # Whatever the real host has installed of the browser table stays out of sight.
        expected = with_parents(REGISTERED_BROWSERS) & set(browser_paths())
        self.assertEqual(present_browser_paths(), expected)

    def test_scratch_directory_is_shared_not_private(self):
        scratch = os.environ["WM_SANDBOX_DIR"]
        self.assertTrue(os.path.isdir(scratch))
        self.assertNotIn(scratch, mounts())
        with tempfile.NamedTemporaryFile(dir=scratch) as file:
            file.write(b"x")


@unittest.skipUnless(inside(), "runs inside the sandbox harness")
class Nested(unittest.TestCase):
    """Runs of the harness from inside it: this sandbox is the host they must leave alone."""

    @classmethod
    def setUpClass(cls):
        assert_isolated()

    def test_leaves_its_host_as_it_was(self):
        # Nothing else runs in this namespace, so everything can be compared.
        compare_around_probe(self, exact=True)

    def test_leaves_its_host_as_it_was_with_ext4_image_and_new_root(self):
        compare_around_probe(self, ["--ext4-image", "--exec-file", "/snap/bin/wm-probe",
                                    "--file", "/usr/lib/wm-probe/file"], exact=True)
        self.assertFalse(os.path.exists("/snap/bin/wm-probe"))
        self.assertFalse(os.path.exists("/usr/lib/wm-probe"))

    def test_hides_the_browsers_its_host_has(self):
        # This sandbox is the host: its fake browsers are installed ones to the nested run,
        # which shows only its own fakes, one of them where this side has a browser.
        content = os.path.join(os.environ["WM_SANDBOX_DIR"], "nested-firefox")
        with open(content, "w") as file:
            file.write("nested fake\n")
        os.makedirs("/usr/lib/firefox/wm-harness-nested", exist_ok=True)
        result = run_harness(["--exec-file", "/usr/lib/chromium/chromium",
                              "--file", f"/usr/lib/firefox/firefox={content}"],
                             [sys.executable, os.path.abspath(__file__), "--browser-report"])
        self.assertEqual(result.returncode, 0, result.stderr)
        report = json.loads(result.stdout)
        self.assertEqual(set(report["present"]),
                         with_parents(["/usr/lib/chromium/chromium", "/usr/lib/firefox/firefox"])
                         & set(browser_paths()))
        self.assertEqual(report["firefox"], "nested fake\n")
        # Only the table's paths go: what lies beside them stays, in directories that look as
        # they do here.
        self.assertIn("wm-harness-nested", report["beside_firefox"])
        self.assertEqual(report["modes"], browser_report_modes())
        # Nothing of it reached this side.
        self.assertFalse(os.path.lexists("/usr/lib/chromium/chromium"))
        self.assertTrue(os.path.lexists("/usr/bin/firefox-esr"))
        self.assertTrue(os.path.exists("/etc/chromium/policies/managed/wrenmoore.json"))

    def test_probe_refuses_to_run_in_its_host_namespaces(self):
        # What keeps the host check safe should the harness ever fail to isolate.
        with open("/etc/hosts", "rb") as file:
            hosts = file.read()
        env = dict(os.environ, WM_PROBE_HOST_NAMESPACES=json.dumps(namespaces()))
        result = subprocess.run([sys.executable, os.path.abspath(__file__), "--probe", "x"],
                                env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 1)
        self.assertIn("refusing to change anything", result.stderr)
        with open("/etc/hosts", "rb") as file:
            self.assertEqual(file.read(), hosts)

    def test_ext4_image_holds_etc(self):
        result = run_harness(["--ext4-image"], ["sh", "-c",
                             "chattr +i /etc/hosts && lsattr /etc/hosts && "
                             "cat /proc/self/mountinfo"])
        self.assertEqual(result.returncode, 0, result.stderr)
        flags, *mountinfo = result.stdout.splitlines()
        self.assertIn("i", flags.split()[0])
        # The topmost mount of /etc is the last one listed.
        top = [line.split() for line in mountinfo if line.split()[4] == "/etc"][-1]
        self.assertEqual(top[top.index("-") + 1], "ext4")
        self.assertTrue(top[top.index("-") + 2].startswith("/dev/loop"), top)

    def test_exit_status_and_standard_input(self):
        cases = [
            ([], ["sh", "-c", "exit 3"], 3),
            ([], ["sh", "-c", "kill -TERM $$"], 128 + signal.SIGTERM),
            ([], ["/nonexistent/program"], 127),
            (["--no-such-option"], ["true"], 2),
            (["--stub", "/usr/bin/x=/nonexistent"], ["true"], 2),
            (["--file", "/proc/x"], ["true"], 2),
        ]
        for options, command, status in cases:
            with self.subTest(options=options, command=command):
                self.assertEqual(run_harness(options, command).returncode, status)
        self.assertEqual(run_harness([], ["cat"], input="through\n").stdout, "through\n")

    def test_not_root_is_a_skip_by_hand_and_a_failure_under_the_suite(self):
        for strict, status, outcome in (("", 77, "skipped"), ("1", 1, "failed")):
            result = run_harness([], ["true"], user="nobody", group="nogroup", extra_groups=[],
                                 cwd="/", env=dict(os.environ, WM_TEST_NO_SKIP=strict))
            self.assertEqual(result.returncode, status, strict)
            self.assertIn(f"needs root — {outcome}", result.stderr)

    def test_trees_under_a_private_directory_reach_its_users(self):
        # A clone in a home of mode 0700: the sandbox's users run its scripts and import its
        # modules, and what is written into the clone reaches it, while the home keeps its mode
        # and takes nothing.
        home = tempfile.mkdtemp(dir=os.environ["WM_SANDBOX_DIR"])
        clone = os.path.join(home, "clone")
        os.mkdir(clone, 0o755)
        with open(os.path.join(clone, "tool.sh"), "w") as file:
            file.write("#!/bin/sh\necho ran\n")
        os.chmod(os.path.join(clone, "tool.sh"), 0o755)
        with open(os.path.join(clone, "module.py"), "w") as file:
            file.write("NAME = 'imported'\n")
        as_nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
        script = (f"{' '.join(as_nobody)} {clone}/tool.sh && "
                  f"{' '.join(as_nobody)} env PYTHONPATH={clone} {sys.executable} -c "
                  "'import module; print(module.NAME)' && "
                  f"echo kept > written && touch {home}/beside")
        result = run_harness([], ["sh", "-c", script], cwd=clone)
        self.assertEqual((result.returncode, result.stdout), (0, "ran\nimported\n"), result.stderr)
        with open(os.path.join(clone, "written")) as file:
            self.assertEqual(file.read(), "kept\n")
        self.assertEqual(sorted(os.listdir(home)), ["clone"])
        self.assertEqual(stat.S_IMODE(os.stat(home).st_mode), 0o700)

    def test_group_options(self):
        result = run_harness(["--no-group"], ["getent", "group", "wrenmoore"])
        self.assertEqual(result.returncode, 2)
        result = run_harness(["--group-member", "daemon", "--group-member", "nobody"],
                             ["getent", "group", "wrenmoore"])
        self.assertRegex(result.stdout, r"^wrenmoore:x:\d+:daemon,nobody\n$")

    def test_failing_chattr_stub(self):
        result = run_harness(["--stub", f"/usr/bin/chattr={STUBS}/fail"],
                             ["chattr", "+i", "/etc/hosts"])
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "chattr: failed (sandbox stand-in)\n")
        # The stand-in was the nested run's alone.
        self.assertFalse(file_flags("/etc/hosts") & FS_IMMUTABLE_FL)
        marker = os.path.join(os.environ["WM_SANDBOX_DIR"], "real-chattr")
        open(marker, "w").close()
        subprocess.run(["chattr", "+i", marker], check=True)
        subprocess.run(["chattr", "-i", marker], check=True)

    def _wait_for(self, condition, timeout=30.0):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                self.fail("timed out")
            time.sleep(0.05)

    def _start_long_run(self, token):
        return subprocess.Popen(
            ["bash", HARNESS, "--", "sh", "-c",
             f"echo $WM_SANDBOX_DIR; exec sleep 120 # wm-long-{token}"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def test_a_signalled_harness_ends_its_namespace(self):
        token = uuid.uuid4().hex[:12]
        harness = self._start_long_run(token)
        scratch = harness.stdout.readline().strip()
        self._wait_for(lambda: with_token(f"wm-long-{token}", processes()))
        harness.send_signal(signal.SIGTERM)
        self.assertEqual(harness.wait(30), 128 + signal.SIGTERM)
        # Gone by the time the harness has exited, not some moment later.
        self.assertFalse(with_token(f"wm-long-{token}", processes()))
        self.assertFalse(os.path.exists(os.path.dirname(scratch)))
        harness.stdout.close()
        harness.stderr.close()

    def test_a_killed_harness_ends_its_namespace_and_the_next_run_sweeps(self):
        token = uuid.uuid4().hex[:12]
        harness = self._start_long_run(token)
        scratch = harness.stdout.readline().strip()
        self._wait_for(lambda: with_token(f"wm-long-{token}", processes()))
        harness.kill()
        harness.wait(30)
        # The namespace goes after unshare, which dies of its parent-death signal: with the
        # namespace gone, both owners of the directory have ended (unshare perhaps unreaped).
        self._wait_for(lambda: not with_token(f"wm-long-{token}", processes()))
        self.assertTrue(os.path.exists(scratch))  # nobody was left to clean up
        self.assertEqual(run_harness([], ["true"]).returncode, 0)
        self.assertFalse(os.path.exists(os.path.dirname(scratch)))
        harness.stdout.close()
        harness.stderr.close()


# ---- wmclient and wmdaemon ---------------------------------------------------------------

class FrameServer:
    """A socket server answering each frame with `answer(body)`: bytes to send, None to close
    without sending, or (bytes, True) to send and then close."""

    def __init__(self, path, answer):
        self.path = path
        self.answer = answer
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            try:
                self._answer_frames(conn)
            except OSError:
                pass  # the client left early, as some tests do on purpose
            finally:
                conn.close()

    def _answer_frames(self, conn):
        while True:
            header = conn.recv(4, socket.MSG_WAITALL)
            if len(header) < 4:
                break
            (length,) = struct.unpack(">I", header)
            body = conn.recv(length, socket.MSG_WAITALL) if length else b""
            reply = self.answer(body)
            if reply is None:
                break
            close = isinstance(reply, tuple)
            conn.sendall(reply[0] if close else reply)
            if close:
                break

    def close(self):
        self.server.close()


@unittest.skipUnless(inside(), "runs inside the sandbox harness")
class Client(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        assert_isolated()

    def setUp(self):
        self.path = os.path.join(os.environ["WM_SANDBOX_DIR"], f"sock-{uuid.uuid4().hex[:6]}")

    def serve(self, answer):
        server = FrameServer(self.path, answer)
        self.addCleanup(server.close)
        return server

    def test_request_round_trip_in_compact_frames(self):
        seen = []

        def echo(body):
            seen.append(body)
            return wmclient.frame(b'{"result":"ok","n":' + str(len(body)).encode() + b"}")

        self.serve(echo)
        reply = wmclient.request({"method": "status", "text": "é"}, path=self.path)
        self.assertEqual(seen, ['{"method":"status","text":"é"}'.encode()])
        self.assertEqual(reply, {"result": "ok", "n": len(seen[0])})

    def test_reading_replies(self):
        replies = {
            b"ok": wmclient.frame(b'{"result":"ok"}'),
            b"half": (struct.pack(">I", 10) + b'{"res', True),
            b"dup": wmclient.frame(b'{"result":"ok","result":"x"}'),
            b"huge": struct.pack(">I", wmclient.MAX_FRAME_LEN + 1),
            b"close": None,
        }
        self.serve(lambda body: replies[body])
        cases = [(b"half", wmclient.PeerClosed), (b"dup", wmclient.DuplicateKey),
                 (b"huge", ValueError)]
        for body, error in cases:
            with self.subTest(body=body), wmclient.connect(self.path) as sock:
                wmclient.send_raw(sock, wmclient.frame(body))
                with self.assertRaises(error):
                    wmclient.read_reply(sock, timeout=5)
        with wmclient.connect(self.path) as sock:
            wmclient.send_raw(sock, wmclient.frame(b"ok") + wmclient.frame(b"close"))
            self.assertEqual(wmclient.read_reply(sock), {"result": "ok"})
            self.assertIsNone(wmclient.read_frame(sock, timeout=5))
        with wmclient.connect(self.path) as sock:
            wmclient.send_raw(sock, wmclient.frame(b"close"))
            self.assertTrue(wmclient.closed_without_reply(sock))
        with wmclient.connect(self.path) as sock:
            wmclient.send_raw(sock, wmclient.frame(b"ok"))
            self.assertFalse(wmclient.closed_without_reply(sock))

    def test_silence_times_out(self):
        self.serve(lambda body: b"")
        with wmclient.connect(self.path) as sock:
            wmclient.send_raw(sock, wmclient.frame(b"{}"))
            with self.assertRaises(TimeoutError):
                wmclient.read_frame(sock, timeout=0.2)
            with self.assertRaises(TimeoutError):
                wmclient.closed_without_reply(sock, timeout=0.2)


# Stands in for wrenmoored to test the fixture: the socket, the "listening" line, the time it
# sees, and a clean end on SIGINT. With the argument "fail" it stops at once, as a failed
# start-up does.
FAKE_DAEMON = r'''
import os, signal, socket, sys, time
if sys.argv[1:] == ["fail"]:
    print("Error: wrenmoored must run as root", file=sys.stderr)
    sys.exit(1)
def stamp():
    return time.strftime("%Y-%m-%dT%H:%M:%S.000000Z", time.gmtime())
def on_sigint(*_):
    print(stamp() + "  INFO wrenmoored: received SIGINT, shutting down", flush=True)
    sys.exit(0)
signal.signal(signal.SIGINT, on_sigint)
os.makedirs("/run/wrenmoore", exist_ok=True)
try:
    os.unlink("/run/wrenmoore/sock")
except FileNotFoundError:
    pass
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind("/run/wrenmoore/sock")
server.listen()
time.sleep(0.2)
os.chmod("/run/wrenmoore/sock", 0o660)
print(stamp() + '  INFO wrenmoored::ipc: listening path="/run/wrenmoore/sock" log=%s'
      % os.environ.get("WRENMOORE_LOG", "-"), flush=True)
while True:
    server.accept()[0].close()
'''


@unittest.skipUnless(inside(), "runs inside the sandbox harness")
class DaemonFixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        assert_isolated()

    def setUp(self):
        scratch = os.environ["WM_SANDBOX_DIR"]
        fake = os.path.join(scratch, "fake-wrenmoored")
        with open(fake, "w") as file:
            file.write(f"#!{sys.executable}\n{FAKE_DAEMON}")
        os.chmod(fake, 0o755)
        self.addCleanup(os.environ.__setitem__, "WRENMOORED", os.environ.get("WRENMOORED", ""))
        os.environ["WRENMOORED"] = fake
        self.addCleanup(shutil.rmtree, "/run/wrenmoore", ignore_errors=True)

    def test_start_waits_for_listening_and_stop_returns_the_status(self):
        with wmdaemon.Daemon(log_filter="debug") as daemon:
            # The mode is set just before "listening": the fixture waited for the line.
            self.assertEqual(stat.S_IMODE(os.stat("/run/wrenmoore/sock").st_mode), 0o660)
            [event] = daemon.log_events("listening")
            self.assertEqual(event["target"], "wrenmoored::ipc")
            self.assertIn("log=debug", event["rest"])
        self.assertEqual(daemon.returncode, 0)
        self.assertTrue(daemon.has_line("received SIGINT, shutting down"))

    def test_faketime_applies_to_the_daemon_alone(self):
        with wmdaemon.Daemon(faketime="@2031-02-03 04:05:06") as daemon:
            self.assertTrue(daemon.wait_for_line("listening").startswith("2031-02-03T"))
        self.assertNotIn("faketime", os.environ.get("LD_PRELOAD", ""))

    def test_failed_start_is_reported_with_its_output(self):
        with self.assertRaises(RuntimeError) as caught:
            wmdaemon.Daemon(args=["fail"]).start()
        self.assertIn("Error: wrenmoored must run as root", str(caught.exception))
        result = wmdaemon.run(["fail"])
        self.assertEqual((result.returncode, result.stderr),
                         (1, "Error: wrenmoored must run as root\n"))

    def test_state_file_helpers(self):
        path = os.path.join(os.environ["WM_SANDBOX_DIR"], "state.json")
        wmdaemon.write_state({"next_id": 1, "blocks": []}, path=path, key=b"k" * 64)
        key_path = path + ".key"
        with open(key_path, "wb") as file:
            file.write(b"k" * 64)
        tag, body = wmdaemon.state_parts(path)
        self.assertEqual(len(tag), 32)
        self.assertEqual(body, b'{\n  "next_id": 1,\n  "blocks": []\n}')
        self.assertEqual(wmdaemon.read_state(path, key_path), {"next_id": 1, "blocks": []})
        with open(path, "r+b") as file:
            file.seek(40)
            file.write(b"X")
        self.assertFalse(wmdaemon.state_tag_valid(path, key_path))
        with self.assertRaises(AssertionError):
            wmdaemon.read_state(path, key_path)

    def test_refuses_to_run_outside_the_sandbox(self):
        os.environ["WM_SANDBOX"] = "0"
        try:
            with self.assertRaises(RuntimeError):
                wmdaemon.Daemon()
        finally:
            os.environ["WM_SANDBOX"] = "1"


# ---- from the real host --------------------------------------------------------------------

@unittest.skipIf(inside() or os.geteuid() != 0, "runs from the host, as root")
class HostCheck(unittest.TestCase):
    def test_host_unchanged_by_a_probe_run(self):
        compare_around_probe(self)


def host_check() -> int:
    if inside():
        print("--host-check runs from the host, not inside the sandbox", file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        prerequisite.missing("harness host check", "needs root")
    probe = run_harness([], ["true"], env=dict(os.environ, WM_TEST_NO_SKIP=""))
    if probe.returncode == prerequisite.SKIP:
        reason = probe.stderr.strip().splitlines()[-1]
        prerequisite.missing("harness host check",
                             reason.removeprefix("sandbox: ").removesuffix(" — skipped"))
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(HostCheck)
    return 0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1


if __name__ == "__main__":
    if sys.argv[1:2] == ["--probe"]:
        sys.exit(probe(sys.argv[2]))
    if sys.argv[1:] == ["--browser-report"]:
        sys.exit(browser_report())
    if sys.argv[1:] == ["--host-check"]:
        sys.exit(host_check())
    unittest.main()

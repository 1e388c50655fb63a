"""The service under the real service manager: systemd as PID 1 of a throwaway container
(wmcontainer.py), the installers as users run them, and the daemon checked through its socket
and the system's own tools, inside the container only.

- the image tree's installer, then a block enforced, the service killed and restarted, the
  machine rebooted, the service stopped, the service removed, and the journal;
- in a fresh container, install.sh from the checkout;
- install.sh from checkouts under /tmp, in a home of mode 0700 and in a path with a space.

Exits 77 (skipped) when the machine cannot run a container; under scripts/test
(WM_TEST_NO_SKIP=1) that is a failure naming what is missing.
"""

import json
import os
import pwd
import re
import shutil
import tempfile
import unittest
import uuid

import prerequisite
import wmcontainer
from daemon_case import DaemonCase

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
PAYLOAD = os.environ.get("WM_APPDIR_PAYLOAD", "")
BUILD = os.environ.get("WM_BUILD_DIR", "")
TESTS_INSIDE = "/srv/wm-test"
PAYLOAD_INSIDE = "/srv/wm-payload"
USER = "wm-login"
SOCKET = "/run/wrenmoore/sock"
HOSTS = "/etc/hosts"
MARKER = "# wrenmoore-begin (managed \u2014 do not edit)"
DOMAIN = "blocked.example"
RESTART_SEC = 2
UNIT_FILES = ("/usr/local/bin/wrenmoored", "/usr/local/lib/systemd/system/wrenmoored.service",
              "/usr/local/lib/sysusers.d/wrenmoore.conf", "/usr/local/lib/tmpfiles.d/wrenmoore.conf")

# A fake of every browser the daemon knows, and the policy file it must then keep.
FAKE_BROWSERS = {
    "firefox": ("/usr/lib/firefox/firefox", "/etc/firefox/policies/policies.json"),
    "mullvad-browser": ("/usr/lib/mullvad-browser/mullvadbrowser",
                        "/usr/lib/mullvad-browser/distribution/policies.json"),
    "chromium": ("/usr/lib/chromium/chromium", "/etc/chromium/policies/managed/wrenmoore.json"),
    "chromium-snap": ("/var/snap/chromium/current/",
                      "/var/snap/chromium/current/policies/managed/wrenmoore.json"),
    "chrome": ("/opt/google/chrome/chrome", "/etc/opt/chrome/policies/managed/wrenmoore.json"),
    "brave": ("/opt/brave.com/brave/brave", "/etc/brave/policies/managed/wrenmoore.json"),
}
# The container has no resolver service of its own: a stand-in notes each flush.
RESOLVECTL = "/usr/bin/resolvectl"
FLUSHES = "/run/wm-resolvectl-calls"


class ServiceCase(unittest.TestCase):
    box = None

    # ---- inside the container ----------------------------------------------------------------
    def sh(self, script, user=None):
        """A shell script inside; its standard output, or the test fails with its output."""
        run = self.box.run("sh", "-c", script, user=user)
        self.assertEqual(run.returncode, 0, f"{script}\n{run.stdout}{run.stderr}")
        return run.stdout

    def request(self, obj, user=USER):
        code = ("import json, sys, wmclient; "
                f"print(json.dumps(wmclient.request(json.loads(sys.argv[1]), {SOCKET!r})))")
        run = self.box.run("python3", "-c", code, json.dumps(obj), user=user,
                           env={"PYTHONPATH": TESTS_INSIDE, "PYTHONDONTWRITEBYTECODE": "1"})
        self.assertEqual(run.returncode, 0, run.stderr)
        return json.loads(run.stdout)

    def status(self):
        reply = self.request({"method": "get_status"})
        self.assertEqual(reply["result"], "status", reply)
        return reply

    # The daemon tests' polling, which needs nothing of theirs but self.fail.
    wait_until = DaemonCase.wait_until

    def unit_state(self, unit="wrenmoored.service"):
        out = self.box.run("systemctl", "show", "--property=ActiveState,MainPID,LoadState",
                           "--property=Result,ExecMainStatus", unit).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def service_up(self):
        """The daemon's pid once the service is active and its socket answers."""
        state = self.unit_state()
        if state.get("ActiveState") != "active" or state.get("MainPID", "0") == "0":
            return None
        probe = self.box.run("python3", "-c", "import wmclient; wmclient.wait_for_socket("
                             f"{SOCKET!r}, timeout=1)", env={"PYTHONPATH": TESTS_INSIDE})
        return int(state["MainPID"]) if probe.returncode == 0 else None

    # ---- what the checks share ---------------------------------------------------------------
    def add_user(self):
        self.sh(f"useradd --create-home --shell /bin/bash {USER}")

    def assert_service_installed(self):
        pid = self.wait_until(self.service_up, 30, "the service")
        self.assertEqual(self.sh(f"readlink /proc/{pid}/exe").strip(), "/usr/local/bin/wrenmoored")
        # The unit as the service manager reads it, and its system-call filter in force.
        self.assertEqual(self.sh("systemd-analyze verify wrenmoored.service 2>&1"), "")
        self.assertRegex(self.sh(f"cat /proc/{pid}/status"), r"\nSeccomp:\s+2\n")
        # The memory ceiling, in force on the service's control group.
        memory = self.sh("systemctl show --property=MemoryHigh,MemoryMax --value wrenmoored")
        self.assertEqual(memory.split(), [str(1 << 30), str(1536 << 20)])
        self.assertEqual(self.sh("systemctl is-enabled wrenmoored").strip(), "enabled")
        self.assertEqual(self.sh(f"stat -c '%U:%G %a' {SOCKET}").strip(), "root:wrenmoore 660")
        self.assertIn("wrenmoore", self.sh(f"id -nG {USER}").split())
        status = self.status()
        self.assertEqual(status["health"]["install_kind"], "local")
        return pid


class ImageInstall(ServiceCase):
    """The image tree's installer, then the service's life: one container, in order."""

    @classmethod
    def setUpClass(cls):
        cls.box = wmcontainer.Container(binds={TESTS_INSIDE: HERE, PAYLOAD_INSIDE: PAYLOAD})
        cls.box.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.box.close()

    def run_image_installer(self, action, user=""):
        # As the verification script leaves it: the five files in a fresh directory of root's.
        return self.sh(f'set -e; d=$(mktemp -d); trap \'rm -rf "$d"\' EXIT; '
                       f'cp {PAYLOAD_INSIDE}/* "$d"/; bash "$d"/appimage-install.sh {action} {user}')

    def fake_browsers(self):
        script = ["set -e"]
        for presence, _ in FAKE_BROWSERS.values():
            if presence.endswith("/"):
                script.append(f"mkdir -p {presence}")
            else:
                script.append(f"mkdir -p {os.path.dirname(presence)}; : > {presence}; "
                              f"chmod 0755 {presence}")
        script.append(f"printf '#!/bin/sh\\necho \"$*\" >> {FLUSHES}\\n' > {RESOLVECTL}; "
                      f"chmod 0755 {RESOLVECTL}")
        self.sh("\n".join(script))

    def start_victim(self, name):
        run = self.box.start(f"{name}.service", "/bin/bash", "-c", f"exec -a {name} sleep 600",
                             user=USER)
        self.assertEqual(run.returncode, 0, run.stderr)

    def assert_victim_killed(self, name):
        def killed():
            state = self.unit_state(f"{name}.service")
            return state.get("ActiveState") in ("failed", "inactive") and state
        state = self.wait_until(killed, 10, f"the kill of {name}")
        self.assertEqual(state.get("ExecMainStatus"), "9", state)

    def assert_enforced(self, ends_at, victim):
        active = self.status()["active"]
        self.assertEqual([(a["block"]["name"], a["ends_at_unix"]) for a in active],
                         [("Focus", ends_at)])
        hosts = self.sh(f"cat {HOSTS}")
        self.assertIn(MARKER, hosts)
        region = hosts[hosts.index(MARKER):]
        sink = re.search(rf"^(\S+) {re.escape(DOMAIN)}$", region, re.M)
        self.assertIsNotNone(sink, region)
        self.assertIn("i", self.sh(f"lsattr {HOSTS}").split()[0])
        self.sh("nft list table inet wrenmoore_doh >/dev/null")
        # The system's resolver library answers with the sink. (Not getaddrinfo's address
        # configuration check: the private network has no address but loopback.)
        self.assertEqual(self.sh(f"getent hosts {DOMAIN}", user=USER).split()[0], sink.group(1))
        self.start_victim(victim)
        self.assert_victim_killed(victim)

    def assert_policies_written(self):
        health = self.status()["health"]
        states = {p["browser"]: p for p in health["browser_policies"]}
        for browser, (_, policy) in FAKE_BROWSERS.items():
            state = states.get(browser, {})
            self.assertEqual(state.get("path"), policy, browser)
            self.assertIn(state["state"]["kind"], ("written", "merged"), state)
            # The browser runs as the user, who must be able to read its policy.
            self.sh(f"cat {policy} >/dev/null", user=USER)

    def test_install_block_kill_reboot_stop_and_removal(self):
        self.add_user()
        self.fake_browsers()

        # 1. Installed as the application installs it.
        self.run_image_installer("install", USER)
        first = self.assert_service_installed()
        self.assert_policies_written()

        # 2. A block started by the user is enforced.
        victim = f"wm-victim-{uuid.uuid4().hex[:8]}"
        reply = self.request({"method": "add_block", "block": {
            "id": 0, "name": "Focus", "domains": [DOMAIN],
            "apps": [{"kind": "cmdline", "contains": "wm-victim-"}],
            "allowance_secs_per_day": 0, "allowance": None, "lock": "normal"}})
        self.assertEqual(reply["result"], "added", reply)
        reply = self.request({"method": "start_block", "id": reply["id"], "duration_secs": 3600})
        self.assertEqual(reply["result"], "ok", reply)
        ends_at = self.status()["active"][0]["ends_at_unix"]
        self.assert_enforced(ends_at, victim + "-a")
        self.assertTrue(self.sh(f"cat {FLUSHES}").startswith("flush-caches"))

        # 3. Killed outright, the service is back within its restart delay (timed inside, where
        # polling costs little), block intact.
        elapsed_ms = int(self.sh(
            f"t0=$(date +%s%N); systemctl kill --signal=KILL wrenmoored; "
            f"until [ \"$(systemctl show --property=MainPID --value wrenmoored)\" != {first} ] "
            f"&& systemctl is-active --quiet wrenmoored; do sleep 0.05; done; "
            f"echo $((($(date +%s%N) - t0) / 1000000))"))
        self.assertLess(elapsed_ms, (RESTART_SEC + 3) * 1000)
        self.wait_until(self.service_up, 30, "the restarted service's socket")
        self.assert_enforced(ends_at, victim + "-b")

        # 4. After a reboot the service is up without anyone starting it, and enforces again
        # (the machine's network, and with it the table, is a new one).
        self.box.reboot()
        self.wait_until(self.service_up, 30, "the service after the reboot")
        self.assert_enforced(ends_at, victim + "-c")
        self.assert_policies_written()

        # 7. The journal holds the daemon's lines, in plain text.
        journal = self.sh("journalctl --no-pager -u wrenmoored -o cat")
        self.assertIn("wrenmoored::", journal)
        self.assertNotIn("\x1b", journal)

        # 5. A stop leaves what is enforced in place.
        self.sh("systemctl stop wrenmoored")
        self.assertEqual(self.unit_state()["ActiveState"], "inactive")
        hosts = self.sh(f"cat {HOSTS}")
        self.assertIn(MARKER, hosts)
        self.assertIn("i", self.sh(f"lsattr {HOSTS}").split()[0])
        self.sh("nft list table inet wrenmoore_doh >/dev/null")
        for _, policy in FAKE_BROWSERS.values():
            self.sh(f"test -f {policy}")

        # 6. The removal takes the service and every trace of enforcement away.
        self.run_image_installer("uninstall")
        self.assertEqual(self.unit_state()["LoadState"], "not-found")
        self.sh(f"! test -e {SOCKET} && ! test -e /run/wrenmoore")
        for path in UNIT_FILES:
            self.sh(f"! test -e {path}")
        self.assertNotIn("wrenmoore", self.sh(f"cat {HOSTS}"))
        self.assertNotIn("i", self.sh(f"lsattr {HOSTS}").split()[0])
        self.sh("! nft list table inet wrenmoore_doh 2>/dev/null")
        for _, policy in FAKE_BROWSERS.values():
            self.sh(f"! test -e {policy}")


class CheckoutInstall(ServiceCase):
    """install.sh from a checkout, in a fresh container: it builds (here: finds the build up to
    date) and installs the service."""

    def test_install_sh_from_the_checkout(self):
        # The checkout and its build where they are on this machine, writable inside only.
        trees = [TOP] + ([BUILD] if os.path.relpath(BUILD, TOP).startswith("..") else [])
        with wmcontainer.Container(binds={TESTS_INSIDE: HERE}, overlays=trees) as box:
            self.box = box
            self.add_user()
            run = box.run("env", f"WRENMOORE_BUILD_DIR={BUILD}", f"SUDO_USER={USER}",
                          "bash", os.path.join(TOP, "packaging/install.sh"))
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertIn("wrenmoored is installed and running.", run.stdout)
            self.assert_service_installed()


# A checkout as install.sh sees it, built by a small project of its own whose one target puts
# this build's daemon where the real build would.
PLACE_FILES = ("install.sh", "from-checkout.sh", "appimage-install.sh", "wrenmoored.service",
               "wrenmoore.sysusers.conf", "wrenmoore.tmpfiles.conf")
PLACE_PROJECT = """cmake_minimum_required(VERSION 3.16)
project(wrenmoore_place NONE)
add_custom_target(wrenmoored
  COMMAND ${CMAKE_COMMAND} -E make_directory daemon
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/wrenmoored daemon/wrenmoored)
"""


class CheckoutPlaces(ServiceCase):
    """install.sh from checkouts where people keep them: under /tmp (the container's /tmp is its
    own), in a home of mode 0700 whose owner builds it, and in a path with a space."""

    def lay_checkout(self, path, owner=None):
        os.makedirs(os.path.join(path, "packaging"))
        for name in PLACE_FILES:
            shutil.copy2(os.path.join(TOP, "packaging", name), os.path.join(path, "packaging"))
        shutil.copy2(os.path.join(BUILD, "daemon/wrenmoored"), path)
        with open(os.path.join(path, "CMakeLists.txt"), "w") as f:
            f.write(PLACE_PROJECT)
        if owner:
            for dirpath, _, files in os.walk(path):
                for entry in [dirpath] + [os.path.join(dirpath, f) for f in files]:
                    os.chown(entry, owner.pw_uid, owner.pw_gid)

    def test_install_sh_wherever_the_checkout_lies(self):
        owner = pwd.getpwnam("nobody")
        tmp = tempfile.mkdtemp(dir="/tmp")
        elsewhere = tempfile.mkdtemp(prefix="wm-places.", dir=os.getcwd())
        os.chmod(elsewhere, 0o755)  # like /home: only the home in it is private
        self.addCleanup(shutil.rmtree, tmp)
        self.addCleanup(shutil.rmtree, elsewhere)
        home = os.path.join(elsewhere, "home", "owner")
        os.makedirs(home)
        os.chown(home, owner.pw_uid, owner.pw_gid)
        os.chmod(home, 0o700)
        places = {os.path.join(tmp, "main"): None, os.path.join(home, "wrenmoore"): owner,
                  os.path.join(elsewhere, "my projects", "wren moore"): None}
        for path, by in places.items():
            self.lay_checkout(path, by)
        with wmcontainer.Container(binds={TESTS_INSIDE: HERE}, overlays=list(places)) as box:
            self.box = box
            self.add_user()
            for path, by in places.items():
                with self.subTest(path=path):
                    run = box.run("env", f"SUDO_USER={USER}", "bash",
                                  os.path.join(path, "packaging/install.sh"))
                    self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                    self.assertIn("wrenmoored is installed and running.", run.stdout)
                    self.assert_service_installed()
                    # Built by the checkout's owner, as install.sh does for a user's tree.
                    built = os.path.join(path, "build/release/daemon/wrenmoored")
                    self.assertEqual(self.sh(f"stat -c %U '{built}'").strip(),
                                     by.pw_name if by else "root")
        # The builds stayed inside: the host's checkouts are as they were laid.
        for path in places:
            self.assertFalse(os.path.exists(os.path.join(path, "build")), path)


def main():
    missing = wmcontainer.missing_prerequisite()
    if not missing and not os.path.isdir(PAYLOAD):
        missing = f"needs the image's tree ({PAYLOAD or 'WM_APPDIR_PAYLOAD'}): build the target appdir"
    if missing:
        prerequisite.missing("service test", missing)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()

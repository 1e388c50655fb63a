"""The application image's tree as the target `appdir` lays it out, run for real inside the
sandbox: wrenmoore-gui started from it under a virtual X server reports through its page that
it runs from an image, its installer bodies install the daemon from the tree's payload through
a stand-in pkexec, the daemon answers on its socket, and the removal takes it all away again."""

import json
import os
import shutil
import signal
import stat
import subprocess
import time
import unittest

import install_common as ic

APPDIR = os.path.join(os.environ.get("WM_BUILD_DIR", ""), "AppDir")
DRIVER = os.environ.get("INSTALL_DRIVER", "")
PAYLOAD_DIR = os.path.join(APPDIR, "usr/lib/wrenmoore-gui/payload")


def start_display():
    """A virtual X server on a display number it picks itself; (process, DISPLAY)."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                             "-screen", "0", "1280x900x24"], pass_fds=[write_end],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    if not number:
        xvfb.kill()
        raise AssertionError("Xvfb did not start")
    return xvfb, ":" + number


def gui_environment(display):
    home = os.path.join(ic.SCRATCH, "home")
    runtime = "/run/user/0"
    for d in (home, runtime):
        os.makedirs(d, mode=0o700, exist_ok=True)
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_RUNTIME_DIR=runtime,
               XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_CACHE_HOME=os.path.join(home, "cache"),
               XDG_DATA_HOME=os.path.join(home, "data"),
               APPIMAGE="/opt/Wrenmoore-0.6.1-x86_64.AppImage", WRENMOORE_GUI_SELFTEST="1",
               # The web view in a container that forbids its own sandbox.
               WEBKIT_DISABLE_COMPOSITING_MODE="1", WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1",
               # No release check leaves the machine.
               WRENMOORE_UPDATE_URL="https://127.0.0.1:1/latest.json")
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    env.pop("APPDIR", None)  # AppRun sets it from where it lies
    return env


def selftest(display):
    """Starts the image's AppRun on its own session bus; the page's bridge replies it printed."""
    log = os.path.join(ic.SCRATCH, "gui.err")
    with open(log, "w") as err:
        gui = subprocess.Popen(["dbus-run-session", "--", os.path.join(APPDIR, "AppRun")],
                               env=gui_environment(display), stdout=subprocess.DEVNULL,
                               stderr=err, start_new_session=True)
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            with open(log) as f:
                for line in f:
                    if line.startswith("wrenmoore-gui: selftest: "):
                        return json.loads(line[len("wrenmoore-gui: selftest: "):])
            if gui.poll() is not None:
                break
            time.sleep(0.2)
        with open(log) as f:
            raise AssertionError("no selftest line from the page:\n" + f.read()[-4000:])
    finally:
        os.killpg(gui.pid, signal.SIGKILL)
        gui.wait()


def driver(command, env):
    return subprocess.run([DRIVER, command], env=env, capture_output=True, text=True, timeout=120)


class AppDirRuns(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ic.assert_in_sandbox()
        if not os.path.isdir(APPDIR):
            raise unittest.SkipTest(f"{APPDIR} is missing: build the target appdir")
        cls.xvfb, cls.display = start_display()

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.kill()
        cls.xvfb.wait()

    def tearDown(self):
        ic.remove_everything()

    def test_the_layout(self):
        def mode(path):
            return stat.S_IMODE(os.stat(os.path.join(APPDIR, path)).st_mode)
        for path in ("AppRun", "usr/bin/wrenmoore-gui",
                     "usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess",
                     "usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitNetworkProcess"):
            self.assertEqual(mode(path), 0o755, path)
        for path in ("wrenmoore.desktop", "usr/share/applications/wrenmoore.desktop",
                     "wrenmoore.png", "usr/share/icons/hicolor/32x32/apps/wrenmoore.png",
                     "usr/share/icons/hicolor/128x128/apps/wrenmoore.png",
                     "usr/share/icons/hicolor/256x256/apps/wrenmoore.png",
                     "usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/injected-bundle/"
                     "libwebkit2gtkinjectedbundle.so"):
            self.assertTrue(os.path.isfile(os.path.join(APPDIR, path)), path)
        self.assertEqual(os.readlink(os.path.join(APPDIR, ".DirIcon")), "wrenmoore.png")
        self.assertEqual(sorted(os.listdir(PAYLOAD_DIR)), sorted(ic.PAYLOAD))
        for name in ic.PAYLOAD:
            source = ic.DAEMON if name == "wrenmoored" else os.path.join(ic.PACKAGING, name)
            with open(os.path.join(PAYLOAD_DIR, name), "rb") as a, open(source, "rb") as b:
                self.assertEqual(a.read(), b.read(), name)
            expected = 0o755 if name in ("wrenmoored", "appimage-install.sh") else 0o644
            self.assertEqual(mode(os.path.join(PAYLOAD_DIR, name)), expected, name)

    def test_the_gui_from_the_image_and_its_installer(self):
        before = ic.snapshot()
        first = selftest(self.display)
        self.assertEqual(first["app_env"], {"value": {"appimage": True, "gui_version": "0.6.1",
                                                      "packaged_daemon": False,
                                                      "local_daemon": False}})
        self.assertIn("daemon is not running", first["get_status"]["rejected"])

        # The installer bodies from the image's payload, through the stand-in pkexec.
        bin_dir = os.path.join(ic.SCRATCH, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        shutil.copy(os.path.join(os.path.dirname(__file__), "install_pkexec"),
                    os.path.join(bin_dir, "pkexec"))
        env = dict(os.environ, APPDIR=APPDIR, USER="nobody",
                   PATH=bin_dir + ":" + os.environ["PATH"])
        ic.clear_calls()
        run = driver("install_service", env)
        self.assertEqual((run.returncode, run.stdout), (0, "ok null\n"), run.stderr)
        with open(os.path.join(ic.SCRATCH, "pkexec-args"), "rb") as f:
            args = f.read().decode().split("\0")[:-1]
        self.assertEqual(len(args), 16)
        self.assertEqual(args[:2] + args[3:6], ["/bin/sh", "-c", "sh", "install", "nobody"])
        self.assertTrue(args[6].endswith("/appimage-install.sh"), args[6])
        ic.wait_for_service()
        reply = ic.request_as("nobody", {"method": "get_status"})
        self.assertEqual(reply.returncode, 0, reply.stderr)
        health = json.loads(reply.stdout)["health"]
        self.assertEqual((health["daemon_version"], health["daemon_exe"], health["install_kind"]),
                         ("0.6.1", "/usr/local/bin/wrenmoored", "local"))

        # The application now finds the local install and talks to it.
        second = selftest(self.display)
        self.assertEqual(second["app_env"]["value"]["local_daemon"], True)
        status = second["get_status"]["value"]
        self.assertEqual(status["update"], {"kind": "up_to_date"})
        self.assertEqual(status["health"]["install_kind"], "local")

        # Removing it: the pre-check asks the running daemon, then the installer takes it away.
        run = driver("uninstall_service", env)
        self.assertEqual((run.returncode, run.stdout), (0, "ok null\n"), run.stderr)
        self.assertIsNone(ic.service_pid())
        after = ic.snapshot()
        self.assertEqual({p for p in after.keys() ^ before.keys()}, set())
        self.assertEqual({p for p in after if after[p] != before[p]}, set())
        run = driver("uninstall_service", env)
        self.assertEqual(run.returncode, 1)
        self.assertTrue(run.stdout.startswith("error The service is not answering"), run.stdout)


if __name__ == "__main__":
    unittest.main()

"""The real wrenmoore-gui among the real desktop parts that Debian ships: under openbox on an X
display without a compositing manager, the page under a popup comes back as it was; under
openbox and under sway (headless), docks can match the window to its launcher, the X class and
the Wayland app id naming the desktop file; xfce4-notifyd shows the image's icon in its
bubbles.

Run inside the sandbox harness (tests/gui/e2e/gui_app.cmake registers each class)."""

import json
import os
import pwd
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from fakedaemon import FakeDaemon, active_block, status
from guitest import TOP, Desktop, image_tree_with_icon, wait_until

DESKTOP_FILE = os.path.join(TOP, "packaging", "app.wrenmoore.Wrenmoore.desktop")
# The popup's colour (xwin cover), never one of the page's.
POPUP = (0xC0, 0xFF, 0xEE)
ICON_BLUE = (0x2A, 0x6D, 0xF4)  # the icon's ring
NOTIFYD = "/usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd"


def require(*programs):
    missing = [p for p in programs if not shutil.which(p)]
    if missing:
        why = f"{', '.join(missing)} not installed (scripts/setup installs it)"
        if os.environ.get("WM_TEST_NO_SKIP") == "1":
            raise AssertionError(why + " — under scripts/test a missing prerequisite fails")
        raise unittest.SkipTest(why)


def desktop_entry(key):
    with open(DESKTOP_FILE, encoding="utf-8") as f:
        for line in f:
            if line.startswith(key + "="):
                return line.rstrip("\n").split("=", 1)[1]
    return None


def start_openbox(desk):
    require("openbox")
    config = os.path.join(desk.dir, "openbox")
    os.makedirs(config, exist_ok=True)
    log = open(os.path.join(desk.dir, "openbox.log"), "wb")
    desk._spawn(["openbox", "--sm-disable"], stdout=log, stderr=log,
                env=dict(os.environ, DISPLAY=desk.display, XDG_CONFIG_HOME=config,
                         DBUS_SESSION_BUS_ADDRESS=desk.bus_address))
    # openbox names itself on the root window once it manages the screen.
    wait_until(lambda: "_OB_VERSION(UTF8_STRING)" in xprop(desk, "-root", "_OB_VERSION"), 30,
               "openbox managing the screen")


def xprop(desk, *args):
    run = subprocess.run(["xprop", "-display", desk.display, *args], capture_output=True,
                         text=True, timeout=30)
    return run.stdout


def xwininfo(desk, title="Wrenmoore"):
    # By name at any depth: a window manager puts the window into a frame of its own.
    return subprocess.run(["xwininfo", "-display", desk.display, "-name", title],
                          capture_output=True, text=True, timeout=30).stdout


def window_origin(desk, title="Wrenmoore"):
    out = xwininfo(desk, title)
    x = re.search(r"Absolute upper-left X:\s+(-?\d+)", out)
    y = re.search(r"Absolute upper-left Y:\s+(-?\d+)", out)
    if not x or not y:
        raise AssertionError(f"no window {title!r}: {out}")
    return int(x.group(1)), int(y.group(1))


def grab(desk, x, y, width, height):
    """The screen's pixels in that rectangle as (r, g, b) rows, read back from the X server."""
    run = subprocess.run(["import", "-display", desk.display, "-window", "root",
                          "-crop", f"{width}x{height}+{x}+{y}", "-depth", "8", "rgb:-"],
                         capture_output=True, timeout=60, check=True)
    data = run.stdout
    return [tuple(data[i:i + 3]) for i in range(0, len(data), 3)]


class NoCompositing(unittest.TestCase):
    """openbox without compositing, and the program's environment as a user's: none of the
    test's own WebKit variables."""

    def test_the_page_under_a_popup_comes_back_as_it_was(self):
        require("xprop", "xwininfo", "import")
        with Desktop() as desk:
            start_openbox(desk)
            desk.env.pop("WEBKIT_DISABLE_COMPOSITING_MODE")
            gui = desk.start_gui()
            gui.wait_page()
            wait_until(lambda: "IsViewable" in xwininfo(desk), 30, "the window mapped")
            children = wait_until(gui.webkit_children, 10, "the web view's processes")
            for comm, env in children.values():
                self.assertEqual(env.get("WEBKIT_DISABLE_DMABUF_RENDERER"), "1", comm)

            # A part of the page that shows the same thing second after second: the status
            # text's card once the command layer's answer is in.
            wait_until(lambda: gui.page_text("status-content") not in (None, ""), 60,
                       "the status in the page")
            ox, oy = window_origin(desk)
            region = (ox + 40, oy + 120, 300, 120)
            before = wait_until(lambda: self.steady(desk, region), 30, "a steady page")
            desk.screenshot("no-compositing-before.png")
            for _ in range(3):
                self.assertEqual(desk.xwin("cover", *map(str, region), "400")[0], 0)
            # Long enough for the page to have drawn the uncovered part again.
            after = wait_until(lambda: self.steady(desk, region), 30, "the page drawn again")
            path = desk.screenshot("no-compositing-after.png")
            changed = sum(1 for a, b in zip(before, after) if a != b)
            print(f"pixels under the popup changed after it went: {changed} of {len(before)}")
            self.assertNotIn(POPUP, after, path)
            self.assertLess(changed, len(before) // 100,
                            f"{changed} of {len(before)} pixels under the popup differ: {path}")

    @staticmethod
    def steady(desk, region):
        first = grab(desk, *region)
        time.sleep(1.0)
        return first if grab(desk, *region) == first else None


class LauncherMatch(unittest.TestCase):
    """The window names the desktop file the way docks look it up."""

    def test_the_x_class_is_the_desktop_files_startup_class(self):
        require("xprop")
        wm_class = desktop_entry("StartupWMClass")
        self.assertEqual(wm_class, "app.wrenmoore.Wrenmoore")
        with Desktop() as desk:
            start_openbox(desk)
            gui = desk.start_gui()
            gui.wait_page()
            wait_until(lambda: "IsViewable" in xwininfo(desk), 30, "the window mapped")
            out = xprop(desk, "-name", "Wrenmoore", "WM_CLASS")
            self.assertEqual(out.strip(), f'WM_CLASS(STRING) = "{wm_class}", "{wm_class}"')

    def test_the_wayland_app_id_is_the_desktop_files_name(self):
        require("sway", "swaymsg")
        user = pwd.getpwnam("nobody")
        with Desktop() as desk:
            # Beside the desktop's own directory, which only root may enter.
            runtime = tempfile.mkdtemp(prefix="wm-wayland-",
                                       dir=os.path.dirname(desk.dir))
            self.addCleanup(shutil.rmtree, runtime, True)
            os.chown(runtime, user.pw_uid, user.pw_gid)
            config = os.path.join(runtime, "sway.conf")
            with open(config, "w") as f:
                f.write("xwayland disable\n")
            env = {"PATH": "/usr/bin:/bin", "HOME": runtime, "XDG_RUNTIME_DIR": runtime,
                   "WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1",
                   "WLR_RENDERER": "pixman"}
            log = open(os.path.join(desk.dir, "sway.log"), "wb")
            # sway refuses to run as root; the sandbox's unprivileged user runs it.
            desk._spawn(["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}",
                         "--clear-groups", "--", "sway", "-c", config],
                        stdout=log, stderr=log, env=env)

            def socket_named(prefix):
                names = [n for n in os.listdir(runtime) if n.startswith(prefix)
                         and not n.endswith(".lock")]
                return os.path.join(runtime, names[0]) if names else None
            wayland = wait_until(lambda: socket_named("wayland-"), 30, "sway's Wayland socket")
            ipc = wait_until(lambda: socket_named("sway-ipc."), 30, "sway's IPC socket")

            gui = desk.start_gui(env={"GDK_BACKEND": "wayland", "WAYLAND_DISPLAY": wayland})
            gui.wait_page()

            def app_ids():
                run = subprocess.run(["swaymsg", "-s", ipc, "-t", "get_tree"],
                                     capture_output=True, text=True, timeout=30)
                ids = []

                def walk(node):
                    if node.get("pid"):
                        ids.append(node.get("app_id"))
                    for child in node.get("nodes", []) + node.get("floating_nodes", []):
                        walk(child)
                if run.returncode == 0:
                    walk(json.loads(run.stdout))
                return ids or None
            ids = wait_until(app_ids, 30, "the window in sway's tree")
            self.assertEqual(ids, [os.path.basename(DESKTOP_FILE)[:-len(".desktop")]])


class NotificationServer(unittest.TestCase):
    """xfce4-notifyd, beside the dunst test of tests/sandbox: from the image, whose icon no icon
    theme of the system has, its bubble shows the icon file inside the image."""

    def test_the_bubble_shows_the_images_icon(self):
        require("import")
        if not os.access(NOTIFYD, os.X_OK):
            require("xfce4-notifyd")
        with Desktop(session_roles=("watcher", "screensaver")) as desk, FakeDaemon() as daemon:
            log = open(os.path.join(desk.dir, "notifyd.log"), "wb")
            desk._spawn([NOTIFYD], stdout=log, stderr=log,
                        env=dict(os.environ, DISPLAY=desk.display, HOME=desk.dir,
                                 DBUS_SESSION_BUS_ADDRESS=desk.bus_address))
            wait_until(lambda: desk.owner_pid("org.freedesktop.Notifications"), 30,
                       "xfce4-notifyd on the session bus")
            appdir = os.path.join(desk.dir, "mounted image")
            image_tree_with_icon(appdir)
            daemon.set_error("the stand-in is not ready")
            gui = desk.start_gui(env={"APPDIR": appdir})
            gui.wait_status_read(daemon, status(), "Wrenmoore \u2014 no active blocks")
            daemon.set(status([active_block(4, "Late", ["late.example"])]))
            # The bubble stands at the top right, away from the window at the top left.
            bubble = (1000, 0, 280, 160)
            wait_until(lambda: grab(desk, *bubble).count(ICON_BLUE) > 500, 60,
                       "the icon in xfce4-notifyd's bubble")
            desk.screenshot("xfce4-notifyd-bubble.png")


if __name__ == "__main__":
    unittest.main(verbosity=2)

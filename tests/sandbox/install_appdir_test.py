"""The application image as the target `appimage` packs it, run for real inside the sandbox:
the tree laid out as the image carries it; then wrenmoore-gui started from the image file
itself on a virtual display of its own (see tests/gui/e2e/guitest.py), mounted by the image's
runtime, finds its payload, leaves the host's WebKit to its own helpers (the image carries
none) and reports that it runs from an image; the page's first-run dialog installs the daemon through the running program's installer
and a stand-in pkexec, the daemon then answers on its socket, and the Settings tab's removal
takes it all away again; quitting from the tray leaves no mount and no temporary file. The
window is worked through its test hook (gui_e2e.py); its screenshots stay under artefacts/e2e.

The program runs as root here, with USER naming the login to be let in: the stand-in pkexec
runs the verification script as its caller."""

import json
import os
import re
import shutil
import stat
import unittest

import install_common as ic
import prerequisite
from gui_e2e import Page, UserDesktop
from guitest import program_of, wait_until

APPDIR = os.path.join(os.environ.get("WM_BUILD_DIR", ""), "AppDir")
PAYLOAD_DIR = os.path.join(APPDIR, "usr/lib/wrenmoore-gui/payload")
APPIMAGE = os.path.join(os.environ.get("WM_BUILD_DIR", ""), "Wrenmoore-0.6.1-x86_64.AppImage")
WEBVIEW = "usr/lib/x86_64-linux-gnu/webkit2gtk-4.1"
USER = "nobody"
NO_ACTIVE_BLOCK = ("No active block. Pick one from \"Block list\" to start, or set up a "
                   "schedule.")
# The X server's compiled keymaps: the desktop's, not the installer's.
DESKTOP_OWN = "/var/lib/xkb"


def installers_view(snapshot):
    return {p: v for p, v in snapshot.items()
            if p != DESKTOP_OWN and not p.startswith(DESKTOP_OWN + "/")}


def fuse_mounts():
    with open("/proc/self/mountinfo") as f:
        return [line.split()[4] for line in f if " - fuse.wrenmoore " in line]


def pkexec_on_path():
    bin_dir = os.path.join(ic.SCRATCH, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "install_pkexec"),
                os.path.join(bin_dir, "pkexec"))
    return bin_dir + ":" + os.environ["PATH"]


class AppDirRuns(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ic.assert_in_sandbox()

    def tearDown(self):
        ic.remove_everything()

    def test_the_layout(self):
        def mode(path):
            return stat.S_IMODE(os.stat(os.path.join(APPDIR, path)).st_mode)
        for path in ("AppRun", "usr/bin/wrenmoore-gui"):
            self.assertEqual(mode(path), 0o755, path)
        # The program uses the host's WebKitGTK: no helpers or bundle of another build.
        self.assertFalse(os.path.exists(os.path.join(APPDIR, WEBVIEW)))
        self.assertEqual(mode("usr/lib/wrenmoore-gui/host-libraries"), 0o644)
        for path in ("app.wrenmoore.Wrenmoore.desktop",
                     "usr/share/applications/app.wrenmoore.Wrenmoore.desktop",
                     "usr/share/metainfo/app.wrenmoore.Wrenmoore.metainfo.xml",
                     "wrenmoore.png", "usr/share/icons/hicolor/32x32/apps/wrenmoore.png",
                     "usr/share/icons/hicolor/128x128/apps/wrenmoore.png",
                     "usr/share/icons/hicolor/256x256/apps/wrenmoore.png"):
            self.assertTrue(os.path.isfile(os.path.join(APPDIR, path)), path)
        self.assertEqual(os.readlink(os.path.join(APPDIR, ".DirIcon")), "wrenmoore.png")
        self.assertEqual(sorted(os.listdir(PAYLOAD_DIR)), sorted(ic.PAYLOAD))
        for name in ic.PAYLOAD:
            source = ic.DAEMON if name == "wrenmoored" else os.path.join(ic.PACKAGING, name)
            with open(os.path.join(PAYLOAD_DIR, name), "rb") as a, open(source, "rb") as b:
                self.assertEqual(a.read(), b.read(), name)
            expected = 0o755 if name in ("wrenmoored", "appimage-install.sh") else 0o644
            self.assertEqual(mode(os.path.join(PAYLOAD_DIR, name)), expected, name)

    def test_the_window_from_the_image_installs_and_removes_the_service(self):
        tmp = os.path.join(ic.SCRATCH, "gui-tmp")
        os.makedirs(tmp, mode=0o700)
        with UserDesktop() as desk:
            gui = desk.start_gui_as(None, program=APPIMAGE,
                                    env={"USER": USER, "PATH": pkexec_on_path(), "TMPDIR": tmp})
            gui.wait_page()
            page = Page(gui)
            # The runtime stays the parent of the program: the tray and the web view's
            # processes belong to the program itself.
            _, env = program_of(gui)
            appdir = env["APPDIR"]
            self.assertEqual((env["APPIMAGE"], os.path.dirname(appdir)), (APPIMAGE, tmp))
            self.assertEqual(fuse_mounts(), [appdir])
            before = ic.snapshot()
            self.assertEqual(gui.bridge("app_env"), {"ok": True, "value": {
                "appimage": True, "gui_version": "0.6.1", "packaged_daemon": False,
                "local_daemon": False}})
            # The web view's processes are the host's own: nothing points WebKit into the image.
            children = wait_until(gui.webkit_children, 10, "the web view's processes")
            for comm, child_env in children.values():
                self.assertEqual((child_env.get("WEBKIT_EXEC_PATH"),
                                  child_env.get("WEBKIT_INJECTED_BUNDLE_PATH")), (None, None), comm)
            self.assertNotIn("injected bundle", gui.stderr())

            page.wait("document.getElementById('firstrun-dialog').open",
                      what="the first-run dialog")
            self.assertEqual(page.text("#firstrun-title"), "Set up Wrenmoore")
            page.snapshot("image-1-install-offered.png")

            # Install from the dialog: the bridge's install_service, the payload staged and
            # checked, the stand-in pkexec, the installer; the dialog closes once it answers.
            ic.clear_calls()
            self.assertEqual(page.value("(document.getElementById('firstrun-action').click(),"
                                        " document.getElementById('firstrun-msg').textContent)"),
                             "Installing\u2026 authorize when prompted.")
            page.wait("!document.getElementById('firstrun-dialog').open", timeout=90,
                      what="the installed service to answer")
            page.wait_text("#status-content", re.escape(NO_ACTIVE_BLOCK), timeout=20)
            with open(os.path.join(ic.SCRATCH, "pkexec-args"), "rb") as f:
                args = f.read().decode().split("\0")[:-1]
            self.assertEqual(len(args), 16)
            self.assertEqual(args[:2] + args[3:6], ["/bin/sh", "-c", "sh", "install", USER])
            self.assertEqual([os.path.basename(a) for a in args[6::2]], list(ic.PAYLOAD))
            reply = ic.request_as(USER, {"method": "get_status"})
            self.assertEqual(reply.returncode, 0, reply.stderr)
            health = json.loads(reply.stdout)["health"]
            self.assertEqual((health["daemon_version"], health["daemon_exe"],
                              health["install_kind"]),
                             ("0.6.1", "/usr/local/bin/wrenmoored", "local"))
            self.assertEqual(gui.bridge("app_env")["value"]["local_daemon"], True)
            status = gui.bridge("get_status")["value"]
            self.assertEqual(status["update"], {"kind": "up_to_date"})
            page.snapshot("image-2-installed.png")

            # Remove it from Settings: the pre-check asks the running daemon, then the
            # installer takes it away and the dialog offers to reinstall.
            page.tab("settings")
            page.wait("!document.getElementById('service-section').hidden",
                      what="the service section")
            page.click("#service-remove")
            page.wait("document.getElementById('service-remove-dialog').open",
                      what="the removal dialog")
            page.snapshot("image-3-remove-confirm.png")
            page.click("#service-remove-confirm")
            page.wait("document.getElementById('firstrun-dialog').open &&"
                      " document.getElementById('firstrun-title').textContent"
                      " === 'Service removed'", timeout=90, what="the removed mode")
            self.assertFalse(page.dialog_open("service-remove-dialog"))
            self.assertIsNone(ic.service_pid())
            after = ic.snapshot()
            page.snapshot("image-4-removed.png")
            desk.screenshot("image-4-removed-screen.png")

            # Quit from the tray: the runtime unmounts and ends with the program's status.
            gui.choose("Quit")
            self.assertEqual(gui.wait_exit(), 0, gui.stderr())
            self.assertEqual(fuse_mounts(), [])
            self.assertEqual(os.listdir(tmp), [])
        before, after = installers_view(before), installers_view(after)
        self.assertEqual(after.keys() ^ before.keys(), set())
        self.assertEqual({p for p in after if after[p] != before[p]}, set())


if __name__ == "__main__":
    if not os.path.isdir(APPDIR) or not os.path.exists(APPIMAGE):
        prerequisite.missing("install_appdir",
                             f"needs {APPDIR} and {APPIMAGE}: build the target "
                             "appimage_for_tests_with_test_hook")
    unittest.main(verbosity=2)

"""The service installers inside the sandbox, with a stand-in systemctl that runs what the unit
names: install.sh from the checkout and the image's appimage-install.sh put every file where
the unit expects it, with its owner and mode, and the daemon then answers the target user; a
removal leaves nothing behind but the user's data and the group; the refusals change nothing.
The definitions also pass the real systemd-sysusers, systemd-tmpfiles and systemd-analyze."""

import grp
import json
import os
import stat
import subprocess
import tempfile
import unittest

import install_common as ic

STARTED = [["daemon-reload"], ["enable", "--quiet", "wrenmoored.service"],
           ["restart", "wrenmoored.service"]]


class Installers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ic.assert_in_sandbox()
        cls.before = ic.snapshot()

    def setUp(self):
        ic.clear_calls()

    def tearDown(self):
        ic.remove_everything()

    def assert_installed(self, user):
        for path, (mode, source) in ic.INSTALLED.items():
            st = os.lstat(path)
            self.assertTrue(stat.S_ISREG(st.st_mode), path)
            self.assertEqual(stat.S_IMODE(st.st_mode), mode, path)
            self.assertEqual((st.st_uid, st.st_gid), (0, 0), path)
            with open(path, "rb") as a, open(source, "rb") as b:
                self.assertEqual(a.read(), b.read(), path)
        self.assertEqual(os.readlink(ic.WANTS_LINK), "/usr/local/lib/systemd/system/wrenmoored.service")
        run = os.stat("/run/wrenmoore")
        self.assertEqual((stat.S_IMODE(run.st_mode), run.st_uid, run.st_gid), (0o755, 0, 0))
        group = grp.getgrnam("wrenmoore")
        self.assertLess(group.gr_gid, 1000)
        self.assertIn(user, group.gr_mem)
        self.assertEqual(ic.calls(), STARTED)

        # The service runs the installed executable, which answers the user on its socket.
        ic.wait_for_service()
        sock = os.stat(ic.SOCKET)
        self.assertEqual((stat.S_IMODE(sock.st_mode), sock.st_uid, sock.st_gid),
                         (0o660, 0, group.gr_gid))
        self.assertEqual(os.readlink(f"/proc/{ic.service_pid()}/exe"), "/usr/local/bin/wrenmoored")
        reply = ic.request_as(user, {"method": "get_status"})
        self.assertEqual(reply.returncode, 0, reply.stderr)
        status = json.loads(reply.stdout)
        self.assertEqual(status["result"], "status")
        self.assertEqual(status["health"]["install_kind"], "local")

        # The unit as installed, with its executable in place.
        verify = subprocess.run(["systemd-analyze", "verify", "wrenmoored.service"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual((verify.returncode, verify.stdout + verify.stderr), (0, ""))

    def assert_removed(self):
        self.assertIsNone(ic.service_pid())
        for path in list(ic.INSTALLED) + [ic.WANTS_LINK, "/run/wrenmoore"]:
            self.assertFalse(os.path.lexists(path), path)
        after = ic.snapshot()
        self.assertEqual({p: after[p] for p in after.keys() - self.before.keys()}, {})
        self.assertEqual({p: self.before[p] for p in self.before.keys() - after.keys()}, {})
        changed = {p for p in after.keys() & self.before.keys() if after[p] != self.before[p]}
        self.assertEqual(changed, set())
        # Kept on purpose: the group, and the daemon's key and state for a later install.
        grp.getgrnam("wrenmoore")
        self.assertTrue(os.path.isdir("/var/lib/wrenmoore"))

    def test_image_installer_installs_and_removes(self):
        run = ic.run_installer("install", "nobody")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assert_installed("nobody")
        first = ic.service_pid()

        # Installing again over a running service updates it in place and restarts it.
        ic.clear_calls()
        run = ic.run_installer("install", "")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(ic.calls(), STARTED)
        ic.wait_for_service()
        self.assertNotEqual(ic.service_pid(), first)

        ic.clear_calls()
        run = ic.run_installer("uninstall", "")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("wrenmoore cleanup summary:", run.stdout)
        self.assertEqual(ic.calls(), [["is-active", "--quiet", "wrenmoored.service"],
                                      ["stop", "wrenmoored.service"],
                                      ["disable", "--quiet", "wrenmoored.service"],
                                      ["daemon-reload"], ["reset-failed", "wrenmoored.service"]])
        self.assert_removed()

        # Removing what is not there changes nothing and succeeds.
        run = ic.run_installer("uninstall", "")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assert_removed()

    def test_install_sh_builds_and_installs_from_the_checkout(self):
        env = dict(os.environ, WRENMOORE_BUILD_DIR=os.environ["WM_BUILD_DIR"], SUDO_USER="daemon")
        run = subprocess.run(["bash", os.path.join(ic.PACKAGING, "install.sh")], env=env,
                             capture_output=True, text=True, timeout=600)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("wrenmoored is installed and running.", run.stdout)
        self.assert_installed("daemon")
        self.assertEqual(ic.run_installer("uninstall", "").returncode, 0)
        self.assert_removed()

    def test_upgrade_sh_reinstalls_both_programs(self):
        build = os.environ["WM_BUILD_DIR"]
        self.assertEqual(ic.run_installer("install", "nobody").returncode, 0)
        ic.wait_for_service()
        first = ic.service_pid()
        ic.clear_calls()
        env = dict(os.environ, WRENMOORE_BUILD_DIR=build, SUDO_USER="nobody")
        run = subprocess.run(["bash", os.path.join(ic.PACKAGING, "upgrade.sh")], env=env,
                             capture_output=True, text=True, timeout=600)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(ic.calls(), STARTED)
        ic.wait_for_service()
        self.assertNotEqual(ic.service_pid(), first)
        gui = "/usr/local/bin/wrenmoore-gui"
        st = os.stat(gui)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o755, 0, 0))
        with open(gui, "rb") as a, open(os.path.join(build, "gui/shell/wrenmoore-gui"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertFalse(os.path.exists(gui + ".new"))

    def test_a_package_install_is_left_to_the_package_manager(self):
        with open("/usr/bin/wrenmoored", "w") as f:
            f.write("#!/bin/sh\necho wrenmoored 0.6.1\n")
        os.chmod("/usr/bin/wrenmoored", 0o755)
        for action in ("install", "uninstall"):
            run = ic.run_installer(action, "")
            self.assertEqual(run.returncode, 98, action)
            self.assertEqual(run.stderr, "appimage-install.sh: a package install owns "
                             "/usr/bin/wrenmoored; use the package manager for it\n")
            self.assertEqual(ic.calls(), [])
            for path in ic.INSTALLED:
                self.assertFalse(os.path.exists(path), path)

    def test_a_newer_installed_daemon_is_not_downgraded(self):
        os.makedirs("/usr/local/bin", exist_ok=True)
        fake = "#!/bin/sh\necho wrenmoored {}\n"
        for version in ("0.7.0", "0.6.2-rc.1", "1.0.0+build.5"):
            with open("/usr/local/bin/wrenmoored", "w") as f:
                f.write(fake.format(version))
            os.chmod("/usr/local/bin/wrenmoored", 0o755)
            run = ic.run_installer("install", "nobody")
            self.assertEqual(run.returncode, 99, version)
            self.assertEqual(run.stderr, f"appimage-install.sh: the installed wrenmoored {version} "
                             "is newer than this one (0.6.1); not downgrading\n")
            with open("/usr/local/bin/wrenmoored") as f:
                self.assertEqual(f.read(), fake.format(version))
            self.assertFalse(os.path.exists("/usr/local/lib/systemd/system/wrenmoored.service"))
            self.assertEqual(ic.calls(), [])
        # An older one (here a pre-release of this version) is updated.
        with open("/usr/local/bin/wrenmoored", "w") as f:
            f.write(fake.format("0.6.1-rc.2"))
        run = ic.run_installer("install", "nobody")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assert_installed("nobody")

    def test_a_failed_cleanup_keeps_the_service(self):
        self.assertEqual(ic.run_installer("install", "").returncode, 0)
        ic.wait_for_service()
        # The installed daemon now fails its cleanup; as a service it just waits.
        os.unlink("/usr/local/bin/wrenmoored")  # still running
        with open("/usr/local/bin/wrenmoored", "w") as f:
            f.write('#!/bin/sh\ncase "$1" in\n'
                    '--version) echo wrenmoored 0.6.1 ;;\n'
                    'cleanup) echo "Error: hosts cleanup failed" >&2; exit 1 ;;\n'
                    '*) exec sleep 600 ;;\nesac\n')
        os.chmod("/usr/local/bin/wrenmoored", 0o755)
        ic.clear_calls()
        run = ic.run_installer("uninstall", "")
        self.assertEqual(run.returncode, 96)
        self.assertEqual(run.stderr, "Error: hosts cleanup failed\nappimage-install.sh: wrenmoored "
                         "cleanup failed, so the service was left installed\n")
        self.assertEqual(ic.calls(), [["is-active", "--quiet", "wrenmoored.service"],
                                      ["stop", "wrenmoored.service"],
                                      ["start", "wrenmoored.service"]])
        self.assertIsNotNone(ic.service_pid())
        for path in ic.INSTALLED:
            self.assertTrue(os.path.exists(path), path)

    def test_missing_enforcement_tools_are_named_with_their_packages(self):
        hidden = []
        try:
            for tool, needs in (("/usr/bin/chattr", "chattr, which this system lacks; install it "
                                 "with: sudo apt install e2fsprogs"),
                                ("/usr/sbin/nft", "nft and chattr, which this system lacks; "
                                 "install them with: sudo apt install nftables e2fsprogs")):
                os.rename(tool, tool + ".hidden")
                hidden.append(tool)
                run = ic.run_installer("install", "nobody")
                self.assertEqual((run.returncode, run.stderr),
                                 (1, f"appimage-install.sh: the service needs {needs}\n"), tool)
                self.assertEqual(ic.calls(), [])
                for path in ic.INSTALLED:
                    self.assertFalse(os.path.exists(path), path)
        finally:
            for tool in hidden:
                os.rename(tool + ".hidden", tool)

    def test_arguments_are_checked_before_anything_happens(self):
        usage = "appimage-install.sh: usage: appimage-install.sh install|uninstall [USER]\n"
        cases = [
            ((), 2, usage),
            (("remove",), 2, usage),
            (("install", "nobody", "extra"), 2, usage),
            (("install $(touch /run/evaluated)", "nobody"), 2, usage),
            (("install", "no-such-user-x"), 1, "appimage-install.sh: no such user: no-such-user-x\n"),
            (("install", "-o"), 1, "appimage-install.sh: not a user name\n"),
            (("install", "nobody;touch /run/evaluated"), 1, "appimage-install.sh: not a user name\n"),
            (("install", "$(touch /run/evaluated)"), 1, "appimage-install.sh: not a user name\n"),
        ]
        before = ic.snapshot()
        for args, status, stderr in cases:
            run = ic.run_installer(*args)
            self.assertEqual((run.returncode, run.stderr), (status, stderr), args)
        self.assertEqual(ic.snapshot(), before)
        self.assertEqual(ic.calls(), [])
        self.assertFalse(os.path.exists("/run/evaluated"))

    def test_the_real_tools_accept_the_definitions(self):
        with tempfile.TemporaryDirectory(dir=ic.SCRATCH) as root:
            os.mkdir(os.path.join(root, "etc"))
            for tool, conf in (("systemd-sysusers", "wrenmoore.sysusers.conf"),
                               ("systemd-tmpfiles", "wrenmoore.tmpfiles.conf")):
                args = [tool, f"--root={root}"] + (["--create"] if tool == "systemd-tmpfiles" else [])
                run = subprocess.run(args + [os.path.join(ic.PACKAGING, conf)],
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual(run.returncode, 0, run.stderr)
            with open(os.path.join(root, "etc/group")) as f:
                line = f.read().strip()
            name, _, gid, members = line.split(":")
            self.assertEqual((name, members), ("wrenmoore", ""))
            self.assertLess(int(gid), 1000)
            st = os.stat(os.path.join(root, "run/wrenmoore"))
            self.assertTrue(stat.S_ISDIR(st.st_mode))
            self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o755, 0, 0))


if __name__ == "__main__":
    unittest.main()

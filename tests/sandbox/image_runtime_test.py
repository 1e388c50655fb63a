"""The application image's runtime, run for real inside the sandbox: the built image answers
--version through FUSE as root and as an unprivileged user, from an extracted copy, and
extracts its files; a small image of the same runtime with an AppRun of the test's own shows
what the program is given and that nothing stays behind, the program or the runtime killed
included, without /etc/mtab too, and not one word of libfuse; it runs in a root without a C
library; an extraction drops setuid, setgid and others' write bits and removes what it wrote
when stopped; another user cannot swap its directories in a shared TMPDIR. Every run gets a
TMPDIR of its own, which must be empty afterwards, and the sandbox's mount table must hold no
FUSE mount of the image."""

import os
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import daemon_case
from install_common import wait_for

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("WM_BUILD_DIR", "")
IMAGE = os.path.join(BUILD, "Wrenmoore-0.6.1-x86_64.AppImage")
RUNTIME = os.environ.get("WM_RUNTIME", "")
PACK = os.path.join(TOP, "packaging", "pack-appimage.sh")
SCRATCH = os.environ.get("WM_SANDBOX_DIR", "/run")
USER = "nobody"
VERSION_LINE = "wrenmoore-gui 0.6.1\n"

# An AppRun that reports what it was given, then waits or exits as its first argument says.
PROBE_APPRUN = """#!/bin/sh
out=$OWD/probe
{ printf 'APPIMAGE=%s\\nAPPDIR=%s\\nARGV0=%s\\nOWD=%s\\nself=%s\\n' "$APPIMAGE" "$APPDIR" \\
    "$ARGV0" "$OWD" "$0"; printf 'arg=[%s]\\n' "$@"; } >"$out.tmp"
mv "$out.tmp" "$out"
case $1 in
  exit) exit "$2" ;;
  wait) echo $$ >"$OWD/probe-pid"; exec sleep 300 ;;
esac
"""


# A process of another user that swaps every directory the runtime makes in a shared TMPDIR for
# one of its own, whose AppRun leaves a mark.
SWAPPER = r"""
import os, sys, time
tmp, own = sys.argv[1], sys.argv[2]
end = time.time() + float(sys.argv[3])
while time.time() < end:
    for name in os.listdir(tmp):
        if name.startswith("wrenmoore-") and not name.endswith(".gone"):
            try:
                os.rename(os.path.join(tmp, name), os.path.join(tmp, name + ".gone"))
                os.symlink(own, os.path.join(tmp, name))
            except OSError:
                pass
"""
ATTACKER_APPRUN = """#!/bin/sh
touch "$OWD/attacker-ran"
"""


def fuse_mounts():
    with open("/proc/self/mountinfo") as f:
        return [line for line in f if " - fuse.wrenmoore " in line]


def user_fuse_device(scratch):
    """/dev/fuse open to every user, as desktops have it; a machine may keep it root's. A node
    of our own is bound over it in the sandbox's mount namespace only."""
    if stat.S_IMODE(os.stat("/dev/fuse").st_mode) & 0o006 == 0o006:
        return
    node = os.path.join(scratch, "fuse")
    os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(10, 229))
    os.chmod(node, 0o666)
    subprocess.run(["mount", "--bind", node, "/dev/fuse"], check=True)


def as_user(user):
    if user == "root":
        return {}
    entry = pwd.getpwnam(user)
    return dict(user=entry.pw_uid, group=entry.pw_gid, extra_groups=[])


class Runs(unittest.TestCase):
    """A directory of the user's own for each run: its working directory, and its TMPDIR."""

    @classmethod
    def setUpClass(cls):
        daemon_case.assert_in_sandbox()
        cls.base = tempfile.mkdtemp(prefix="image-", dir=SCRATCH)
        os.chmod(cls.base, 0o755)
        cls.addClassCleanup(shutil.rmtree, cls.base, ignore_errors=True)
        user_fuse_device(cls.base)
        # Where every user can read it: the build tree may be its owner's alone.
        cls.image = os.path.join(cls.base, "Wrenmoore-0.6.1-x86_64.AppImage")
        shutil.copy(IMAGE, cls.image)
        cls.probe = cls.pack_probe()

    @classmethod
    def pack_probe(cls):
        tree = os.path.join(cls.base, "probe-tree")
        os.makedirs(os.path.join(tree, "usr/share/doc"))
        with open(os.path.join(tree, "AppRun"), "w") as f:
            f.write(PROBE_APPRUN)
        os.chmod(os.path.join(tree, "AppRun"), 0o755)
        with open(os.path.join(tree, "usr/share/doc/note"), "w") as f:
            f.write("inside\n")
        os.symlink("usr/share/doc/note", os.path.join(tree, "note-link"))
        path = os.path.join(cls.base, "with space", "probe.AppImage")
        os.mkdir(os.path.dirname(path))
        subprocess.run(["bash", PACK, RUNTIME, tree, path], check=True)
        return path

    def workdir(self, user):
        work = tempfile.mkdtemp(prefix=f"{user}-", dir=self.base)
        tmp = os.path.join(work, "tmp")
        os.mkdir(tmp, 0o700)
        if user != "root":
            entry = pwd.getpwnam(user)
            for d in (work, tmp):
                os.chown(d, entry.pw_uid, entry.pw_gid)
        return work, tmp

    def start(self, user, image, *args, env=None, work=None):
        work, tmp = work or self.workdir(user)
        run_env = {"PATH": os.environ["PATH"], "TMPDIR": tmp, "HOME": work, **(env or {})}
        proc = subprocess.Popen([image, *args], cwd=work, env=run_env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
                                **as_user(user))
        return proc, work, tmp

    def run_image(self, user, image, *args, env=None, work=None):
        proc, work, tmp = self.start(user, image, *args, env=env, work=work)
        out, err = proc.communicate(timeout=120)
        return proc.returncode, out, err, work, tmp

    def assert_nothing_left(self, tmp, timeout=0):
        """TMPDIR empty and no mount of the image, within `timeout` seconds."""
        if timeout:
            wait_for(lambda: not os.listdir(tmp) and not fuse_mounts(), timeout,
                     "the mount and its directory to go")
        self.assertEqual(os.listdir(tmp), [])
        self.assertEqual(fuse_mounts(), [])

    def probe_report(self, work):
        with open(os.path.join(work, "probe")) as f:
            lines = f.read().splitlines()
        values = dict(line.split("=", 1) for line in lines if not line.startswith("arg="))
        args = [line[len("arg=["):-1] for line in lines if line.startswith("arg=")]
        return values, args


class TheImage(Runs):
    def test_version_through_fuse_as_root_and_as_a_user(self):
        for user in ("root", USER):
            with self.subTest(user=user):
                code, out, err, _, tmp = self.run_image(user, self.image, "--version")
                self.assertEqual((code, out), (0, VERSION_LINE), err)
                self.assert_nothing_left(tmp)

    def test_version_from_an_extracted_copy(self):
        for args, env in ((["--appimage-extract-and-run", "--version"], {}),
                          (["--version"], {"APPIMAGE_EXTRACT_AND_RUN": "1"})):
            with self.subTest(args=args, env=env):
                code, out, err, _, tmp = self.run_image(USER, self.image, *args, env=env)
                self.assertEqual((code, out), (0, VERSION_LINE), err)
                self.assert_nothing_left(tmp)

    def test_extract_writes_the_tree_here(self):
        code, out, err, work, tmp = self.run_image(USER, self.image, "--appimage-extract")
        self.assertEqual(code, 0, err)
        root = os.path.join(work, "squashfs-root")
        self.assertIn("squashfs-root/usr/bin/wrenmoore-gui\n", out)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(root, "AppRun")).st_mode), 0o755)
        self.assertEqual(os.readlink(os.path.join(root, ".DirIcon")), "wrenmoore.png")
        for name, source in (("app.wrenmoore.Wrenmoore.desktop",
                              "packaging/app.wrenmoore.Wrenmoore.desktop"),
                             ("usr/lib/wrenmoore-gui/payload/appimage-install.sh",
                              "packaging/appimage-install.sh")):
            with open(os.path.join(root, name), "rb") as a, \
                    open(os.path.join(TOP, source), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)
        run = subprocess.run([os.path.join(root, "AppRun"), "--version"], capture_output=True,
                             text=True, cwd=work, **as_user(USER))
        self.assertEqual(run.stdout, VERSION_LINE, run.stderr)
        self.assertEqual(os.listdir(tmp), [])

    def test_without_fuse_one_message_says_what_to_install(self):
        # A mount namespace of its own whose /dev has no fuse device.
        work, tmp = self.workdir(USER)
        entry = pwd.getpwnam(USER)
        run = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'mount -t tmpfs none /dev && exec setpriv --reuid="$1" --regid="$2" '
             '--clear-groups env TMPDIR="$3" "$4" --version', "sh", str(entry.pw_uid),
             str(entry.pw_gid), tmp, self.image],
            capture_output=True, text=True, cwd=work, timeout=60)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(run.stdout, "")
        self.assertEqual(run.stderr,
                         "wrenmoore-appimage: cannot mount the image with FUSE (there is no "
                         "/dev/fuse).\nInstall FUSE 3 (on Debian and Ubuntu: sudo apt install "
                         f"fuse3), or meanwhile run it without FUSE:\n  {self.image} "
                         "--appimage-extract-and-run\n")
        self.assertEqual(os.listdir(tmp), [])

    def test_apprun_names_the_missing_toolkit_and_its_packages(self):
        libs = "/usr/lib/x86_64-linux-gnu"
        for removed, names, packages in (
                ("libwebkit2gtk-4.1.so.0*", "libwebkit2gtk-4.1.so.0", "libwebkit2gtk-4.1-0"),
                ("libwebkit2gtk-4.1.so.0* libgtk-3.so.0*",
                 "libwebkit2gtk-4.1.so.0, libgtk-3.so.0", "libwebkit2gtk-4.1-0 libgtk-3-0")):
            with self.subTest(removed=removed):
                work, tmp = self.workdir("root")
                # The libraries taken away in an overlay of a mount namespace of its own.
                script = (f'mount -t tmpfs none "$1" && mkdir "$1/u" "$1/w" && '
                          f'mount -t overlay overlay -o lowerdir={libs},upperdir="$1/u",'
                          f'workdir="$1/w" {libs} && cd {libs} && rm -f {removed} && '
                          'cd / && exec env TMPDIR="$2" "$3" --version')
                layer = tempfile.mkdtemp(dir=self.base)
                run = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh",
                                      "-c", script, "sh", layer, tmp, self.image],
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual(run.returncode, 127, run.stderr)
                self.assertEqual(run.stderr,
                                 "Wrenmoore cannot start: this system lacks libraries it "
                                 f"uses: {names}.\n"
                                 "To install them on Debian or Ubuntu:\n"
                                 f"  sudo apt install {packages}\n"
                                 "then start Wrenmoore again.\n")
                self.assertEqual(os.listdir(tmp), [])

    def test_a_damaged_file_is_called_damaged(self):
        damaged = os.path.join(self.base, "damaged.AppImage")
        with open(self.image, "rb") as f, open(damaged, "wb") as out:
            out.write(f.read(os.path.getsize(self.image) // 2))
        os.chmod(damaged, 0o755)
        code, out, err, _, tmp = self.run_image(USER, damaged, "--version")
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith(f"wrenmoore-appimage: cannot read the filesystem in "
                                       f"{damaged}: "), err)
        self.assertTrue(err.endswith("\nThe file may be incomplete or damaged: download it "
                                     "again.\n"), err)
        self.assertEqual(os.listdir(tmp), [])

    def test_options(self):
        code, out, err, _, _ = self.run_image(USER, self.image, "--appimage-help")
        self.assertEqual(code, 0, err)
        for option in ("--appimage-extract [PATTERN]", "--appimage-extract-and-run",
                       "--appimage-mount", "--appimage-offset"):
            self.assertIn(option, out)
        code, out, err, _, tmp = self.run_image(USER, self.image, "--appimage-version", "x")
        self.assertEqual((code, out), (2, ""))
        self.assertEqual(err, "wrenmoore-appimage: unknown option --appimage-version "
                              "(--appimage-help lists the options)\n")
        self.assertEqual(os.listdir(tmp), [])


class TheRuntime(Runs):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.large = cls.pack_large()

    @classmethod
    def pack_large(cls):
        """An image whose extraction takes a while: many files, and modes to be dropped."""
        tree = os.path.join(cls.base, "large-tree")
        shutil.copytree(os.path.join(cls.base, "probe-tree"), tree, symlinks=True)
        for d in range(30):
            sub = os.path.join(tree, "many", f"directory-with-a-long-name-{d:02}")
            os.makedirs(sub)
            for i in range(100):
                with open(os.path.join(sub, f"file-with-a-long-name-{i:03}"), "w") as f:
                    f.write("x" * 100)
        modes = {"bin/setuid": 0o4755, "bin/setgid": 0o2755, "bin/everyones": 0o666}
        os.makedirs(os.path.join(tree, "bin"))
        for name, mode in modes.items():
            with open(os.path.join(tree, name), "w") as f:
                f.write("#!/bin/sh\n")
            os.chmod(os.path.join(tree, name), mode)
        os.makedirs(os.path.join(tree, "shared"))
        os.chmod(os.path.join(tree, "shared"), 0o3777)
        path = os.path.join(cls.base, "large.AppImage")
        subprocess.run(["bash", PACK, RUNTIME, tree, path], check=True)
        return path

    def test_quick_starts_leave_no_word_of_fuse(self):
        for i in range(20):
            user = ("root", USER)[i % 2]
            code, out, err, _, tmp = self.run_image(user, self.probe, "exit", "0")
            self.assertEqual((code, err), (0, ""), f"run {i} as {user}")
            self.assert_nothing_left(tmp)

    def test_without_etc_mtab_no_mount_stays(self):
        # A root without systemd has no /etc/mtab; fusermount3 then cannot unmount a user's
        # mount, so a user's start runs from an extracted copy, and root's mount is taken down
        # by the kernel.
        os.rename("/etc/mtab", "/etc/mtab.away")
        self.addCleanup(os.rename, "/etc/mtab.away", "/etc/mtab")
        for user, note in (("root", ""),
                           (USER, "wrenmoore-appimage: running from an extracted copy: there "
                                  "is no /etc/mtab, without which fusermount3 cannot unmount a "
                                  "user's mount\n")):
            with self.subTest(user=user):
                code, _, err, work, tmp = self.run_image(user, self.probe, "exit", "4")
                self.assertEqual((code, err), (4, note))
                appdir = self.probe_report(work)[0]["APPDIR"]
                self.assertTrue(os.path.basename(appdir).startswith(
                    "wrenmoore-extracted-" if note else "wrenmoore-mount-"), appdir)
                self.assert_nothing_left(tmp)
        code, out, err, _, tmp = self.run_image(USER, self.probe, "--appimage-mount")
        self.assertEqual((code, out, err), (1, "", "wrenmoore-appimage: cannot mount the image: "
                                                   "there is no /etc/mtab, without which "
                                                   "fusermount3 cannot unmount a user's mount\n"))
        self.assert_nothing_left(tmp)

    def test_no_private_directory_where_others_can_swap_it(self):
        # TMPDIR writable by every user, without the sticky bit; another user swaps whatever
        # the runtime makes there.
        work, _ = self.workdir(USER)
        shared = tempfile.mkdtemp(dir=self.base)
        os.chmod(shared, 0o777)
        own = tempfile.mkdtemp(dir=self.base)
        with open(os.path.join(own, "AppRun"), "w") as f:
            f.write(ATTACKER_APPRUN)
        os.chmod(os.path.join(own, "AppRun"), 0o755)
        os.chmod(own, 0o755)
        swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, shared, own, "60"],
                                   **as_user("daemon"))
        self.addCleanup(swapper.wait)
        self.addCleanup(swapper.kill)
        runtime_dir = os.path.join(work, "runtime")
        os.mkdir(runtime_dir, 0o700)
        os.chown(runtime_dir, pwd.getpwnam(USER).pw_uid, pwd.getpwnam(USER).pw_gid)
        refusal = (f"wrenmoore-appimage: no safe place for a private directory: {shared} may be "
                   "changed by other users (set TMPDIR to a directory of your own)\n")
        for extra in ([], ["--appimage-extract-and-run"]):
            with self.subTest(extra=extra, runtime_dir=False):
                code, _, err, _, _ = self.run_image(USER, self.probe, *extra, "exit", "0",
                                                    env={"TMPDIR": shared}, work=(work, shared))
                self.assertEqual((code, err), (1, refusal))
            with self.subTest(extra=extra, runtime_dir=True):
                code, _, err, _, _ = self.run_image(
                    USER, self.probe, *extra, "exit", "0",
                    env={"TMPDIR": shared, "XDG_RUNTIME_DIR": runtime_dir}, work=(work, shared))
                self.assertEqual(code, 0, err)
                self.assertEqual(os.path.dirname(self.probe_report(work)[0]["APPDIR"]),
                                 runtime_dir)
                self.assertEqual(os.listdir(runtime_dir), [])
            self.assertFalse(os.path.exists(os.path.join(work, "attacker-ran")))
        self.assertEqual(fuse_mounts(), [])

    def test_extract_drops_setuid_setgid_and_everyones_write(self):
        code, _, err, work, _ = self.run_image(USER, self.large, "--appimage-extract", "bin*")
        self.assertEqual(code, 0, err)
        root = os.path.join(work, "squashfs-root")
        for name, mode in (("bin/setuid", 0o755), ("bin/setgid", 0o755),
                           ("bin/everyones", 0o664)):
            self.assertEqual(stat.S_IMODE(os.lstat(os.path.join(root, name)).st_mode), mode,
                             name)
        code, _, err, work, _ = self.run_image(USER, self.large, "--appimage-extract", "shared")
        self.assertEqual(code, 0, err)
        self.assertEqual(stat.S_IMODE(os.lstat(os.path.join(work, "squashfs-root/shared"))
                                      .st_mode), 0o1775)

    def test_a_stopped_extraction_removes_what_it_wrote(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            for earlier in (False, True):
                with self.subTest(sig=sig, earlier=earlier):
                    work, tmp = self.workdir(USER)
                    root = os.path.join(work, "squashfs-root")
                    if earlier:
                        os.makedirs(os.path.join(root, "many"))
                        with open(os.path.join(root, "many", "mine"), "w") as f:
                            f.write("kept\n")
                        subprocess.run(["chown", "-R", USER, root], check=True)
                    proc, _, _ = self.start(USER, self.large, "--appimage-extract",
                                            work=(work, tmp))
                    # Its listing fills the pipe, which holds it mid-way until read.
                    wait_for(lambda: os.path.exists(os.path.join(root, "many")), 30,
                             "the extraction to begin")
                    time.sleep(0.2)
                    proc.send_signal(sig)
                    out, err = proc.communicate(timeout=60)
                    self.assertGreater(out.count("\n"), 100)
                    self.assertEqual(proc.returncode, 128 + sig, err)
                    self.assertEqual(err, f"wrenmoore-appimage: extraction stopped by "
                                          f"{signal.Signals(sig).name}; what it had written is "
                                          "removed\n")
                    if earlier:
                        self.assertEqual(os.listdir(root), ["many"])
                        self.assertEqual(os.listdir(os.path.join(root, "many")), ["mine"])
                    else:
                        self.assertFalse(os.path.exists(root))

        # From an extracted copy: the program never starts, and the copy goes.
        proc, work, tmp = self.start(USER, self.large, "--appimage-extract-and-run", "exit", "0")
        # Its few thousand files take a third of a second: stopped as soon as the copy begins.
        deadline = time.monotonic() + 30
        while not os.listdir(tmp) and time.monotonic() < deadline:
            time.sleep(0.002)
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 128 + signal.SIGTERM, err)
        self.assertFalse(os.path.exists(os.path.join(work, "probe")))
        self.assert_nothing_left(tmp, timeout=10)

    def test_the_program_gets_the_image_its_files_and_every_argument(self):
        args = ["exit", "3", "two words", "", "--appimage-extract", "é"]
        for how, extra, env in (("mounted", [], {}),
                                ("extracted", ["--appimage-extract-and-run"], {})):
            with self.subTest(how=how):
                code, _, err, work, tmp = self.run_image(USER, self.probe, *extra, *args,
                                                         env=env)
                self.assertEqual(code, 3, err)
                values, got = self.probe_report(work)
                self.assertEqual(got, args)
                self.assertEqual((values["APPIMAGE"], values["ARGV0"], values["OWD"]),
                                 (self.probe, self.probe, work))
                appdir = values["APPDIR"]
                self.assertEqual(os.path.dirname(appdir), tmp)
                self.assertEqual(values["self"], appdir + "/AppRun")
                self.assert_nothing_left(tmp)

    def test_it_runs_on_a_system_without_a_c_library(self):
        # A root holding nothing but the image and /proc: no loader, no libc.
        root = tempfile.mkdtemp(dir=self.base)
        script = ('mount -t tmpfs none "$1" && mkdir "$1/proc" && mount --rbind /proc "$1/proc" '
                  '&& cp "$2" "$1/image" && cd "$1" && chroot "$1" /image --appimage-help && '
                  'chroot "$1" /image --appimage-extract "usr/share/doc/*" && '
                  'cat "$1/squashfs-root/usr/share/doc/note"')
        run = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                              script, "sh", root, self.probe],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("--appimage-extract-and-run", run.stdout)
        self.assertTrue(run.stdout.endswith("squashfs-root/usr/share/doc/note\ninside\n"),
                        run.stdout)

    def test_extract_takes_a_pattern_and_writes_nowhere_else(self):
        code, out, err, work, _ = self.run_image(USER, self.probe, "--appimage-extract",
                                                 "usr/share/*")
        self.assertEqual(code, 0, err)
        root = os.path.join(work, "squashfs-root")
        self.assertEqual(out.split(), ["squashfs-root/usr/share/doc",
                                       "squashfs-root/usr/share/doc/note"])
        self.assertEqual(sorted(os.listdir(root)), ["usr"])
        code, _, err, work, _ = self.run_image(USER, self.probe, "--appimage-extract")
        self.assertEqual(code, 0, err)
        self.assertEqual(os.readlink(os.path.join(work, "squashfs-root/note-link")),
                         "usr/share/doc/note")

        # A link left in an earlier squashfs-root is not followed out of it.
        work, tmp = self.workdir(USER)
        outside = os.path.join(work, "outside")
        os.mkdir(outside)
        os.makedirs(os.path.join(work, "squashfs-root"))
        os.symlink(outside, os.path.join(work, "squashfs-root/usr"))
        subprocess.run(["chown", "-R", "-h", USER, work], check=True)
        code, _, err, _, _ = self.run_image(USER, self.probe, "--appimage-extract",
                                            work=(work, tmp))
        self.assertEqual(code, 1)
        self.assertIn("squashfs-root/usr", err)
        self.assertEqual(os.listdir(outside), [])

    def test_mount_keeps_the_files_until_interrupted(self):
        proc, _, tmp = self.start(USER, self.probe, "--appimage-mount")
        self.addCleanup(proc.kill)
        where = proc.stdout.readline().strip()
        self.assertEqual(os.path.dirname(where), tmp)
        [mount] = fuse_mounts()
        self.assertEqual(mount.split()[4], where)
        self.assertIn("ro", mount.split()[5].split(","))
        # Only its user reaches into it (root included out: no allow_other).
        listing = subprocess.run(["ls", "-A", where], capture_output=True, text=True,
                                 **as_user(USER))
        self.assertEqual(listing.stdout.split(), ["AppRun", "note-link", "usr"])
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        self.assert_nothing_left(tmp)

    def test_nothing_stays_when_the_program_or_the_runtime_is_killed(self):
        # (what is killed, how the runtime runs it, signal, the runtime's status or None when the
        # runtime itself is killed)
        for victim, extra, sig, status in (
                ("program", [], signal.SIGKILL, 128 + signal.SIGKILL),
                ("runtime", [], signal.SIGTERM, 128 + signal.SIGTERM),
                ("runtime", [], signal.SIGKILL, None),
                ("runtime", ["--appimage-extract-and-run"], signal.SIGKILL, None)):
            with self.subTest(victim=victim, extra=extra, sig=sig):
                proc, work, tmp = self.start(USER, self.probe, *extra, "wait")
                pid_file = os.path.join(work, "probe-pid")
                wait_for(lambda: os.path.exists(pid_file), 30, "the program to start")
                with open(pid_file) as f:
                    program = int(f.read())
                os.kill(program if victim == "program" else proc.pid, sig)
                code = proc.wait(timeout=30)
                if status is not None:
                    self.assertEqual(code, status, proc.stderr.read())
                else:
                    self.assertEqual(code, -sig)
                # Once the runtime is gone, its program is told to end, the mount goes with the
                # FUSE connection and the janitor takes the directory away.
                wait_for(lambda: not os.path.exists(f"/proc/{program}"), 10,
                         "the program to end")
                self.assert_nothing_left(tmp, timeout=10)
                proc.stdout.close()
                proc.stderr.close()


if __name__ == "__main__":
    for needed in (IMAGE, RUNTIME):
        if not os.path.exists(needed):
            print(f"{needed} is missing: build the target appimage — skipped")
            raise SystemExit(77)
    unittest.main(verbosity=2)

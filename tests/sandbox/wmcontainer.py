"""A throwaway machine with systemd as its PID 1, for tests of the service under the real service
manager: `systemd-nspawn --boot --private-network` over a tree of its own on a loop-mounted ext4
image (so the immutable flag works), which stays across a reboot of the container.

    with Container(binds={"/srv/wm-test": HERE}) as box:
        box.run("systemctl", "is-active", "wrenmoored")    # CompletedProcess, text output
        box.reboot()

The tree: /usr is the host's, read-only beneath an overlay whose upper layer lies in the image
(the host's /usr is never written; /usr/local starts empty and is the container's own; the
host's browsers are hidden, so only those a test fakes show); /etc a copy of the host's without
its enabled services, generators, file systems and the daemon's files; /var, /opt, /root and
the rest empty. The network is a private one with only `lo`. No machine registration, no unit on
the host: the container's processes are reached by entering its namespaces (nsenter) and asking
its own service manager (systemd-run --wait --pipe).

Standard library only; needs root, systemd-nspawn, nsenter and mkfs.ext4.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BROWSER_PATHS = os.path.join(HERE, "browser-paths")
REQUIRED_TOOLS = ("systemd-nspawn", "nsenter", "setpriv", "mkfs.ext4")
STALE_PREFIX = "wm-container."
# Sparse: the container's /etc, journal and files take a few MB of it.
IMAGE_BYTES = 1 << 30


def missing_prerequisite():
    """What this machine lacks for a container ("needs root"), or None."""
    if os.geteuid() != 0:
        return "needs root"
    for tool in REQUIRED_TOOLS:
        if not shutil.which(tool):
            return f"needs {tool}, which is not installed (scripts/setup installs it)"
    if not os.path.exists("/usr/lib/systemd/systemd"):
        return "needs systemd, which is not installed"
    return None


class ContainerError(RuntimeError):
    pass


class Container:
    def __init__(self, binds=None, overlays=(), boot_timeout=120):
        # Container path -> host directory, bound read-only.
        self.binds = dict(binds or {})
        # Host directories shown at the same path, writable inside: the changes stay in the
        # image.
        self.overlays = list(overlays)
        self.boot_timeout = boot_timeout
        self.dir = None
        self.root = None
        self.proc = None
        self.leader = None
        self.log_path = None
        self.name = None

    # ---- life cycle ---------------------------------------------------------------------------
    def __enter__(self):
        try:
            self._make_tree()
            self._boot()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _make_tree(self):
        temp = os.environ.get("TMPDIR", "/tmp")
        _sweep_stale(temp)
        self.dir = tempfile.mkdtemp(prefix=STALE_PREFIX, dir=temp)
        # The machine's name keeps runs side by side apart on this side too.
        self.name = f"wm-container-{os.urandom(4).hex()}"
        with open(os.path.join(self.dir, "owner"), "w") as f:
            f.write(f"{os.getpid()}\n")
        image = os.path.join(self.dir, "root.img")
        with open(image, "wb") as f:
            f.truncate(IMAGE_BYTES)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-E", "nodiscard", "-L", "wm-container", image],
                       check=True, capture_output=True)
        self.root = os.path.join(self.dir, "root")
        os.mkdir(self.root)
        subprocess.run(["mount", "-o", "loop", image, self.root], check=True, capture_output=True)
        root = self.root
        for name in ("var", "opt", "srv", "home", "mnt", "media", "proc", "sys", "dev", "run",
                     "usr", "boot", ".usr-upper", ".usr-work"):
            os.mkdir(os.path.join(root, name), 0o755)
        os.mkdir(os.path.join(root, "root"), 0o700)
        os.mkdir(os.path.join(root, "tmp"))
        os.chmod(os.path.join(root, "tmp"), 0o1777)
        for entry in os.listdir("/"):
            if os.path.islink("/" + entry) and not os.path.lexists(os.path.join(root, entry)):
                os.symlink(os.readlink("/" + entry), os.path.join(root, entry))
        # systemd-nspawn looks for the release file before it mounts anything.
        os.makedirs(os.path.join(root, "usr/lib"))
        shutil.copy("/usr/lib/os-release", os.path.join(root, "usr/lib/os-release"))
        self._make_etc(os.path.join(root, "etc"))
        self._make_usr_upper(os.path.join(root, ".usr-upper"))
        for inside in self.binds:
            os.makedirs(root + inside, exist_ok=True)
        for i, path in enumerate(self.overlays):
            _make_like_host(root, path)
            # The upper layer gives the merged directory its owner and mode: the host's.
            upper = os.path.join(root, f".overlay{i}")
            os.makedirs(upper)
            _copy_owner_and_mode(path, upper)
        self.log_path = os.path.join(self.dir, "console.log")

    def _make_etc(self, etc):
        subprocess.run(["cp", "-a", "/etc", etc], check=True)
        # Nothing of the host's: enabled services, generators, mounts, the daemon's key and group.
        system = os.path.join(etc, "systemd/system")
        for entry in os.listdir(system):
            path = os.path.join(system, entry)
            if entry.endswith((".wants", ".requires")) or os.path.islink(path):
                _remove(path)
        for name in ("wrenmoore", "machine-id", "systemd/system-generators", "fstab"):
            _remove(os.path.join(etc, name))
        for rc in os.listdir(etc):
            if rc.startswith("rc") and rc.endswith(".d"):
                _remove(os.path.join(etc, rc))
        generators = os.path.join(etc, "systemd/system-generators")
        os.makedirs(generators)
        for name in os.listdir("/usr/lib/systemd/system-generators"):
            os.symlink("/dev/null", os.path.join(generators, name))
        with open(os.path.join(etc, "fstab"), "w"):
            pass
        with open(os.path.join(etc, "hostname"), "w") as f:
            f.write("wm-container\n")
        # A machine id of its own: without one, systemd takes the boot for a first boot and
        # enables every unit its presets name.
        with open(os.path.join(etc, "machine-id"), "w") as f:
            f.write(os.urandom(16).hex() + "\n")
        for name in ("group", "gshadow"):
            path = os.path.join(etc, name)
            if os.path.exists(path):
                with open(path) as f:
                    lines = [line for line in f if not line.startswith("wrenmoore:")]
                with open(path, "w") as f:
                    f.writelines(lines)
        for path in _browser_paths():
            if path.startswith("/etc/"):
                _remove(etc + path[len("/etc"):])

    def _make_usr_upper(self, upper):
        # /usr/local: an opaque directory of the upper layer, so the host's does not show.
        local = os.path.join(upper, "local")
        os.mkdir(local, 0o755)
        os.setxattr(local, "trusted.overlay.opaque", b"y")
        for name in ("bin", "sbin", "lib", "share", "etc", "include", "src"):
            os.mkdir(os.path.join(local, name), 0o755)
        # The host's browsers: a whiteout each.
        for path in _browser_paths():
            if not path.startswith("/usr/") or not os.path.lexists(path):
                continue
            dest = upper + path[len("/usr"):]
            parent = os.path.dirname(dest)
            os.makedirs(parent, exist_ok=True)
            if not os.path.lexists(dest):
                os.mknod(dest, 0o600 | 0o020000, os.makedev(0, 0))

    def _boot(self):
        # Should this process die, even by SIGKILL, the container is powered off (SIGTERM).
        args = ["setpriv", "--pdeathsig", "TERM", "--",
                "systemd-nspawn", "--quiet", "--boot", "--private-network", "--register=no",
                "--console=passive", f"--machine={self.name}", "--directory", self.root,
                f"--overlay=/usr:{self.root}/.usr-upper:/usr"]
        # Without a service manager on this side there is no scope to put the container in.
        if not os.path.isdir("/run/systemd/system"):
            args.append("--keep-unit")
        for inside, outside in self.binds.items():
            args.append(f"--bind-ro={outside}:{inside}")
        for i, path in enumerate(self.overlays):
            args.append(f"--overlay={path}:{self.root}/.overlay{i}:{path}")
        args += ["systemd.firstboot=off", "systemd.show_status=false"]
        self._log = open(self.log_path, "ab")
        # The container's /tmp is the directory in its image, not a fresh tmpfs: an overlay
        # below /tmp (a checkout under the host's /tmp) then has the mount point made for it.
        env = dict(os.environ, SYSTEMD_NSPAWN_TMPFS_TMP="0")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self._log,
                                     stderr=subprocess.STDOUT, start_new_session=True, env=env)
        self._wait_until_up()

    def _find_leader(self):
        """The container's PID 1: the process below systemd-nspawn in a PID namespace of its
        own whose pid there is 1."""
        own = os.readlink("/proc/self/ns/pid")
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/status") as f:
                    status = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
                if status.get("NSpid", "").split()[-1:] != ["1"] or entry == "1":
                    continue
                if os.readlink(f"/proc/{entry}/ns/pid") == own:
                    continue
                if not self._descends_from(int(entry), self.proc.pid):
                    continue
            except (OSError, ValueError):
                continue
            return int(entry)
        return None

    @staticmethod
    def _descends_from(pid, ancestor):
        for _ in range(8):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    pid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError):
                return False
            if pid == ancestor:
                return True
            if pid <= 1:
                return False
        return False

    def _wait_until_up(self):
        deadline = time.monotonic() + self.boot_timeout
        self.leader = None
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise ContainerError(f"systemd-nspawn ended with status {self.proc.returncode}:\n"
                                     + self.console())
            leader = self._find_leader()
            if leader:
                self.leader = leader
                state = self._enter("systemctl", "is-system-running", timeout=30)
                if state.stdout.strip() in ("running", "degraded"):
                    self._check_isolated()
                    return
            time.sleep(0.2)
        raise ContainerError("the container did not come up in time:\n" + self.console())

    def _check_isolated(self):
        """Everything a test does goes through the leader: its mounts, network and processes
        must be the container's own before anything is changed."""
        for ns in ("mnt", "net", "pid"):
            if os.readlink(f"/proc/{self.leader}/ns/{ns}") == os.readlink(f"/proc/self/ns/{ns}"):
                raise ContainerError(f"the container shares the {ns} namespace of the host")
        links = self._enter("ls", "/sys/class/net").stdout.split()
        if links != ["lo"]:
            raise ContainerError(f"the container's network is not private: {links}")

    def reboot(self):
        """Reboots the machine (systemd-nspawn starts it again over the same tree) and returns
        once its service manager is up again."""
        self._enter("systemctl", "reboot", timeout=30)
        # Like the service that runs containers, a container that asks for a reboot (status
        # 133) is started again.
        status = self.proc.wait(timeout=60)
        if status != 133:
            raise ContainerError(f"systemd-nspawn ended with status {status} on reboot:\n"
                                 + self.console())
        self._log.close()
        self._boot()

    def close(self):
        if self.proc and self.proc.poll() is None:
            # systemd-nspawn turns SIGTERM into an orderly power-off of the container.
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if getattr(self, "_log", None):
            self._log.close()
            self._log = None
        if self.root and os.path.ismount(self.root):
            subprocess.run(["umount", "-l", self.root], capture_output=True)
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    # ---- commands inside ------------------------------------------------------------------
    def _enter(self, *command, input=None, timeout=60):
        return subprocess.run(["nsenter", f"--target={self.leader}", "--mount", "--uts", "--ipc",
                               "--net", "--pid", "--root", "--wd=/", "--", *command],
                              input=input, capture_output=True, text=True, timeout=timeout,
                              env={"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin",
                                   "LANG": "C.UTF-8"})

    def run(self, *command, user=None, input=None, timeout=120, env=None):
        """Runs a command as a transient service of the container's own service manager and
        waits for it: its output piped back, its exit status returned."""
        args = ["systemd-run", "--quiet", "--wait", "--pipe", "--collect", "--service-type=exec"]
        if user:
            args.append(f"--uid={user}")
        for key, value in (env or {}).items():
            args.append(f"--setenv={key}={value}")
        return self._enter(*args, "--", *command, input=input or "", timeout=timeout)

    def start(self, unit, *command, user=None):
        """Starts a command as a transient service that keeps running."""
        args = ["systemd-run", "--quiet", f"--unit={unit}", "--service-type=exec"]
        if user:
            args.append(f"--uid={user}")
        return self._enter(*args, "--", *command)

    def console(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()[-6000:]
        except (OSError, TypeError):
            return ""


def _copy_owner_and_mode(host_path, path):
    st = os.stat(host_path)
    os.chown(path, st.st_uid, st.st_gid)
    os.chmod(path, st.st_mode & 0o7777)


def _make_like_host(root, path):
    """Makes `path` inside the tree with each directory it creates owned and moded as on the
    host, so a checkout in a home of mode 0700 is reached inside only by that home's owner."""
    parts = [p for p in path.split("/") if p]
    for depth in range(1, len(parts) + 1):
        host_dir = "/" + "/".join(parts[:depth])
        inside = root + host_dir
        if os.path.lexists(inside):
            continue
        os.mkdir(inside)
        _copy_owner_and_mode(host_dir, inside)


def _sweep_stale(temp):
    """Trees of runs whose process died without closing them (SIGKILL): the container went
    with it (see _boot), the image may still be mounted."""
    for entry in os.listdir(temp):
        path = os.path.join(temp, entry)
        if not entry.startswith(STALE_PREFIX) or os.stat(path).st_uid != 0:
            continue
        try:
            with open(os.path.join(path, "owner")) as f:
                os.kill(int(f.read()), 0)
            continue
        except (OSError, ValueError):
            pass
        root = os.path.join(path, "root")
        if os.path.ismount(root):
            subprocess.run(["umount", "-l", root], capture_output=True)
        if not os.path.ismount(root):
            shutil.rmtree(path, ignore_errors=True)


def _browser_paths():
    with open(BROWSER_PATHS) as f:
        return [line.strip() for line in f if line.startswith("/")]


def _remove(path):
    if os.path.islink(path) or os.path.isfile(path):
        os.unlink(path)
    elif os.path.isdir(path):
        shutil.rmtree(path)


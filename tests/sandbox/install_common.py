"""What the tests of the service installers share: the paths the installers own, a snapshot of
the trees they write into, the stand-in systemctl's record, and running the installer the way
the verification script does (from a fresh directory of root's holding the five files)."""

import grp
import os
import pwd
import shutil
import stat
import subprocess
import tempfile
import time

import daemon_case
import wmclient

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGING = os.path.join(TOP, "packaging")
DAEMON = os.environ.get("WRENMOORED", "")
SCRATCH = os.environ.get("WM_SANDBOX_DIR", "/run")
CALLS = os.path.join(SCRATCH, "systemctl-calls")
SOCKET = "/run/wrenmoore/sock"
PAYLOAD = ("appimage-install.sh", "wrenmoored", "wrenmoored.service", "wrenmoore.sysusers.conf",
           "wrenmoore.tmpfiles.conf")

# Every file the installers put in place: path -> (mode, the file it is a copy of).
INSTALLED = {
    "/usr/local/bin/wrenmoored": (0o755, DAEMON),
    "/usr/local/lib/systemd/system/wrenmoored.service":
        (0o644, os.path.join(PACKAGING, "wrenmoored.service")),
    "/usr/local/lib/sysusers.d/wrenmoore.conf":
        (0o644, os.path.join(PACKAGING, "wrenmoore.sysusers.conf")),
    "/usr/local/lib/tmpfiles.d/wrenmoore.conf":
        (0o644, os.path.join(PACKAGING, "wrenmoore.tmpfiles.conf")),
}
WANTS_LINK = "/etc/systemd/system/multi-user.target.wants/wrenmoored.service"

# Trees that an install changes and a removal must give back as they were, and what in them
# belongs to others: the user's data and the group stay by design, the rest is the sandbox's.
# The rest of /usr shows the host's own, which package installs on a shared machine change.
WATCHED = ("/usr/local", "/etc", "/run", "/var/lib")
KEPT = ("/etc/group", "/etc/gshadow", "/etc/group-", "/etc/gshadow-", "/etc/.pwd.lock",
        "/etc/wrenmoore", "/var/lib/wrenmoore",
        # the stand-ins' and the tests' own: systemd-analyze notes its runs in /run/systemd
        "/run/systemctl-standin", "/run/stub-calls", "/run/user", "/run/systemd")


def assert_in_sandbox():
    daemon_case.assert_in_sandbox()
    with open("/proc/self/mountinfo") as f:
        if "/usr" not in {line.split()[4] for line in f}:
            raise RuntimeError("the installers write under /usr: run with --writable /usr")


def snapshot():
    """Every entry of the watched trees (but the kept ones) with its type, mode, owner and, for
    files and links, what it holds."""
    entries = {}
    for top in WATCHED:
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames[:] = [d for d in dirnames
                           if not _kept(os.path.join(dirpath, d))
                           and not os.path.ismount(os.path.join(dirpath, d))]
            for name in dirnames + filenames:
                path = os.path.join(dirpath, name)
                if _kept(path):
                    continue
                st = os.lstat(path)
                if stat.S_ISLNK(st.st_mode):
                    detail = os.readlink(path)
                elif stat.S_ISREG(st.st_mode):
                    detail = (st.st_size, st.st_mtime_ns)
                else:
                    detail = None  # a directory's size depends on the file system beneath
                entries[path] = (st.st_mode, st.st_uid, st.st_gid, detail)
    return entries


def _kept(path):
    return any(path == k or path.startswith(k + "/") for k in KEPT)


def calls():
    """The stand-in systemctl's calls since the last clear, one list of words each."""
    try:
        with open(CALLS) as f:
            return [line.split() for line in f.read().splitlines()]
    except FileNotFoundError:
        return []


def clear_calls():
    with open(CALLS, "w"):
        pass


def stage_payload(daemon=DAEMON):
    """The five files in a fresh directory of root's, as the verification script leaves them."""
    stage = tempfile.mkdtemp(prefix="payload.", dir=SCRATCH)
    for name in PAYLOAD:
        source = daemon if name == "wrenmoored" else os.path.join(PACKAGING, name)
        shutil.copy(source, os.path.join(stage, name))
    return stage


def run_installer(*args, stage=None):
    own = stage is None
    stage = stage or stage_payload()
    try:
        return subprocess.run(["bash", os.path.join(stage, "appimage-install.sh"), *args],
                              capture_output=True, text=True, timeout=120)
    finally:
        if own:
            shutil.rmtree(stage)


def service_pid():
    try:
        with open("/run/systemctl-standin/wrenmoored.service.pid") as f:
            pid = int(f.read())
    except FileNotFoundError:
        return None
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return None
    return pid


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)


def request_as(user, obj):
    """One request on the daemon's socket as `user`, with that user's groups read afresh (as a
    new login would), so a membership the installer just added counts."""
    group = grp.getgrgid(pwd.getpwnam(user).pw_gid).gr_name
    code = ("import json, sys, wmclient; "
            f"print(json.dumps(wmclient.request({obj!r}, {SOCKET!r})))")
    run = subprocess.run(["setpriv", f"--reuid={user}", f"--regid={group}", "--init-groups",
                          "/usr/bin/python3", "-c", code],
                         capture_output=True, text=True, timeout=30)
    return run


def remove_everything():
    """Takes away whatever a failed test left: the service process and every installed file."""
    subprocess.run(["systemctl", "stop", "wrenmoored.service"], capture_output=True)
    for path in list(INSTALLED) + [WANTS_LINK, "/usr/local/bin/wrenmoored.new",
                                   "/usr/bin/wrenmoored", "/usr/local/bin/wrenmoore-gui"]:
        if os.path.lexists(path):
            os.unlink(path)
    for path in ("/run/wrenmoore", "/usr/local/lib/systemd", "/usr/local/lib/sysusers.d",
                 "/usr/local/lib/tmpfiles.d", "/etc/systemd/system/multi-user.target.wants"):
        if os.path.isdir(path) and (path != "/etc/systemd/system/multi-user.target.wants"
                                    or not os.listdir(path)):
            shutil.rmtree(path)


def wait_for_service():
    wait_for(lambda: os.path.exists(SOCKET), 30, "the daemon's socket")
    wmclient.wait_for_socket(SOCKET, timeout=30)

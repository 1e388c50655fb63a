"""Runs the real wrenmoored inside the sandbox, for tests (Python 3 standard library only).

    with wmdaemon.Daemon() as daemon:          # started, socket accepting, "listening" logged
        reply = wmclient.request({"method": "status"})
    assert daemon.returncode == 0               # stopped with SIGINT on leaving the block
    assert daemon.has_line("received SIGINT, shutting down")

The daemon changes /etc/hosts, nftables and more, so this module refuses to start it outside
the sandbox (WM_SANDBOX=1). The executable comes from WRENMOORED, which CTest sets.

State file helpers: `state_parts` splits /var/lib/wrenmoore/state.json into its 32-byte
HMAC-SHA-256 tag and body, `state_tag_valid` checks the tag under /etc/wrenmoore/secret,
`read_state` returns the verified body as JSON, and `write_state` writes a file the daemon
will accept (or, with a wrong key, one it must refuse).
"""

import glob
import hashlib
import hmac
import json
import os
import re
import signal
import subprocess
import threading
import time

import wmclient

STATE_PATH = "/var/lib/wrenmoore/state.json"
KEY_PATH = "/etc/wrenmoore/secret"
TAG_LEN = 32

# One log line: time, level, target, message, fields (colour off).
LOG_LINE = re.compile(
    r"^(?P<time>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z) +(?P<level>ERROR|WARN|INFO|DEBUG|TRACE) "
    r"(?P<target>[\w:]+): (?P<rest>.*)$"
)


def require_sandbox() -> None:
    if os.environ.get("WM_SANDBOX") != "1":
        raise RuntimeError("refusing to run wrenmoored outside the sandbox (WM_SANDBOX is not 1)")


def daemon_path() -> str:
    path = os.environ.get("WRENMOORED")
    if not path:
        raise RuntimeError("WRENMOORED is not set (CTest sets it to the built wrenmoored)")
    return path


def faketime_library() -> str:
    """libfaketime's multi-threaded build (the daemon runs several threads)."""
    for pattern in ("/usr/lib/*/faketime/libfaketimeMT.so.1", "/usr/lib/faketime/libfaketimeMT.so.1"):
        found = sorted(glob.glob(pattern))
        if found:
            return found[0]
    raise RuntimeError("libfaketime is not installed (Debian package faketime)")


def daemon_env(log_filter=None, faketime=None, env=None) -> dict:
    """The environment of a daemon run: ours, NO_COLOR=1, WRENMOORE_LOG when given (unset
    otherwise, so the default filter applies), libfaketime when `faketime` is given (a
    FAKETIME value such as "@2026-03-01 08:00:00" or "+2d"), then `env` on top (a value of
    None removes the variable)."""
    result = dict(os.environ)
    result.pop("WRENMOORE_LOG", None)
    result["NO_COLOR"] = "1"
    if log_filter is not None:
        result["WRENMOORE_LOG"] = log_filter
    if faketime is not None:
        preload = result.get("LD_PRELOAD", "")
        result["LD_PRELOAD"] = faketime_library() + (":" + preload if preload else "")
        result["FAKETIME"] = faketime
        result["FAKETIME_NO_CACHE"] = "1"
        # libfaketime then precedes the sanitizer runtime, which would refuse to start.
        options = result.get("ASAN_OPTIONS", "")
        result["ASAN_OPTIONS"] = "verify_asan_link_order=0" + (":" + options if options else "")
    for name, value in (env or {}).items():
        if value is None:
            result.pop(name, None)
        else:
            result[name] = value
    return result


class Daemon:
    """One run of wrenmoored in the background, its output collected line by line."""

    def __init__(self, args=(), log_filter=None, faketime=None, env=None, wait_for="listening",
                 socket_path=wmclient.SOCKET_PATH, start_timeout=30.0):
        """`wait_for`: the log message that `start` waits for besides the socket accepting
        (the socket server logs "listening" after setting the socket's group and mode); None
        waits for the socket alone, for example when the log filter hides info lines."""
        require_sandbox()
        self.argv = [daemon_path(), *args]
        self.env = daemon_env(log_filter, faketime, env)
        self.wait_for = wait_for
        self.socket_path = socket_path
        self.start_timeout = start_timeout
        self.process = None
        self.returncode = None
        self._stdout = []
        self._stderr = []
        self._lock = threading.Condition()
        self._readers = []

    # -- running -------------------------------------------------------------------------

    def start(self):
        if self.process is not None:
            raise RuntimeError("daemon already started")
        self.process = subprocess.Popen(
            self.argv, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        for stream, sink in ((self.process.stdout, self._stdout), (self.process.stderr, self._stderr)):
            reader = threading.Thread(target=self._collect, args=(stream, sink), daemon=True)
            reader.start()
            self._readers.append(reader)
        try:
            wmclient.wait_for_socket(self.socket_path, self.start_timeout, alive=self.running)
            if self.wait_for is not None:
                self.wait_for_line(self.wait_for, self.start_timeout)
        except BaseException as error:
            self.kill()
            raise RuntimeError(f"wrenmoored did not come up: {error}\n{self.output()}") from error
        return self

    def _collect(self, stream, sink):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", errors="replace").rstrip("\n")
            with self._lock:
                sink.append(line)
                self._lock.notify_all()
        stream.close()

    def running(self) -> bool:
        return self.process is not None and self.process.poll() is None

    @property
    def pid(self) -> int:
        return self.process.pid

    def stop(self, timeout: float = 30.0) -> int:
        """SIGINT, then the exit status (SIGKILL and an error when it does not end in time)."""
        if self.process is None:
            raise RuntimeError("daemon not started")
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        return self.wait(timeout)

    def wait(self, timeout: float = 30.0) -> int:
        """Waits for the daemon to end by itself; returns its exit status."""
        try:
            self.returncode = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise RuntimeError(f"wrenmoored did not end within {timeout} s\n{self.output()}")
        self._join_readers()
        return self.returncode

    def kill(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
        if self.process is not None:
            self.returncode = self.process.wait()
            self._join_readers()

    def _join_readers(self):
        for reader in self._readers:
            reader.join(5.0)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        if self.running():
            self.stop()
        else:
            self.kill()
        return False

    # -- output --------------------------------------------------------------------------

    @property
    def lines(self) -> list:
        """Standard output (the log) so far, one entry per line."""
        with self._lock:
            return list(self._stdout)

    @property
    def stderr_lines(self) -> list:
        with self._lock:
            return list(self._stderr)

    def output(self) -> str:
        return ("--- wrenmoored stdout ---\n" + "\n".join(self.lines) +
                "\n--- wrenmoored stderr ---\n" + "\n".join(self.stderr_lines))

    def log_events(self, message=None) -> list:
        """The log lines parsed into dicts (time, level, target, rest), optionally only those
        whose message is `message` exactly. Continuation lines of multi-line fields are
        skipped."""
        events = []
        for line in self.lines:
            match = LOG_LINE.match(line)
            if not match:
                continue
            event = match.groupdict()
            if message is not None and not (event["rest"] == message or event["rest"].startswith(message + " ")):
                continue
            events.append(event)
        return events

    def has_line(self, text: str) -> bool:
        return any(text in line for line in self.lines)

    def wait_for_line(self, text: str, timeout: float = 30.0) -> str:
        """The first log line containing `text`, waiting for it to appear."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for line in self._stdout:
                    if text in line:
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    break
                if self.process.poll() is not None and all(not r.is_alive() for r in self._readers):
                    break
                self._lock.wait(min(remaining, 0.1))
        raise TimeoutError(f"no log line containing {text!r} within {timeout} s\n{self.output()}")


def run(args, log_filter=None, faketime=None, env=None, timeout: float = 60.0):
    """Runs wrenmoored to its end (version, usage errors, cleanup, failed start-ups)."""
    require_sandbox()
    return subprocess.run([daemon_path(), *args], env=daemon_env(log_filter, faketime, env),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          errors="replace", timeout=timeout)


# -- state file ----------------------------------------------------------------------------

def read_key(path: str = KEY_PATH) -> bytes:
    with open(path, "rb") as file:
        return file.read()


def state_tag(body: bytes, key: bytes) -> bytes:
    return hmac.new(key, body, hashlib.sha256).digest()


def state_parts(path: str = STATE_PATH):
    """(tag, body) of a state file in the current layout."""
    with open(path, "rb") as file:
        data = file.read()
    if len(data) < TAG_LEN:
        raise ValueError(f"{path} holds {len(data)} bytes, fewer than the {TAG_LEN}-byte tag")
    return data[:TAG_LEN], data[TAG_LEN:]


def state_tag_valid(path: str = STATE_PATH, key_path: str = KEY_PATH) -> bool:
    tag, body = state_parts(path)
    return hmac.compare_digest(tag, state_tag(body, read_key(key_path)))


def read_state(path: str = STATE_PATH, key_path: str = KEY_PATH) -> dict:
    """The state record, after checking its tag (AssertionError when it does not verify)."""
    tag, body = state_parts(path)
    if not hmac.compare_digest(tag, state_tag(body, read_key(key_path))):
        raise AssertionError(f"{path}: the tag does not verify under {key_path}")
    return json.loads(body.decode("utf-8"))


def write_state(body, path: str = STATE_PATH, key=None) -> None:
    """Writes a state file in the current layout: the tag of `body` (bytes, text, or a JSON
    value written as the daemon does, indented by two spaces) under `key` (the key file's
    content when None), then the body. Mode 0600, as the daemon keeps it."""
    if not isinstance(body, (bytes, str)):
        body = json.dumps(body, indent=2, ensure_ascii=False)
    if isinstance(body, str):
        body = body.encode("utf-8")
    if key is None:
        key = read_key()
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as file:
        file.write(state_tag(body, key) + body)


def write_key(key: bytes, path: str = KEY_PATH) -> None:
    """A key file as start-up would find it (directory 0700, file 0600)."""
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as file:
        file.write(key)

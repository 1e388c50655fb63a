"""A stand-in for wrenmoored's socket: frames (4-byte big-endian length, JSON body) on a Unix
socket, answering every get_status with the status the test has set, or with an error reply.

    with FakeDaemon() as daemon:              # /run/wrenmoore/sock, inside the sandbox
        daemon.set(status(active=[active_block(1, "Deep work", ["example.com"])]))
        daemon.set_error("boom")               # answers error{message}

    with HungDaemon() as daemon:              # takes every request and never answers
        daemon.most_open_at_once()
"""

import json
import threading
import time

import wmclient

SOCKET = "/run/wrenmoore/sock"


def active_block(block_id, name, domains=()):
    block = {"id": block_id, "name": name, "domains": list(domains), "apps": [],
             "allowance_secs_per_day": 0, "allowance": None, "lock": "normal"}
    return {"block": block, "started_at_unix": 1_800_000_000, "ends_at_unix": 1_800_003_600,
            "originator": {"kind": "manual"}, "break_until_unix": None, "apps_enforced": False,
            "lock": "normal", "allowance": None}


def status(active=(), notifications=True, last_error=None, nft_failed=False,
           daemon_version="0.6.1"):
    health = {
        "daemon_version": daemon_version, "daemon_exe": "/usr/bin/wrenmoored",
        "install_kind": "package",
        "nft": {"kind": "failed", "reason": "nft: not permitted"} if nft_failed else {"kind": "ok"},
        "hosts": {"kind": "locked"}, "hosts_reapplies": 0, "nft_reinstalls": 0,
        "proxy": "holding", "browser_policies": [], "startup_notes": [],
        "last_error": last_error, "last_error_unix": 1_800_000_000 if last_error else None,
    }
    return {"result": "status", "active": list(active), "now_unix": 1_800_000_100,
            "password_set": False, "unlocked": True, "allowance_used": [], "allowance": [],
            "pomodoro": None, "settings": {"notifications": notifications, "instant_breaks": True},
            "instant_breaks_degraded": False, "health": health}


class FakeDaemon:
    def __init__(self, path=SOCKET):
        self.lock = threading.Lock()
        self.reply = status()
        self.requests = 0
        self.server = wmclient.StandIn(path, self._answer)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def set(self, reply):
        with self.lock:
            self.reply = reply

    def set_error(self, message):
        self.set({"result": "error", "message": message})

    def close(self):
        self.server.close()

    def _answer(self, conn):
        try:
            while True:
                body = wmclient.read_frame(conn)
                if body is None:
                    return
                request = json.loads(body)
                with self.lock:
                    self.requests += 1
                    reply = self.reply if request.get("method") == "get_status" else \
                        {"result": "error", "message": "not handled by the stand-in"}
                conn.sendall(wmclient.frame(json.dumps(reply)))
        except ValueError:
            return


class HungDaemon:
    """Accepts every connection, reads what comes and never answers; notes when each connection
    opened and when its client closed it (time.monotonic seconds)."""

    def __init__(self, path=SOCKET):
        self.lock = threading.Lock()
        self.spans = []  # [opened, closed or None], one per connection
        self.server = wmclient.StandIn(path, self._hold)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.server.close()

    def _hold(self, conn):
        span = [time.monotonic(), None]
        with self.lock:
            self.spans.append(span)
        try:
            while conn.recv(65536):
                pass
        finally:
            with self.lock:
                span[1] = time.monotonic()

    def closed_spans(self):
        """How long each connection that its client closed stayed open, in seconds."""
        with self.lock:
            return [closed - opened for opened, closed in self.spans if closed is not None]

    def most_open_at_once(self):
        with self.lock:
            now = time.monotonic()
            edges = sorted([(opened, 1) for opened, _ in self.spans] +
                           [(closed if closed is not None else now, -1) for _, closed in self.spans],
                           key=lambda e: (e[0], e[1]))
        most = current = 0
        for _, step in edges:
            current += step
            most = max(most, current)
        return most

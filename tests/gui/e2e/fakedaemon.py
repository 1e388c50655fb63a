"""A stand-in for wrenmoored's socket: frames (4-byte big-endian length, JSON body) on a Unix
socket, answering every get_status with the status the test has set, or with an error reply.

    with FakeDaemon() as daemon:              # /run/wrenmoore/sock, inside the sandbox
        daemon.set(status(active=[active_block(1, "Deep work", ["example.com"])]))
        daemon.set_error("boom")               # answers error{message}
"""

import json
import threading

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

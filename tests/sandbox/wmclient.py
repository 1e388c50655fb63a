"""Client of the daemon's socket protocol, for tests (Python 3 standard library only).

A frame is a 4-byte big-endian body length followed by the JSON body. `request` sends one
request and reads one reply on a fresh connection, as the desktop application does; the raw
helpers let protocol tests send arbitrary bytes and see what the daemon answers, or that it
closed the connection without answering.

    reply = wmclient.request({"method": "status"})

    with wmclient.connect() as sock:
        wmclient.send_raw(sock, wmclient.frame(b'{"method":'))
        assert wmclient.closed_without_reply(sock)
"""

import errno
import json
import os
import socket
import struct
import threading
import time

SOCKET_PATH = "/run/wrenmoore/sock"
MAX_FRAME_LEN = 16 * 1024 * 1024
DEFAULT_TIMEOUT = 10.0


class PeerClosed(ConnectionError):
    """The peer closed the connection before a whole frame arrived."""

    def __init__(self, received: bytes):
        super().__init__(f"peer closed the connection after {len(received)} byte(s) of a frame")
        self.received = received


class DuplicateKey(ValueError):
    pass


def encode(obj) -> bytes:
    """The compact JSON the programs write: no whitespace, UTF-8."""
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def frame(body) -> bytes:
    """A frame around `body` (bytes, or text taken as UTF-8); no length check, so tests can
    build oversized frames."""
    if isinstance(body, str):
        body = body.encode("utf-8")
    return struct.pack(">I", len(body)) + body


def _refuse_duplicates(pairs):
    seen = {}
    for key, value in pairs:
        if key in seen:
            raise DuplicateKey(f"duplicate key {key!r} in reply")
        seen[key] = value
    return seen


def decode(body: bytes) -> dict:
    """Reads a reply body strictly: valid UTF-8, one JSON object, no duplicate keys."""
    value = json.loads(body.decode("utf-8"), object_pairs_hook=_refuse_duplicates)
    if not isinstance(value, dict):
        raise ValueError(f"reply is not a JSON object: {body[:200]!r}")
    return value


def connect(path: str = SOCKET_PATH, timeout: float = DEFAULT_TIMEOUT) -> socket.socket:
    """A connected stream socket whose operations time out after `timeout` seconds."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    try:
        sock.connect(path)
    except BaseException:
        sock.close()
        raise
    return sock


def send_raw(sock: socket.socket, data: bytes, tolerate_close: bool = False) -> int:
    """Sends `data`; returns how many bytes went out. With `tolerate_close`, a peer that
    closes in the middle (EPIPE, ECONNRESET) ends the sending instead of raising."""
    view = memoryview(data)
    sent = 0
    while sent < len(view):
        try:
            sent += sock.send(view[sent:])
        except (BrokenPipeError, ConnectionResetError):
            if tolerate_close:
                return sent
            raise
    return sent


def send_request(sock: socket.socket, obj) -> None:
    send_raw(sock, frame(encode(obj)))


def _recv_exact(sock: socket.socket, count: int, received: bytearray) -> bool:
    """Reads until `received` holds `count` more bytes; False when the peer closed first."""
    goal = len(received) + count
    while len(received) < goal:
        try:
            chunk = sock.recv(min(goal - len(received), 1 << 20))
        except ConnectionResetError:
            return False
        if not chunk:
            return False
        received.extend(chunk)
    return True


def read_frame(sock: socket.socket, timeout: float | None = None) -> bytes | None:
    """The body of the next frame; None when the peer closed before sending any byte.

    Raises PeerClosed when the peer closed in the middle of a frame, TimeoutError when no
    complete frame arrived in time (the socket's own time-out unless `timeout` is given), and
    ValueError for a length above MAX_FRAME_LEN."""
    if timeout is not None:
        sock.settimeout(timeout)
    received = bytearray()
    if not _recv_exact(sock, 4, received):
        if not received:
            return None
        raise PeerClosed(bytes(received))
    (length,) = struct.unpack(">I", received)
    if length > MAX_FRAME_LEN:
        raise ValueError(f"reply frame announces {length} bytes, above {MAX_FRAME_LEN}")
    if not _recv_exact(sock, length, received):
        raise PeerClosed(bytes(received))
    return bytes(received[4:])


def read_reply(sock: socket.socket, timeout: float | None = None) -> dict:
    """The next reply, decoded; raises PeerClosed when the peer closed instead of replying."""
    body = read_frame(sock, timeout)
    if body is None:
        raise PeerClosed(b"")
    return decode(body)


def closed_without_reply(sock: socket.socket, timeout: float = 10.0) -> bool:
    """True when the peer closes (or resets) the connection without sending a byte; False
    when bytes arrive first. Raises TimeoutError when neither happens within `timeout`."""
    sock.settimeout(timeout)
    try:
        chunk = sock.recv(1)
    except ConnectionResetError:
        return True
    return not chunk


def request(obj, path: str = SOCKET_PATH, timeout: float = DEFAULT_TIMEOUT) -> dict:
    """Sends one request on a new connection and returns its decoded reply."""
    with connect(path, timeout) as sock:
        send_request(sock, obj)
        return read_reply(sock)


def wait_for_socket(path: str = SOCKET_PATH, timeout: float = 10.0, alive=None) -> None:
    """Waits until a connection to `path` is accepted (it is closed again at once, which the
    daemon takes as a client that left). `alive`, when given, is called between attempts and
    stops the wait with RuntimeError when it returns False (for example a daemon that died)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            connect(path, timeout=1.0).close()
            return
        except OSError as error:
            if error.errno not in (errno.ENOENT, errno.ECONNREFUSED, errno.EACCES, None):
                raise
            last = error
        if alive is not None and not alive():
            raise RuntimeError(f"gave up waiting for {path}: the server is gone")
        if time.monotonic() >= deadline:
            raise TimeoutError(f"nothing accepted connections on {path} within {timeout} s: {last}")
        time.sleep(0.02)


class StandIn:
    """A server on the Unix socket `path` for tests of clients (stand-in daemons): it replaces a
    stale socket file, and hands each accepted connection to `handle(conn)` on a thread of its
    own, closing it once `handle` returns. A client that leaves early ends its thread quietly."""

    def __init__(self, path: str, handle, mode: int | None = None):
        self.path = path
        self._handle = handle
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.exists(path):
            os.unlink(path)
        self._server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._server.bind(path)
        if mode is not None:
            os.chmod(path, mode)
        self._server.listen(16)
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self._server.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        with conn:
            try:
                self._handle(conn)
            except OSError:
                pass

    def close(self):
        self._server.close()
        if os.path.exists(self.path):
            os.unlink(self.path)

"""The loopback block proxy on the real ports 80 and 443, inside the sandbox.

`proxy_driver` (path in PROXY_DRIVER) binds the proxy and sets the names on a break. The
real sites live in a second network namespace joined by a veth pair, at a documentation-range
address, and the pass names resolve to it through the user part of the sandbox's hosts file,
the way a break's names resolve once the hosts region no longer lists them. Clients connect to
127.0.0.1 as a browser holding the old loopback answer would.
"""

import os
import resource
import select
import selectors
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

DRIVER = os.environ.get("PROXY_DRIVER", "")
HERE = os.path.dirname(os.path.abspath(__file__))
ORIGIN_SCRIPT = os.path.join(HERE, "proxy_origin.py")

ORIGIN_NS = "wm-lo-origin"
PROXY_SIDE = "192.0.2.1"  # TEST-NET-1
ORIGIN_SIDE = "192.0.2.2"
PASS_NAMES = ["pass.example", "www.pass.example"]

REFUSAL = (
    b"HTTP/1.1 403 Forbidden\r\n"
    b"Content-Type: text/plain; charset=utf-8\r\n"
    b"Content-Length: 22\r\n"
    b"Cache-Control: no-store\r\n"
    b"Connection: close\r\n"
    b"\r\n"
    b"Blocked by Wrenmoore.\n"
)
CAP = 256
SNIFF_LIMIT = 3.0
# The limit a test sets where it holds connections idle, or where something must happen long
# before the limit: far beyond any delay of a loaded machine.
LONG_SNIFF_MS = 60000
# How long a test waits for something that must happen.
DEADLINE = 10.0


def in_sandbox():
    # The harness sets this inside its private namespaces; nothing here may run outside them.
    return os.environ.get("WM_SANDBOX") == "1"


def assert_isolated():
    """Refuses to touch /etc/hosts or the network unless they are the sandbox's own."""
    with open("/proc/self/mounts") as f:
        mount_points = {line.split()[1] for line in f}
    if "/etc" not in mount_points:
        raise RuntimeError("/etc is not the sandbox's private copy")
    with open("/proc/net/dev") as f:
        interfaces = [line.split(":")[0].strip() for line in f.readlines()[2:]]
    if interfaces != ["lo"]:
        raise RuntimeError(f"not a private network namespace: {interfaces}")


def run(*args, quiet=False):
    subprocess.run(args, check=True, stderr=subprocess.DEVNULL if quiet else None)


def setUpModule():
    if not in_sandbox():
        raise unittest.SkipTest("runs only inside the sandbox")
    if not DRIVER:
        raise unittest.SkipTest("PROXY_DRIVER is not set")
    assert_isolated()
    run("ip", "netns", "add", ORIGIN_NS)
    run("ip", "link", "add", "wmlp0", "type", "veth", "peer", "name", "wmlo0", "netns", ORIGIN_NS)
    run("ip", "addr", "add", f"{PROXY_SIDE}/24", "dev", "wmlp0")
    run("ip", "link", "set", "wmlp0", "up")
    in_origin = ["ip", "netns", "exec", ORIGIN_NS]
    run(*in_origin, "ip", "addr", "add", f"{ORIGIN_SIDE}/24", "dev", "wmlo0")
    run(*in_origin, "ip", "link", "set", "wmlo0", "up")
    run(*in_origin, "ip", "link", "set", "lo", "up")
    with open("/etc/hosts", "a") as hosts:
        hosts.write(f"\n{ORIGIN_SIDE} {' '.join(PASS_NAMES)}\n")


def tearDownModule():
    subprocess.run(["ip", "netns", "delete", ORIGIN_NS], check=False)


# ---- clients ---------------------------------------------------------------------------------


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)


def read_until_closed(sock, limit=DEADLINE):
    """Returns (bytes, closed by the peer, seconds taken)."""
    start = time.monotonic()
    data = b""
    while True:
        left = limit - (time.monotonic() - start)
        if left <= 0:
            return data, False, time.monotonic() - start
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            return data, True, time.monotonic() - start
        if not chunk:
            return data, True, time.monotonic() - start
        data += chunk


def read_exactly(sock, count, limit=DEADLINE):
    deadline = time.monotonic() + limit
    data = b""
    while len(data) < count and time.monotonic() < deadline:
        sock.settimeout(max(deadline - time.monotonic(), 0.01))
        try:
            chunk = sock.recv(count - len(data))
        except socket.timeout:
            break
        if not chunk:
            break
        data += chunk
    return data


def client_hello(server_name):
    """The first flight of a real TLS client for `server_name`."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname=server_name)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def http_request(host):
    return f"GET / HTTP/1.1\r\nHost: {host}\r\nUser-Agent: wm-test\r\n\r\n".encode()


# ---- processes -------------------------------------------------------------------------------


def read_line(stream, limit=3 * DEADLINE):
    ready, _, _ = select.select([stream], [], [], limit)
    if not ready:
        raise AssertionError("no answer in time")
    return stream.readline()


class Driver:
    """One proxy, bound through proxy_driver."""

    def __init__(self, scratch):
        self.log_path = os.path.join(scratch, f"driver-{uuid.uuid4().hex[:6]}.log")
        self._log = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            [DRIVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._log, text=True
        )
        assert self._answer() == "ready"

    def _answer(self):
        line = read_line(self.proc.stdout)
        if not line:
            raise AssertionError(f"driver ended: {self.log()}")
        return line.strip()

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self._answer()

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def log_lines(self, text):
        return [line for line in self.log().splitlines() if text in line]

    def await_log_lines(self, text, count, limit=DEADLINE):
        deadline = time.monotonic() + limit
        while len(self.log_lines(text)) < count and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.log_lines(text)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
            self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self._log.close()


def in_origin(*args, **kwargs):
    """Starts a process inside the origin's namespace."""
    return subprocess.Popen(["ip", "netns", "exec", ORIGIN_NS, *args], **kwargs)


def await_origin_listening(port, limit=DEADLINE):
    """Waits for a listener in the origin's namespace without connecting to it."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        found = subprocess.run(
            ["ip", "netns", "exec", ORIGIN_NS, "ss", "-Hltn", f"sport = :{port}"],
            capture_output=True, text=True, check=False,
        )
        if found.stdout.strip():
            return
        time.sleep(0.05)
    raise AssertionError(f"nothing listens on port {port} at the origin")


def wait_accepted(ports, limit=DEADLINE):
    """Waits until the proxy's listeners on `ports` have accepted every connection that reached
    them: their accept queues (a listening socket's receive queue in /proc/net/tcp) are empty."""
    listening = {f"0100007F:{port:04X}" for port in ports}
    deadline = time.monotonic() + limit
    while True:
        with open("/proc/net/tcp") as table:
            rows = [row.split() for row in table.readlines()[1:]]
        queued = sum(int(row[4].split(":")[1], 16) for row in rows
                     if row[1] in listening and row[3] == "0A")
        if not queued:
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"{queued} connections still wait to be accepted")
        time.sleep(0.02)


def finish(proc):
    """Ends a helper by closing its input (each one stops at its end); whatever still runs when
    the test command ends goes down with the sandbox's namespaces."""
    if proc.stdin:
        try:
            proc.stdin.close()
        except BrokenPipeError:
            pass
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        pass
    if proc.stdout:
        proc.stdout.close()


class ProxyTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(dir=os.environ.get("WM_SANDBOX_DIR"))
        self.procs = []
        self.driver = Driver(self.scratch)
        self.addCleanup(self.driver.close)

    def tearDown(self):
        for proc in reversed(self.procs):
            finish(proc)

    def bind(self, pass_names=PASS_NAMES, sniff_ms=None):
        command = "bind" if sniff_ms is None else f"bind {sniff_ms}"
        self.assertEqual(self.driver.command(command), "bound", self.driver.log())
        self.assertEqual(self.driver.command("pass " + " ".join(pass_names)), "ok")

    def origin(self, port, mode, *args):
        proc = in_origin(
            sys.executable, ORIGIN_SCRIPT, ORIGIN_SIDE, str(port), mode, *args,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        )
        self.procs.append(proc)
        self.assertEqual(read_line(proc.stdout).strip(), "ready")
        return proc

    # ---- refusals ----------------------------------------------------------------------------

    def test_blocked_http_name_gets_exactly_the_refusal(self):
        self.bind()
        self.assertEqual(len(REFUSAL), 153)
        for host in ["blocked.example", "Blocked.Example:8080", "sub.pass.example"]:
            with connect(80) as client:
                client.sendall(http_request(host))
                data, closed, _ = read_until_closed(client)
            self.assertEqual(data, REFUSAL, host)
            self.assertTrue(closed, host)
        lines = self.driver.await_log_lines("loopback proxy refusing a blocked connection", 3)
        self.assertIn('host="blocked.example" probe=Http', lines[0])

    def test_blocked_tls_name_gets_no_byte_and_is_closed_at_once(self):
        # At once: not at the time limit for the first bytes, which is long here.
        self.bind(sniff_ms=LONG_SNIFF_MS)
        with connect(443) as client:
            client.sendall(client_hello("blocked.example"))
            data, closed, seconds = read_until_closed(client)
        self.assertEqual(data, b"")
        self.assertTrue(closed)
        self.assertLess(seconds, DEADLINE)
        self.assertTrue(self.driver.await_log_lines('host="blocked.example" probe=Tls', 1))

    def test_idle_connection_is_closed_at_the_time_limit(self):
        self.bind()
        for port in (80, 443):
            with connect(port) as client:
                data, closed, seconds = read_until_closed(client, limit=SNIFF_LIMIT + DEADLINE)
            self.assertEqual(data, b"", port)
            self.assertTrue(closed, port)
            self.assertGreaterEqual(seconds, SNIFF_LIMIT - 0.2, port)
            # The limit, give or take what a loaded machine delays a timer by.
            self.assertLess(seconds, SNIFF_LIMIT + 3.0, port)
        self.assertEqual(self.driver.log_lines("refusing"), [])

    def test_connection_past_the_cap_is_closed_before_any_read(self):
        # The cap counts both ports together; idle connections hold their permits until the
        # time limit, a long one here.
        self.bind(sniff_ms=LONG_SNIFF_MS)
        start = time.monotonic()
        held = [connect(80 if i % 2 else 443) for i in range(CAP)]
        try:
            wait_accepted((80, 443))
            for _ in range(2):
                with connect(80) as late:
                    try:
                        late.sendall(http_request("blocked.example"))
                    except (BrokenPipeError, ConnectionResetError):
                        pass  # already closed: fine
                    data, closed, seconds = read_until_closed(late)
                # Not read: a read would have found the name and answered with the refusal.
                self.assertEqual(data, b"")
                self.assertTrue(closed)
                self.assertLess(seconds, DEADLINE)
            self.assertLess(time.monotonic() - start, LONG_SNIFF_MS / 1000 - DEADLINE,
                            "too slow to hold the cap")
            warning = (
                "WARN wrenmoored::listener: loopback proxy at its connection cap — connections "
                "refused; blocking is unaffected"
            )
            lines = self.driver.await_log_lines(warning, 1)
            self.assertEqual(len(lines), 1, self.driver.log())
            self.assertTrue(lines[0].endswith(f"refused=1 cap={CAP}"), lines[0])
        finally:
            for sock in held:
                sock.close()
        # The permits come back as the proxy sees the held connections end; until then a new
        # one is still closed unread.
        deadline = time.monotonic() + DEADLINE
        while True:
            with connect(80) as client:
                try:
                    client.sendall(http_request("blocked.example"))
                except (BrokenPipeError, ConnectionResetError):
                    pass
                data = read_until_closed(client)[0]
            if data or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(data, REFUSAL)

    def test_cap_holds_with_a_thousand_clients_at_once(self):
        self.bind()
        self.origin(80, "echo")
        count = 1000
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < count + 100:
            resource.setrlimit(resource.RLIMIT_NOFILE, (count + 100, max(hard, count + 100)))
        # Every client asks for a name on a break; the site echoes, so a relayed client gets its
        # request back and keeps its connection (and its permit) until it closes.
        request = http_request("pass.example")
        selector = selectors.DefaultSelector()
        clients = []
        relayed, closed = 0, 0
        try:
            for _ in range(count):
                client = socket.socket()
                client.setblocking(False)
                client.connect_ex(("127.0.0.1", 80))
                selector.register(client, selectors.EVENT_WRITE, b"")
                clients.append(client)
            deadline = time.monotonic() + 60
            while relayed + closed < count and time.monotonic() < deadline:
                for key, events in selector.select(timeout=0.5):
                    client = key.fileobj
                    try:
                        if events & selectors.EVENT_WRITE:
                            if client.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                                raise ConnectionResetError
                            client.send(request)
                            selector.modify(client, selectors.EVENT_READ, b"")
                            continue
                        data = client.recv(65536)
                    except (BrokenPipeError, ConnectionResetError):
                        data = b""
                    if not data:
                        closed += 1
                        selector.unregister(client)
                    elif key.data + data == request:
                        relayed += 1
                        selector.unregister(client)
                    else:
                        selector.modify(client, selectors.EVENT_READ, key.data + data)
            self.assertEqual(relayed + closed, count, "clients left undecided")
            self.assertEqual(relayed, CAP)
            lines = self.driver.await_log_lines("loopback proxy at its connection cap", 1)
            self.assertTrue(lines[0].endswith(f"refused=1 cap={CAP}"), lines[0])
        finally:
            selector.close()
            for client in clients:
                client.close()
        # The permits come back as the relays end.
        deadline = time.monotonic() + 10
        while True:
            with connect(80) as client:
                client.sendall(http_request("blocked.example"))
                if read_until_closed(client)[0] == REFUSAL:
                    break
            self.assertLess(time.monotonic(), deadline, "the cap was never lifted")
            time.sleep(0.2)

    # ---- relays ------------------------------------------------------------------------------

    def test_http_pass_name_is_relayed_byte_for_byte(self):
        self.bind()
        record = os.path.join(self.scratch, "record")
        os.mkdir(record)
        reply = os.urandom(300_000)
        reply_file = os.path.join(self.scratch, "reply")
        with open(reply_file, "wb") as f:
            f.write(reply)
        self.origin(80, "record", record, reply_file)

        # The Host port is passed on unchanged; the site is contacted on port 80 all the same.
        request = b"POST /upload HTTP/1.1\r\nHost: Pass.Example:8080\r\n\r\n" + bytes(range(256)) * 64
        with connect(80) as client:
            client.sendall(request)
            client.shutdown(socket.SHUT_WR)
            data, closed, _ = read_until_closed(client)
        self.assertTrue(closed)
        self.assertEqual(len(data), len(reply))
        self.assertTrue(data == reply, "reply changed on the way")

        saved = os.path.join(record, "1")
        deadline = time.monotonic() + DEADLINE
        while not os.path.exists(saved) and time.monotonic() < deadline:
            time.sleep(0.02)
        with open(saved, "rb") as f:
            self.assertTrue(f.read() == request, "request changed on the way")

    def test_name_listed_with_ipv6_first_is_relayed_to_its_ipv4_address(self):
        # This namespace has no IPv6 route: the resolver puts the IPv6 address last.
        with open("/etc/hosts", "a") as hosts:
            hosts.write(f"2001:db8::2 dual.example\n{ORIGIN_SIDE} dual.example\n")
        self.bind(pass_names=["dual.example"])
        self.origin(80, "echo")
        request = b"GET / HTTP/1.1\r\nHost: dual.example\r\n\r\n"
        with connect(80) as client:
            client.sendall(request)
            self.assertEqual(read_exactly(client, len(request)), request)

    def test_tls_pass_name_is_relayed_through_a_real_handshake(self):
        self.bind()
        key, cert = (os.path.join(self.scratch, n) for n in ("key.pem", "cert.pem"))
        run(
            "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=pass.example",
            "-addext", "subjectAltName=DNS:pass.example,DNS:www.pass.example",
            quiet=True,
        )
        server = in_origin(
            "openssl", "s_server", "-accept", f"{ORIGIN_SIDE}:443", "-cert", cert, "-key", key,
            "-naccept", "1", "-quiet",
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        )
        self.procs.append(server)
        await_origin_listening(443)
        # Verifying the origin's certificate for the name shows the handshake reached it intact.
        client = subprocess.Popen(
            [
                "openssl", "s_client", "-connect", "127.0.0.1:443", "-servername", "www.pass.example",
                "-CAfile", cert, "-verify_return_error", "-verify_hostname", "www.pass.example",
                "-quiet", "-no_ign_eof",
            ],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        )
        self.procs.append(client)

        upward = b"hello from the client \x01\xfe\n"
        client.stdin.write(upward)
        client.stdin.flush()
        self.assertEqual(read_line(server.stdout), upward)
        downward = b"hello from the site \x02\xfd\n"
        server.stdin.write(downward)
        server.stdin.flush()
        self.assertEqual(read_line(client.stdout), downward)

    def test_release_frees_the_ports_and_a_running_relay_goes_on(self):
        self.bind()
        self.origin(80, "echo")
        with connect(80) as client:
            request = http_request("pass.example")
            client.sendall(request)
            self.assertEqual(read_exactly(client, len(request)), request)

            self.assertEqual(self.driver.command("release"), "released")
            self.assertTrue(self.driver.log_lines("loopback proxy released its ports"))
            with self.assertRaises(ConnectionRefusedError):
                connect(80)
            with self.assertRaises(ConnectionRefusedError):
                connect(443)

            client.sendall(b"still flowing")
            self.assertEqual(read_exactly(client, 13), b"still flowing")

    def test_busy_port_leaves_the_proxy_degraded(self):
        squatter = socket.socket()
        squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        squatter.bind(("127.0.0.1", 80))
        squatter.listen(1)
        with squatter:
            self.assertEqual(self.driver.command("bind"), "degraded")
            lines = self.driver.log_lines("could not bind loopback port — proxy degraded")
            self.assertEqual(len(lines), 1)
            self.assertIn("port=80", lines[0])
            self.assertEqual(
                len(
                    self.driver.log_lines(
                        "WARN wrenmoored::enforce: loopback proxy could not bind both ports — "
                        "blocked domains fall back to 0.0.0.0; blocking is unaffected"
                    )
                ),
                1,
            )
            with self.assertRaises(ConnectionRefusedError):
                connect(443)  # not tried after port 80 failed
        self.assertEqual(self.driver.command("release"), "released")
        self.assertTrue(self.driver.log_lines("loopback proxy released its ports"))
        self.assertEqual(self.driver.command("bind"), "bound")


if __name__ == "__main__":
    unittest.main()

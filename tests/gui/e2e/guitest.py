"""The desktop application end to end, for tests that run inside the sandbox harness: a virtual X
server of its own, a private session bus (and a private bus standing in for the system bus)
with the python3-dbus fakes of busfakes.py, and the real wrenmoore-gui driven through its test
hook (see gui/shell/test_hook.hpp) and over the bus, as a desktop would.

    with Desktop() as desk:
        gui = desk.start_gui()
        gui.wait_page()
        reply = gui.bridge("app_env")           # {"ok": True, "value": {...}}
        desk.screenshot("window.png")           # kept under the build tree's artefacts

Standard library plus python3-dbus; Debian's /usr/bin/python3.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import dbus
import dbus.bus

E2E_DIR = os.path.dirname(os.path.abspath(__file__))
GUI = os.environ.get("WRENMOORE_GUI", "")
XWIN = os.environ.get("SHELL_XWIN", "")
BUSCTL = shutil.which("busctl") or "/usr/bin/busctl"
TRAY_ITEM_NAME = "wrenmoore_gui_wrenmoore_tray"
TOOLTIP_START = "Wrenmoore \u2014 no active blocks"
TOOLTIP_UNREACHABLE = "Wrenmoore \u2014 daemon unreachable"
HIDING_LINE = "wrenmoore-gui: close requested: hiding to the tray"
QUITTING_LINE = "wrenmoore-gui: close requested: quitting, no StatusNotifier host to hide to"
RESCUE_LINE = "wrenmoore-gui: tray host gone while the window was hidden: showing it"
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
# The program's icon as the image carries it.
ICON = os.path.join(TOP, "icons", "128x128@2x.png")
GIVE_UP_LINE = ("wrenmoore-gui: the tray icon could not be confirmed with the tray host after "
                "repeated registrations; not retrying until the host restarts")


def image_tree_with_icon(appdir):
    """Makes `appdir` a mounted image's tree that holds only the program's icon, a file no icon
    theme of the system has; the icon's path."""
    icon = os.path.join(appdir, "usr/share/icons/hicolor/256x256/apps/wrenmoore.png")
    os.makedirs(os.path.dirname(icon), mode=0o755)
    shutil.copy(ICON, icon)
    os.chmod(icon, 0o644)
    return icon


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>{address}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def require_sandbox():
    if os.environ.get("WM_SANDBOX") != "1":
        raise RuntimeError("run the desktop application's end-to-end tests in the sandbox")
    if not GUI or not XWIN:
        raise RuntimeError("WRENMOORE_GUI and SHELL_XWIN name the built programs")


def wait_until(predicate, timeout, what, interval=0.05):
    """Polls `predicate` until it returns something true; that value, or AssertionError."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def private_x_server_files():
    """X servers of sandboxes side by side share /tmp with the host but not their process ids, so
    their lock files cannot keep them apart: each takes display 0, and they race on the keymap
    each compiles into /tmp under the display's name. Inside the sandbox's own mounts the socket
    directory is made private (the server then runs without a lock file) and the keymaps go to
    the server's own directory under the private /var/lib."""
    os.makedirs("/var/lib/xkb", exist_ok=True)
    sockets = "/tmp/.X11-unix"
    os.makedirs(sockets, mode=0o1777, exist_ok=True)
    if not os.path.ismount(sockets):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "wm-x11", sockets], check=True)


def artefact_dir():
    """Where screenshots stay after the test: the build tree, else the scratch directory."""
    base = os.environ.get("WM_BUILD_DIR") or os.environ.get("WM_SANDBOX_DIR") or "/tmp"
    path = os.path.join(base, "artefacts", "gui")
    os.makedirs(path, exist_ok=True)
    return path


def children_of(parent):
    """The child processes of `parent`: pid -> (command name, environment)."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            if ppid != parent:
                continue
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
            with open(f"/proc/{entry}/environ", "rb") as f:
                pairs = [p.split(b"=", 1) for p in f.read().split(b"\0") if b"=" in p]
            found[int(entry)] = (comm, {k.decode(): v.decode() for k, v in pairs})
        except (OSError, IndexError, ValueError):
            continue
    return found


def program_of(gui, timeout=30):
    """For a Gui started from the application image, whose process is the image's runtime: the
    pid and environment of the wrenmoore-gui it runs (AppRun execs it). The Gui's pid becomes
    the program's, so that its tray item and web view processes are found."""
    def started():
        return next(((pid, env) for pid, (comm, env) in children_of(gui.proc.pid).items()
                     if comm == "wrenmoore-gui"), None)
    gui.pid, env = wait_until(started, timeout, "wrenmoore-gui under the image's runtime")
    return gui.pid, env


class HookError(Exception):
    pass


class Gui:
    """One wrenmoore-gui process with its test hook."""

    def __init__(self, desk, args, env, name):
        self.desk = desk
        self.name = name
        self.hook_path = os.path.join(desk.dir, f"{name}.hook")
        self.out_path = os.path.join(desk.dir, f"{name}.out")
        self.err_path = os.path.join(desk.dir, f"{name}.err")
        env = dict(env, WRENMOORE_GUI_TEST_HOOK=self.hook_path)
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([GUI] + list(args), env=env, stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL)
        self.pid = self.proc.pid

    # ---- process ------------------------------------------------------------------------------
    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr_lines(self):
        return self.stderr().splitlines()

    def stdout(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for_line(self, line, timeout=60):
        return wait_until(lambda: line in self.stderr_lines(), timeout, f"{line!r} from {self.name}")

    def wait_exit(self, timeout=60):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{self.name} still runs after {timeout} s:\n{self.stderr()}")

    def running(self):
        return self.proc.poll() is None

    def require_running(self):
        """Fails a wait at once, with the window's output, when the window has ended."""
        if not self.running():
            raise AssertionError(f"{self.name} ended:\n{self.stderr()}")

    def kill(self):
        if self.running():
            self.proc.kill()
            self.proc.wait()

    def webkit_children(self):
        """The web view's helper processes (children of the program) with their environments."""
        return {pid: v for pid, v in children_of(self.pid).items() if "WebKit" in v[0]}

    # ---- the test hook ------------------------------------------------------------------------
    def hook(self, request, timeout=30):
        wait_until(lambda: os.path.exists(self.hook_path) or not self.running(), 180,
                   f"the test hook of {self.name}")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(self.hook_path)
            s.sendall(json.dumps(request).encode() + b"\n")
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        reply = json.loads(data)
        if not reply["ok"]:
            raise HookError(reply["error"])
        return reply["value"]

    def state(self):
        return self.hook({"op": "state"})

    def window(self):
        return self.state()["window"]

    def eval(self, script, timeout=30):
        return self.hook({"op": "eval", "script": script}, timeout)

    def bridge(self, cmd, args=None, timeout=30):
        """One command through the page's bridge, exactly as the page posts it."""
        message = {"cmd": cmd} if args is None else {"cmd": cmd, "args": args}
        return self.eval("return await window.webkit.messageHandlers.wrenmoore.postMessage("
                         + json.dumps(message) + ");", timeout)

    def snapshot(self, name):
        path = os.path.join(artefact_dir(), name)
        self.hook({"op": "snapshot", "path": path})
        return path

    def wait_page(self, timeout=180):
        def loaded():
            self.require_running()
            try:
                w = self.window()
            except (OSError, HookError):
                return None
            return w if w and w["loaded"] else None
        return wait_until(loaded, timeout, f"the page of {self.name}")

    def page_text(self, element_id):
        return self.eval(f"const e = document.getElementById({json.dumps(element_id)});"
                         " return e ? e.textContent : null;")

    # ---- tray ---------------------------------------------------------------------------------
    def tray_item(self, timeout=30):
        """(bus name, object path) of this program's item in the fake watcher's list."""
        def mine():
            for entry in self.desk.control.Items():
                name, _, path = str(entry).partition("/")
                if path.rsplit("/", 1)[-1] == TRAY_ITEM_NAME and \
                        self.desk.owner_pid(name) == self.pid:
                    return name, "/" + path
            return None
        return wait_until(mine, timeout, f"the tray item of {self.name}")

    def item_property(self, name, timeout=30):
        bus_name, path = self.tray_item(timeout)
        item = self.desk.bus.get_object(bus_name, path)
        return item.Get("org.kde.StatusNotifierItem", name, dbus_interface=dbus.PROPERTIES_IFACE)

    def tooltip(self, timeout=30):
        return str(self.item_property("Title", timeout))

    def wait_tooltip(self, text, timeout=60):
        # The item itself may still be coming on a slow start: it gets the same time.
        return wait_until(lambda: self.tooltip(timeout) == text, timeout, f"the tooltip {text!r}")

    def wait_status_read(self, daemon, reply, text, timeout=60):
        """Waits for a pass of the watcher to read `reply` (its tooltip `text`), the status the
        next pass compares with. The tray's tooltip at start reads like an empty status's, so
        only a change shows a pass: an error reply first, then `reply`."""
        daemon.set_error("the stand-in is not ready")
        self.wait_tooltip(TOOLTIP_UNREACHABLE, timeout)
        daemon.set(reply)
        self.wait_tooltip(text, timeout)

    def menu(self):
        """The tray menu's visible entries, separators included: [(id, label)] in order (a
        separator's label is "--")."""
        bus_name, _ = self.tray_item()
        menu = self.desk.bus.get_object(bus_name, str(self.item_property("Menu")))
        _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"),
                                   dbus_interface="com.canonical.dbusmenu")
        items = []
        for child in layout[2]:
            ident, props = int(child[0]), child[1]
            if not props.get("visible", True):
                continue
            separator = props.get("type", "standard") == "separator"
            items.append((ident, "--" if separator else str(props.get("label", ""))))
        return items

    def choose(self, label):
        bus_name, _ = self.tray_item()
        menu = self.desk.bus.get_object(bus_name, str(self.item_property("Menu")))
        [ident] = [i for i, text in self.menu() if text == label]
        menu.Event(ident, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0),
                   dbus_interface="com.canonical.dbusmenu")


class Desktop:
    """A private desktop: Xvfb, a session bus with the fakes, a stand-in system bus."""

    def __init__(self, session_roles=("watcher", "notifications", "screensaver"),
                 system_roles=("login1",)):
        require_sandbox()
        base = os.environ.get("WM_SANDBOX_DIR") or tempfile.gettempdir()
        self.dir = tempfile.mkdtemp(prefix="wm-desk-", dir=base)
        self.procs = []
        self.guis = []
        self.count = 0
        try:
            self.display = self._start_xvfb()
            self.bus_address = self._start_bus("session")
            self.system_address = self._start_bus("system")
            self.log = os.path.join(self.dir, "fakes.log")
            self._start_fakes(self.bus_address, session_roles)
            self._start_fakes(self.system_address, system_roles)
            self.bus = dbus.bus.BusConnection(self.bus_address)
            self.system_bus = dbus.bus.BusConnection(self.system_address)
            self.control = self._control(self.bus)
            self.system_control = self._control(self.system_bus)
        except BaseException:
            self.close()
            raise
        self.env = self._gui_env()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- set-up -------------------------------------------------------------------------------
    def _spawn(self, argv, **kw):
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kw)
        self.procs.append(proc)
        return proc

    def _start_xvfb(self):
        private_x_server_files()
        read_end, write_end = os.pipe()
        with open(os.path.join(self.dir, "xvfb.log"), "wb") as log:
            self._spawn(["Xvfb", "-displayfd", str(write_end), "-nolock", "-nolisten", "tcp",
                         "-screen", "0", "1280x900x24"],
                        pass_fds=(write_end,), stdout=log, stderr=log)
        os.close(write_end)
        with os.fdopen(read_end) as r:
            number = r.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        return ":" + number

    def _start_bus(self, name):
        # No service directories: nothing is started on demand, only the fakes answer.
        path = os.path.join(self.dir, f"{name}-bus")
        config = os.path.join(self.dir, f"{name}-bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(address=f"unix:path={path}"))
        self._spawn(["dbus-daemon", "--nofork", "--nopidfile", f"--config-file={config}"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(path), 10, f"the {name} bus")
        return f"unix:path={path}"

    def _start_fakes(self, address, roles):
        before = self._events_count("ready")
        self._spawn([sys.executable, os.path.join(E2E_DIR, "busfakes.py"), "--address", address,
                     "--log", self.log, "--roles", ",".join(roles) or "none"])
        wait_until(lambda: self._events_count("ready") > before, 60, "the bus fakes")

    def _control(self, bus):
        return dbus.Interface(bus.get_object("org.wrenmoore.Test", "/org/wrenmoore/Test"),
                              "org.wrenmoore.Test")

    def _gui_env(self):
        home = os.path.join(self.dir, "home")
        runtime = os.path.join(self.dir, "runtime")
        os.makedirs(home, exist_ok=True)
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = {k: v for k, v in os.environ.items()
               if k not in ("APPIMAGE", "APPDIR", "WAYLAND_DISPLAY", "WEBKIT_EXEC_PATH",
                            "WEBKIT_INJECTED_BUNDLE_PATH", "WEBKIT_DISABLE_DMABUF_RENDERER")}
        env.update({
            "DISPLAY": self.display,
            "GDK_BACKEND": "x11",
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            "DBUS_SYSTEM_BUS_ADDRESS": self.system_address,
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_RUNTIME_DIR": runtime,
            # Nothing of the desktop that the private bus would have to start.
            "NO_AT_BRIDGE": "1",
            "GSETTINGS_BACKEND": "memory",
            # The web view under a virtual display, as root inside the sandbox.
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
            # The toolkit keeps process-lifetime allocations a leak check would report.
            "ASAN_OPTIONS": "detect_leaks=0",
            "UBSAN_OPTIONS": "print_stacktrace=1:suppressions=" + os.path.join(E2E_DIR, "ubsan.supp"),
            # No release check leaves the machine.
            "WRENMOORE_UPDATE_URL": "https://127.0.0.1:1/latest.json",
        })
        return env

    # ---- use ----------------------------------------------------------------------------------
    def start_gui(self, *args, env=None, name=None):
        self.count += 1
        gui = Gui(self, args, dict(self.env, **(env or {})), name or f"gui{self.count}")
        self.guis.append(gui)
        return gui

    def run_gui(self, *args, env=None, timeout=60):
        """Runs the program to its end: (status, stdout, stderr)."""
        run = subprocess.run([GUI] + list(args), env=dict(self.env, **(env or {})),
                             capture_output=True, text=True, timeout=timeout,
                             stdin=subprocess.DEVNULL)
        return run.returncode, run.stdout, run.stderr

    def events(self, kind):
        return [e for e in self._read_events() if e["event"] == kind]

    def notifications(self):
        return [(e["title"], e["body"]) for e in self.events("notify")]

    def _read_events(self):
        try:
            with open(self.log, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def _events_count(self, kind):
        return sum(1 for e in self._read_events() if e["event"] == kind)

    def owner_pid(self, bus_name):
        try:
            return int(self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
                       .GetConnectionUnixProcessID(bus_name, dbus_interface="org.freedesktop.DBus"))
        except dbus.DBusException:
            return None

    def xwin(self, *args, timeout=30):
        run = subprocess.run([XWIN] + list(args), env=dict(os.environ, DISPLAY=self.display),
                             capture_output=True, text=True, timeout=timeout)
        return run.returncode, run.stdout

    def mapped(self, title="Wrenmoore", timeout=30):
        return self.xwin("wait-mapped", title, str(timeout), timeout=timeout + 10)[0] == 0

    def unmapped(self, title="Wrenmoore", timeout=30):
        return self.xwin("wait-unmapped", title, str(timeout), timeout=timeout + 10)[0] == 0

    def close_window(self, title="Wrenmoore"):
        status, _ = self.xwin("close", title)
        if status != 0:
            raise AssertionError(f"no window {title!r} to close")

    def geometry(self, title="Wrenmoore"):
        status, out = self.xwin("geometry", title)
        if status != 0:
            raise AssertionError(f"no window {title!r}")
        return tuple(int(x) for x in out.split())

    def screenshot(self, name):
        """The whole virtual screen, with ImageMagick's import, kept as an artefact."""
        path = os.path.join(artefact_dir(), name)
        subprocess.run(["import", "-display", self.display, "-window", "root", path], check=True,
                       timeout=60, capture_output=True)
        return path

    def close(self):
        for gui in self.guis:
            gui.kill()
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def recording_busctl(directory):
    """A busctl first on PATH that records each argument vector (NUL-separated fields, one
    vector per line) in `directory`/busctl.log and then runs the real one."""
    os.makedirs(directory, exist_ok=True)
    log = os.path.join(directory, "busctl.log")
    script = os.path.join(directory, "busctl")
    with open(script, "w") as f:
        f.write("#!/bin/sh\n"
                f"{{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; echo; }} >> '{log}'\n"
                f"exec {BUSCTL} \"$@\"\n")
    os.chmod(script, 0o755)

    def calls():
        try:
            with open(log) as f:
                return [tuple(line.rstrip("\n").split("\x1f")[:-1]) for line in f]
        except FileNotFoundError:
            return []
    return directory, calls


# The three argument vectors the probes may run, exactly.
GETALL_CALL = ("--user", "--timeout=2", "--auto-start=no", "call", "org.kde.StatusNotifierWatcher",
               "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "GetAll", "s",
               "org.kde.StatusNotifierWatcher")
LOCKED_HINT_CALL = ("--system", "--timeout=2", "--auto-start=no", "call", "org.freedesktop.login1",
                    "/org/freedesktop/login1/session/auto", "org.freedesktop.DBus.Properties",
                    "Get", "ss", "org.freedesktop.login1.Session", "LockedHint")
SCREEN_SAVER_CALL = ("--user", "--timeout=2", "--auto-start=no", "call", "org.gnome.ScreenSaver",
                     "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "GetActive")

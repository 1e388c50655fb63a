"""The real window as a user sees it, for the end-to-end tests inside the sandbox: the desktop of
tests/gui/e2e/guitest.py (virtual display, private buses with their stand-ins), with
wrenmoore-gui started as an unprivileged user (or as root where a test needs it), and a small
driver that works the page through the test hook as a user would: clicks, typed fields, tabs,
and waits for what the page shows.

    with UserDesktop() as desk:
        gui = desk.start_gui_as(account("nobody"))
        page = Page(gui)
        page.tab("new")
        page.fill("#new-block-form [name=name]", "Deep work")
        page.click("#new-block-form button[type=submit]")
        page.wait_text("#new-block-msg", r"saved \\(id \\d+\\)")
        page.snapshot("new-block.png")        # kept under the build tree's artefacts
"""

import grp
import json
import os
import pwd
import re
import shutil
import subprocess

import guitest
from guitest import Desktop, Gui, wait_until

KEYS = os.environ.get("GUI_E2E_KEYS", "")
TITLE = "Wrenmoore"
HOOK_TIMEOUT = 30


def artefact_path(name):
    """Where a screenshot stays after the test: the build tree's artefacts/e2e."""
    base = os.environ.get("WM_BUILD_DIR") or os.environ.get("WM_SANDBOX_DIR") or "/tmp"
    path = os.path.join(base, "artefacts", "e2e")
    os.makedirs(path, exist_ok=True)
    return os.path.join(path, name)


class Account:
    """A login: its ids and the groups a fresh login would have."""

    def __init__(self, name):
        entry = pwd.getpwnam(name)
        self.name, self.uid, self.gid = name, entry.pw_uid, entry.pw_gid
        self.groups = os.getgrouplist(name, entry.pw_gid)

    def in_group(self, group):
        try:
            return grp.getgrnam(group).gr_gid in self.groups
        except KeyError:
            return False


def account(name):
    return Account(name)


class UserGui(Gui):
    """wrenmoore-gui (or the image's AppRun) as `who`, an Account, or as root when None. Its
    test hook and its own files lie in a directory of its user."""

    def __init__(self, desk, who, program, args, env, name):
        self.desk, self.name, self.who = desk, name, who
        self.home = desk.user_dir(who, name)
        self.hook_path = os.path.join(self.home, "hook")
        self.out_path = os.path.join(desk.dir, f"{name}.out")
        self.err_path = os.path.join(desk.dir, f"{name}.err")
        env = dict(env, WRENMOORE_GUI_TEST_HOOK=self.hook_path, HOME=self.home,
                   XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                   XDG_CACHE_HOME=os.path.join(self.home, ".cache"),
                   XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
                   XDG_RUNTIME_DIR=os.path.join(self.home, "runtime"))
        drop = {}
        if who is not None:
            env.update(USER=who.name, LOGNAME=who.name)
            drop = dict(user=who.uid, group=who.gid, extra_groups=who.groups)
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([program] + list(args), env=env, stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL, cwd=self.home, **drop)
        self.pid = self.proc.pid

    def snapshot(self, name):
        """The web view's visible area through the hook. The program writes it into its own
        directory (it may not write into the build tree); the copy stays as the artefact."""
        own = os.path.join(self.home, name)
        self.hook({"op": "snapshot", "path": own})
        path = artefact_path(name)
        shutil.copyfile(own, path)
        return path


class UserDesktop(Desktop):
    """guitest's desktop, open to other users: the buses let any user connect, and each program
    gets a home, a runtime directory and a hook of its own user."""

    def __init__(self, **kw):
        super().__init__(**kw)
        # Other users reach the buses' sockets and their own directories below this one.
        os.chmod(self.dir, 0o711)

    def _start_bus(self, name):
        path = os.path.join(self.dir, f"{name}-bus")
        config = os.path.join(self.dir, f"{name}-bus.conf")
        policy = '<policy context="default">\n    <allow user="*"/>'
        with open(config, "w") as f:
            f.write(guitest.BUS_CONFIG.format(address=f"unix:path={path}")
                    .replace('<policy context="default">', policy))
        self._spawn(["dbus-daemon", "--nofork", "--nopidfile", f"--config-file={config}"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(path), 10, f"the {name} bus")
        return f"unix:path={path}"

    def user_dir(self, who, name):
        home = os.path.join(self.dir, f"{name}-home")
        for d in (home, os.path.join(home, "runtime")):
            os.makedirs(d, mode=0o700, exist_ok=True)
            if who is not None:
                os.chown(d, who.uid, who.gid)
        return home

    def start_gui_as(self, who, *args, program=None, env=None, name=None):
        self.count += 1
        gui = UserGui(self, who, program or guitest.GUI, args, dict(self.env, **(env or {})),
                      name or f"gui{self.count}")
        self.guis.append(gui)
        return gui

    def keys(self, *keysyms):
        """Real key presses into the window (see gui_e2e_keys.cpp)."""
        run = subprocess.run([KEYS, TITLE, *keysyms], env=dict(os.environ, DISPLAY=self.display),
                             capture_output=True, text=True, timeout=30)
        if run.returncode != 0:
            raise AssertionError(f"gui_e2e_keys {keysyms}: {run.stderr}")

    def screenshot(self, name):
        """The whole virtual screen through ImageMagick's import, kept as an artefact."""
        path = artefact_path(name)
        subprocess.run(["import", "-display", self.display, "-window", "root", path], check=True,
                       timeout=60, capture_output=True)
        return path


def js(value):
    return json.dumps(value)


class Page:
    """The page in the window, worked through the hook's eval as a user works it."""

    def __init__(self, gui):
        self.gui = gui

    def eval(self, body):
        return self.gui.eval(body, HOOK_TIMEOUT)

    def value(self, expression):
        return self.eval(f"return ({expression});")

    def wait(self, expression, timeout=60, what=None):
        """Polls a script expression until it is truthy; its value."""
        def check():
            self.gui.require_running()
            return self.value(expression)
        return wait_until(check, timeout, what or expression, interval=0.1)

    def require(self, selector):
        return f"(() => {{ const e = document.querySelector({js(selector)});" \
               f" if (!e) throw new Error('no element ' + {js(selector)}); return e; }})()"

    def click(self, selector):
        self.eval(f"{self.require(selector)}.click(); return null;")

    def fill(self, selector, value):
        """Sets a field (or a choice) as typing or choosing would, with its events."""
        self.eval(f"const e = {self.require(selector)}; e.focus(); e.value = {js(value)};"
                  " e.dispatchEvent(new Event('input', {bubbles: true}));"
                  " e.dispatchEvent(new Event('change', {bubbles: true})); e.blur(); return null;")

    def type(self, selector, text):
        """Types into a field one character at a time: each keystroke an input event."""
        self.eval(f"const e = {self.require(selector)}; e.focus();"
                  f" for (const ch of {js(text)}) {{"
                  "   e.value += ch;"
                  "   e.dispatchEvent(new InputEvent('input',"
                  "       {bubbles: true, inputType: 'insertText', data: ch}));"
                  " } return null;")

    def tab(self, name):
        """Shows a tab; the click is repeated until it is shown, as a user clicks again on a
        page that was still starting."""
        shown = f"document.getElementById({js(name)}).classList.contains('active')"
        button = f"nav button[data-tab={js(name)}]"

        def switched():
            self.gui.require_running()
            if not self.value(shown):
                self.click(button)
            return self.value(shown)
        wait_until(switched, 60, f"the tab {name}", interval=0.5)

    def text(self, selector):
        return self.value(f"(document.querySelector({js(selector)}) || {{}}).textContent ?? null")

    def wait_text(self, selector, pattern, timeout=60):
        """Waits until the element's text matches the regular expression in full; the text."""
        regex = re.compile(pattern)
        def check():
            self.gui.require_running()
            text = self.text(selector)
            return [text] if text is not None and regex.fullmatch(text) else None
        try:
            [text] = wait_until(check, timeout, f"{selector} to read {pattern!r}", interval=0.1)
            return text
        except AssertionError as e:
            raise AssertionError(f"{e}; it reads {self.text(selector)!r}") from None

    def dialog_open(self, dialog_id):
        return self.value(f"document.getElementById({js(dialog_id)}).open")

    def snapshot(self, name):
        return self.gui.snapshot(name)


def hosts_region(path="/etc/hosts"):
    """The lines of the daemon's managed region of the hosts file."""
    begin, end = "# wrenmoore-begin (managed \u2014 do not edit)", "# wrenmoore-end"
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    if begin not in lines or end not in lines:
        return []
    return lines[lines.index(begin) + 1:lines.index(end)]


def blocked_names(path="/etc/hosts"):
    return {name for line in hosts_region(path) for name in line.split()[1:]}

"""The real wrenmoore-gui on its own virtual display and private buses (no daemon): entry and
version option, the window and its page, the bridge and admission, the page's own scheme, the tray
and its menu, close-to-tray, the single instance, and the web view's environment.

Run inside the sandbox harness (tests/gui/e2e/gui_app.cmake registers it)."""

import http.server
import json
import os
import re
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import guitest
from guitest import Desktop, wait_until

VERSION_LINE = "wrenmoore-gui 0.6.1\n"
NOT_RUNNING = ("The Wrenmoore daemon is not running.\nStart it: sudo systemctl start wrenmoored\n"
               "Not installed yet? From the repo: sudo ./packaging/install.sh\n"
               "(connect /run/wrenmoore/sock: No such file or directory (os error 2))")
WEBVIEW_DIR = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1"
DIST = os.path.join(os.environ.get("WM_BUILD_DIR", ""), "ui", "dist")


class Entry(unittest.TestCase):
    def test_the_version_option_needs_no_display_and_no_bus(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("DISPLAY", "WAYLAND", "DBUS_", "XDG_RUNTIME"))}
        env["ASAN_OPTIONS"] = "detect_leaks=0"
        version = (["-V"], ["--version"], ["-V", "x"], ["--version", "extra"])
        # Anything else starts the application, which then needs a display.
        others = (["-v"], ["--Version"], ["foo", "--version"])
        runs = [(args, subprocess.Popen([guitest.GUI] + args, env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True))
                for args in version + others]
        for args, proc in runs:
            out, err = proc.communicate(timeout=60)
            if args in version:
                self.assertEqual((proc.returncode, out, err), (0, VERSION_LINE, ""), args)
            else:
                self.assertEqual((proc.returncode, out), (101, ""), args)
                self.assertIn("running the application failed", err, args)


class OtherOrigin:
    """A page of another local program, on a localhost port, that would call
    set_password if it ever ran in the window; it counts the requests it gets."""

    def __init__(self):
        hits = self.hits = []
        page = (b"<!doctype html><script>window.webkit.messageHandlers.wrenmoore.postMessage("
                b"{cmd: 'set_password', args: {old: null, new: 'stolen'}});</script>")

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.server = socketserver.TCPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Window(unittest.TestCase):
    """One application from start to Quit; the tests run in the order of their names."""

    @classmethod
    def setUpClass(cls):
        cls.desk = Desktop()
        # An argument after the first is no version request: the application starts.
        cls.gui = cls.desk.start_gui("foo", "--version")
        cls.window = cls.gui.wait_page()

    @classmethod
    def tearDownClass(cls):
        cls.desk.close()

    def test_1_the_window_shows_the_page_with_a_result_from_the_command_layer(self):
        gui, desk = self.gui, self.desk
        self.assertEqual(self.window["title"], "Wrenmoore")
        self.assertEqual(self.window["uri"], "wrenmoore://app/index.html")
        self.assertEqual((self.window["width"], self.window["height"]), (900, 640))
        self.assertTrue(desk.mapped())
        self.assertEqual(desk.geometry(), (900, 640, 600, 480))
        # The page asked get_status through the bridge; the command layer's connect text shows.
        wait_until(lambda: gui.page_text("status-content") == NOT_RUNNING, 60,
                   "the command layer's answer in the page")
        root = desk.screenshot("shell-window.png")
        view = gui.snapshot("shell-webview.png")
        for path in (root, view):
            self.assertGreater(os.path.getsize(path), 1000)

    def test_2_the_bridge_answers_in_envelopes(self):
        gui = self.gui
        env = gui.bridge("app_env", {})
        self.assertEqual(env, {"ok": True, "value": {"appimage": False, "gui_version": "0.6.1",
                                                      "packaged_daemon": False,
                                                      "local_daemon": False}})
        self.assertEqual(gui.bridge("get_status"), {"ok": False, "error": NOT_RUNNING})
        self.assertEqual(gui.bridge("no_such_command"),
                         {"ok": False, "error": "Unknown command no_such_command."})
        self.assertEqual(gui.bridge("Get_Status"),
                         {"ok": False, "error": "Unknown command Get_Status."})
        self.assertEqual(gui.bridge("start_block", {"id": "x"})["ok"], False)
        self.assertEqual(
            gui.eval("return await window.webkit.messageHandlers.wrenmoore.postMessage('x');"),
            {"ok": False, "error": "The command call could not be read."})
        # The page's own invokeCommand (the bridge module that the page's entry imports, imported
        # once more, is the same instance) rejects with the text unchanged; the host adds no
        # script of its own.
        self.assertEqual(gui.eval(
            "const entry = document.querySelector('script[type=module]').src;"
            " const bridge = (await (await fetch(entry)).text()).match(/bridge-[0-9a-f]{8}\\.js/);"
            " const page = await import(new URL(bridge[0], entry));"
            " try { await page.invokeCommand('get_status'); return 'resolved'; }"
            " catch (e) { return e; }"), NOT_RUNNING)
        self.assertEqual(gui.eval("return typeof window.wrenmooreHost;"), "undefined")

    def test_3_the_pages_scheme_answers_every_key_decompressed(self):
        # Read by the page itself: nothing outside the process can ask.
        answers = self.gui.eval("""
            const page = await (await fetch('/index.html')).text();
            const names = [...page.matchAll(/"\\.\\/(assets\\/index-[0-9a-f]{8}\\.(?:js|css))"/g)]
                .map(m => m[1]);
            // The modules that the entry imports, and those they import, by their hashed names.
            for (let i = 0; i < names.length; i++) {
              if (!names[i].endsWith('.js')) continue;
              const script = await (await fetch('/' + names[i])).text();
              for (const m of script.matchAll(/'\\.\\/([\\w-]+-[0-9a-f]{8}\\.js)'/g))
                if (!names.includes('assets/' + m[1])) names.push('assets/' + m[1]);
            }
            const out = {};
            for (const path of ['/index.html', ...names.map(n => '/' + n),
                                '/', '/main.js', '/assets/', '/index.html/x']) {
              const r = await fetch(path);
              out[path] = {status: r.status, type: r.headers.get('Content-Type'),
                           body: await r.text()};
            }
            return {names, out, type: document.contentType, charset: document.characterSet,
                    secure: window.isSecureContext, origin: location.origin};""")
        self.assertEqual((answers["type"], answers["charset"], answers["secure"]),
                         ("text/html", "UTF-8", True))
        self.assertEqual(answers["origin"], "wrenmoore://app")
        names, out = answers["names"], answers["out"]
        # The page shell names the entry and the stylesheet; the entry's imports reach every
        # other module that the build put into ui/dist.
        self.assertEqual(sorted(names),
                         sorted("assets/" + n for n in os.listdir(os.path.join(DIST, "assets"))))
        types = {"html": "text/html; charset=utf-8", "js": "text/javascript; charset=utf-8",
                 "css": "text/css; charset=utf-8"}
        for name in ["index.html"] + names:
            with open(os.path.join(DIST, name), encoding="utf-8") as f:
                self.assertEqual(out["/" + name]["body"], f.read(), name)
            self.assertEqual(out["/" + name]["status"], 200, name)
            self.assertEqual(out["/" + name]["type"], types[name.rsplit(".", 1)[1]], name)
        for path in ("/", "/main.js", "/assets/", "/index.html/x"):
            self.assertEqual(out[path]["status"], 404, path)

    def test_4_the_window_keeps_to_its_origin_and_only_its_top_frame_posts(self):
        gui = self.gui
        other = OtherOrigin()
        try:
            frames = gui.eval(f"""
                // A frame that must load is awaited until it has (a loaded machine is slow);
                // one that must stay empty gets the time a load would take when idle.
                async function frame(setup, loads) {{
                  const f = document.createElement('iframe');
                  setup(f);
                  document.body.appendChild(f);
                  const deadline = Date.now() + (loads ? 30000 : 1500);
                  const loaded = () => {{
                    const d = f.contentDocument;
                    return String(f.contentWindow.location.href).endsWith('/index.html') &&
                           d && d.readyState === 'complete';
                  }};
                  while (Date.now() < deadline && !(loads && loaded()))
                    await new Promise(r => setTimeout(r, 100));
                  const w = f.contentWindow;
                  const out = {{href: String(w.location.href),
                               handlers: typeof (w.webkit && w.webkit.messageHandlers)}};
                  f.remove();
                  return out;
                }}
                return {{
                  other: await frame(f => f.src = 'http://localhost:{other.port}/frame.html'),
                  srcdoc: await frame(f => f.srcdoc = '<p>x</p>'),
                  own: await frame(f => f.src = '/index.html', true),
                  top: typeof window.webkit.messageHandlers.wrenmoore,
                }};""", timeout=90)
            self.assertEqual(frames["other"]["href"], "about:blank")
            self.assertEqual(frames["srcdoc"]["href"], "about:blank")
            # A frame of the page's own origin loads, but has no road to the handler.
            self.assertTrue(frames["own"]["href"].endswith("/index.html"), frames)
            self.assertEqual(frames["own"]["handlers"], "undefined")
            self.assertEqual(frames["top"], "object")

            gui.eval(f"location.href = 'http://localhost:{other.port}/top.html'; return null;")
            gui.eval(f"window.open('http://localhost:{other.port}/popup.html'); return null;")
            time.sleep(2)  # long enough for either load to have reached the other server
            self.assertEqual(other.hits, [])
            self.assertTrue(gui.window()["uri"].endswith("/index.html"))
            self.assertEqual(gui.bridge("app_env")["ok"], True)
        finally:
            other.close()

    def test_5_the_web_view_processes_get_no_variables_outside_an_image(self):
        children = wait_until(lambda: self.gui.webkit_children(), 10, "the web view's processes")
        for pid, (comm, env) in children.items():
            for name in ("WEBKIT_EXEC_PATH", "WEBKIT_INJECTED_BUNDLE_PATH"):
                self.assertNotIn(name, env, comm)
            # The bare virtual display has no compositing manager: no DMA-BUF renderer there.
            self.assertEqual(env.get("WEBKIT_DISABLE_DMABUF_RENDERER"), "1", comm)

    def test_6_the_tray_item_with_its_menu_and_tooltip(self):
        gui = self.gui
        name, path = gui.tray_item()
        self.assertEqual(path, "/org/ayatana/NotificationItem/" + guitest.TRAY_ITEM_NAME)
        self.assertEqual([label for _, label in gui.menu()], ["Show Wrenmoore", "Quit"])
        # No daemon here: the watcher's first pass, at once, says so.
        gui.wait_tooltip(guitest.TOOLTIP_UNREACHABLE)

    def test_7_close_hides_show_brings_back_a_second_start_shows_quit_ends(self):
        gui, desk = self.gui, self.desk
        desk.close_window()
        self.assertTrue(desk.unmapped())
        gui.wait_for_line(guitest.HIDING_LINE)
        self.assertFalse(gui.window()["visible"])
        self.assertTrue(gui.running())

        gui.choose("Show Wrenmoore")
        self.assertTrue(desk.mapped())
        desk.close_window()
        self.assertTrue(desk.unmapped())

        # A version request while it runs prints the version and shows nothing.
        self.assertEqual(desk.run_gui("-V")[:2], (0, VERSION_LINE))
        time.sleep(1.5)
        self.assertFalse(gui.window()["visible"])

        items = len(desk.control.Items())
        status, out, err = desk.run_gui()
        self.assertEqual((status, out), (0, ""), err)
        self.assertTrue(desk.mapped())
        self.assertTrue(gui.window()["visible"])
        self.assertEqual(len(desk.control.Items()), items)  # no tray icon of its own

        desk.close_window()
        self.assertTrue(desk.unmapped())
        gui.choose("Quit")
        self.assertEqual(gui.wait_exit(), 0)


class CloseWithoutTray(unittest.TestCase):
    """A tray host is optional: without one the program runs on, and a close quits it. The
    tray library then falls back to a status icon of its own, which it sets up as soon as it
    finds no watcher on the bus or no bus at all."""

    def desktop(self, **kw):
        desk = Desktop(**kw)
        self.addCleanup(desk.close)
        return desk

    def close_quits(self, desk, gui):
        gui.wait_page()
        self.assertTrue(desk.mapped())
        desk.close_window()
        self.assertEqual(gui.wait_exit(), 0, gui.stderr())
        self.assertIn(guitest.QUITTING_LINE, gui.stderr_lines())
        self.assertNotIn(guitest.HIDING_LINE, gui.stderr_lines())

    def test_without_a_tray_host_a_close_quits(self):
        desk = self.desktop()
        desk.control.SetHost(False)
        self.close_quits(desk, desk.start_gui())

    def test_without_busctl_a_close_quits(self):
        # A tray host is there, but nothing can ask it.
        desk = self.desktop()
        empty = tempfile.mkdtemp(dir=desk.dir)
        self.close_quits(desk, desk.start_gui(env={"PATH": empty}))

    def runs_on_and_quits(self, desk, env):
        bin_dir, calls = guitest.recording_busctl(os.path.join(desk.dir, "bin"))
        gui = desk.start_gui(env=dict(env, PATH=bin_dir + ":" + os.environ["PATH"]))
        gui.wait_page()
        # Two passes of the status watcher, five seconds apart, outlast the fallback's set-up.
        wait_until(lambda: calls().count(guitest.GETALL_CALL) >= 2 or not gui.running(), 30,
                   "two passes of the status watcher")
        self.assertTrue(gui.running(), gui.stderr())
        self.assertEqual(gui.bridge("app_env")["ok"], True)
        self.close_quits(desk, gui)

    def test_without_a_watcher_on_the_bus_it_runs_and_a_close_quits(self):
        self.runs_on_and_quits(self.desktop(session_roles=("notifications",)), {})

    def test_without_a_session_bus_it_runs_and_a_close_quits(self):
        desk = self.desktop(session_roles=())
        self.runs_on_and_quits(desk, {"DBUS_SESSION_BUS_ADDRESS":
                                      "unix:path=" + os.path.join(desk.dir, "no-bus")})


class WebViewEnvironment(unittest.TestCase):
    """The environment rules as the real web view processes see them. The NVIDIA driver's
    module directory is faked by a tmpfs over /sys/module in the sandbox's own mounts."""

    def setUp(self):
        self.desk = Desktop()
        subprocess.run(["mount", "-t", "tmpfs", "wm-nvidia", "/sys/module"], check=True)
        os.mkdir("/sys/module/nvidia")
        # An image's directory whose web view directory is the installed one.
        self.appdir = os.path.join(self.desk.dir, "AppDir")
        os.makedirs(os.path.join(self.appdir, "usr/lib/x86_64-linux-gnu"))
        os.symlink(WEBVIEW_DIR, os.path.join(self.appdir, "usr/lib/x86_64-linux-gnu/webkit2gtk-4.1"))

    def tearDown(self):
        self.desk.close()
        subprocess.run(["umount", "/sys/module"], check=True)

    def children_env(self, env):
        gui = self.desk.start_gui(env=env)
        gui.wait_page()
        children = wait_until(lambda: gui.webkit_children(), 10, "the web view's processes")
        reply = gui.bridge("app_env")
        gui.choose("Quit")
        self.assertEqual(gui.wait_exit(), 0)
        return children, reply

    def test_inside_an_image_with_the_driver(self):
        children, reply = self.children_env({"APPIMAGE": "/opt/Wrenmoore.AppImage",
                                             "APPDIR": self.appdir})
        self.assertTrue(reply["value"]["appimage"])
        webview = self.appdir + "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1"
        for comm, env in children.values():
            self.assertEqual(env.get("WEBKIT_EXEC_PATH"), webview, comm)
            self.assertEqual(env.get("WEBKIT_INJECTED_BUNDLE_PATH"), webview + "/injected-bundle")
            self.assertEqual(env.get("WEBKIT_DISABLE_DMABUF_RENDERER"), "1", comm)

    def test_present_values_are_kept(self):
        children, _ = self.children_env({"APPIMAGE": "", "APPDIR": self.appdir,
                                         "WEBKIT_EXEC_PATH": WEBVIEW_DIR,
                                         "WEBKIT_DISABLE_DMABUF_RENDERER": "0"})
        for comm, env in children.values():
            self.assertEqual(env.get("WEBKIT_EXEC_PATH"), WEBVIEW_DIR, comm)
            # Derived from APPDIR even though WEBKIT_EXEC_PATH was already set.
            self.assertEqual(env.get("WEBKIT_INJECTED_BUNDLE_PATH"), self.appdir +
                             "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/injected-bundle")
            self.assertEqual(env.get("WEBKIT_DISABLE_DMABUF_RENDERER"), "0", comm)


if __name__ == "__main__":
    unittest.main(verbosity=2)

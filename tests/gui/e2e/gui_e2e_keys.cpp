// Presses keys on a virtual X display as a keyboard would, for the end-to-end tests of the real
// window: gives the top-level window with the title the input focus, then sends each key through
// the XTEST extension (a real press and release, not a synthetic event the toolkit could tell
// apart). It returns once the server has taken them; whether the page has seen them is for the
// caller to wait for.
//
//   gui_e2e_keys <title> <keysym>...      e.g. gui_e2e_keys Wrenmoore Escape Escape
//
// Exit status 0, 1 when there is no such window or key, 2 for a usage or display error.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <string>

#include "xfind.hpp"

namespace {

int press(Display* d, int argc, char** argv) {
    int event, error, major, minor;
    if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
        std::fprintf(stderr, "gui_e2e_keys: the display has no XTEST extension\n");
        return 2;
    }
    const Window w = find_window(d, DefaultRootWindow(d), argv[1]);
    if (!w) {
        std::fprintf(stderr, "gui_e2e_keys: no window titled %s\n", argv[1]);
        return 1;
    }
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    for (int i = 2; i < argc; ++i) {
        const KeySym sym = XStringToKeysym(argv[i]);
        const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
        if (!code) {
            std::fprintf(stderr, "gui_e2e_keys: no key %s\n", argv[i]);
            return 1;
        }
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        XSync(d, False);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: gui_e2e_keys <title> <keysym>...\n");
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "gui_e2e_keys: cannot open display\n");
        return 2;
    }
    const int status = press(d, argc, argv);
    XCloseDisplay(d);
    return status;
}

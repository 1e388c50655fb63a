// A small X client for the end-to-end tests: finds a top-level window by its title, reports
// whether it is mapped and its size with the minimum size it asks for, and asks it to close the
// way a window manager does (WM_DELETE_WINDOW), and maps a popup over part of the screen.
//
//   xwin wait-mapped|wait-unmapped <title> <seconds>
//   xwin close <title>
//   xwin geometry <title>      prints "WIDTH HEIGHT MIN_WIDTH MIN_HEIGHT"
//   xwin cover X Y W H MS      maps a popup (override-redirect, like a menu or a tooltip) of
//                              one colour over that part of the screen for MS milliseconds

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xfind.hpp"

namespace {

// 1 mapped, 0 not mapped, -1 no such window.
int mapped(Display* d, const std::string& title) {
    Window w = find_window(d, DefaultRootWindow(d), title);
    if (!w) return -1;
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a)) return -1;
    return a.map_state == IsViewable ? 1 : 0;
}

int cover(Display* d, int x, int y, int width, int height, int ms) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = 0xc0ffee;
    const Window w =
        XCreateWindow(d, DefaultRootWindow(d), x, y, width, height, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(d, w);
    XSync(d, False);
    usleep(static_cast<useconds_t>(ms) * 1000);
    XUnmapWindow(d, w);
    XDestroyWindow(d, w);
    XSync(d, False);
    return 0;
}

int run(Display* d, int argc, char** argv) {
    const std::string verb = argv[1], title = argv[2];
    if (verb == "cover") {
        if (argc < 7) return 2;
        return cover(d, std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                     std::atoi(argv[5]), std::atoi(argv[6]));
    }
    if (verb == "close") {
        Window w = find_window(d, DefaultRootWindow(d), title);
        if (!w) return 1;
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, w, False, NoEventMask, &e);
        XFlush(d);
        return 0;
    }
    if (verb == "geometry") {
        Window w = find_window(d, DefaultRootWindow(d), title);
        XWindowAttributes a;
        if (!w || !XGetWindowAttributes(d, w, &a)) return 1;
        XSizeHints hints{};
        long supplied = 0;
        XGetWMNormalHints(d, w, &hints, &supplied);
        const bool has_min = hints.flags & PMinSize;
        std::printf("%d %d %d %d\n", a.width, a.height, has_min ? hints.min_width : 0,
                    has_min ? hints.min_height : 0);
        return 0;
    }
    const int want = verb == "wait-mapped" ? 1 : 0;
    const int tenths = argc > 3 ? std::atoi(argv[3]) * 10 : 100;
    for (int i = 0; i < tenths; ++i) {
        int m = mapped(d, title);
        if (m == want || (want == 0 && m == -1)) return 0;
        usleep(100000);
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "xwin: cannot open display\n");
        return 2;
    }
    int status = run(d, argc, argv);
    XCloseDisplay(d);
    return status;
}

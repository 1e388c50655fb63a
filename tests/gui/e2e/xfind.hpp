// The top-level window lookup of the end-to-end tests' small X clients.
#pragma once

#include <X11/Xlib.h>

#include <string>

// The first child of `parent` whose title is `title`; 0 when there is none.
inline Window find_window(Display* d, Window parent, const std::string& title) {
    Window root, up, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, parent, &root, &up, &children, &n)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(d, children[i], &name) && name) {
            if (title == name) found = children[i];
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

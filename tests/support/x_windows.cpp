// Model: see x_windows.hpp.
#include "tests/support/x_windows.hpp"

#include <X11/Xlib.h>

#include <cstring>

namespace test_support {

namespace {

void collect(Display* display, Window window, const std::string& title, std::vector<unsigned long>& found)
{
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
        if (title == name)
            found.push_back(window);
        XFree(name);
    }
    Window root, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i)
            collect(display, children[i], title, found);
        if (children)
            XFree(children);
    }
}

}

std::vector<unsigned long> x_windows_titled(const std::string& title)
{
    std::vector<unsigned long> found;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return found;
    collect(display, DefaultRootWindow(display), title, found);
    XCloseDisplay(display);
    return found;
}

bool request_x_window_close(unsigned long window)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XCloseDisplay(display);
    return true;
}

}

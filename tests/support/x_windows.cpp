// Model: see x_windows.hpp.
#include "tests/support/x_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstring>

namespace test_support {

namespace {

// Windows come and go while the tree is walked; Xlib's default handler would end the process on BadWindow.
int ignore_x_error(Display*, XErrorEvent*)
{
    return 0;
}

long window_pid(Display* display, Window window)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
            &format, &count, &after, &data)
            == Success
        && data) {
        if (type == XA_CARDINAL && format == 32 && count == 1)
            pid = *reinterpret_cast<long*>(data);
        XFree(data);
    }
    return pid;
}

void collect(Display* display, Window window, const std::string& title, int pid, std::vector<unsigned long>& found)
{
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
        if (title == name && (pid == 0 || window_pid(display, window) == pid))
            found.push_back(window);
        XFree(name);
    }
    Window root, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i)
            collect(display, children[i], title, pid, found);
        if (children)
            XFree(children);
    }
}

}

std::vector<unsigned long> x_windows_titled(const std::string& title, int pid)
{
    std::vector<unsigned long> found;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return found;
    auto previous = XSetErrorHandler(ignore_x_error);
    collect(display, DefaultRootWindow(display), title, pid, found);
    XSync(display, False);
    XSetErrorHandler(previous);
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
    auto previous = XSetErrorHandler(ignore_x_error);
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return true;
}

}

// Model: see x_windows.hpp.
#include "tests/support/x_windows.hpp"
#include "tests/support/process_tree.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>

namespace test_support {

namespace {

// Windows come and go while the tree is walked; Xlib's default handler would end the process on BadWindow.
int ignore_x_error(Display*, XErrorEvent*)
{
    // Returning 0 lets Xlib carry on after BadWindow and similar errors from windows that vanished
    // mid-walk.
    return 0;
}

// Reads a single 32-bit CARDINAL; 0 when the property is missing or has another type, format or
// count. Xlib delivers format-32 items as longs, hence the read through `long*`.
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

// Depth-first over the whole subtree. A window matches when its WM_NAME equals `title` and, if
// `pids` is non-empty, its _NET_WM_PID is one of them. Windows with no WM_NAME are still descended
// into.
void collect(Display* display, Window window, const std::string& title, const std::vector<pid_t>& pids,
    std::vector<unsigned long>& found)
{
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
        if (title == name
            && (pids.empty() || std::ranges::find(pids, pid_t(window_pid(display, window))) != pids.end()))
            found.push_back(window);
        XFree(name);
    }
    Window root, parent;
    Window* children = nullptr;
    unsigned count = 0;
    // This fails for a window destroyed since its parent was listed; the walk then just skips it.
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i)
            collect(display, children[i], title, pids, found);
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
    // pid 0 means no filter; otherwise the process and everything below it count.
    collect(display, DefaultRootWindow(display), title, pid == 0 ? std::vector<pid_t> {} : process_tree(pid), found);
    // Forces pending requests through while the ignoring handler is still installed, so their
    // errors are swallowed before the previous handler comes back.
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return found;
}

std::vector<std::pair<long, long>> x_window_icon_sizes(unsigned long window)
{
    std::vector<std::pair<long, long>> sizes;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return sizes;
    auto previous = XSetErrorHandler(ignore_x_error);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Asks for up to 1 << 20 items, so every icon in the property arrives in one read.
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_ICON", False), 0, 1 << 20, False, XA_CARDINAL,
            &type, &format, &count, &after, &data)
            == Success
        && data) {
        // Each icon: width, height, then width * height pixels (Xlib hands 32-bit items as longs).
        auto const* items = reinterpret_cast<const long*>(data);
        // Steps from icon to icon. With a 16×16 then a 32×32 icon: at 0 reads 16,16 and moves to
        // 258; at 258 reads 32,32 and moves to 1284; past `count`, the loop ends.
        for (unsigned long at = 0; at + 2 <= count;) {
            long width = items[at], height = items[at + 1];
            // A zero or negative size ends the walk rather than stepping by a bogus amount.
            if (width <= 0 || height <= 0)
                break;
            sizes.emplace_back(width, height);
            at += 2 + std::size_t(width) * std::size_t(height);
        }
        XFree(data);
    }
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return sizes;
}

std::string x_window_instance_name(unsigned long window)
{
    std::string name;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return name;
    auto previous = XSetErrorHandler(ignore_x_error);
    XClassHint hint {};
    // Nonzero on success; both strings are freed whichever one was set.
    if (XGetClassHint(display, window, &hint)) {
        if (hint.res_name)
            name = hint.res_name;
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return name;
}

bool request_x_window_close(unsigned long window)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    // A ClientMessage in the WM_PROTOCOLS form: l[0] names the WM_DELETE_WINDOW protocol, l[1] the
    // timestamp.
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    auto previous = XSetErrorHandler(ignore_x_error);
    // With an empty event mask the event goes to the client that made the window. The true
    // returned below only says a display was opened, not that the window existed.
    XSendEvent(display, window, False, NoEventMask, &event);
    // Flushes the event out before the connection closes.
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return true;
}

}

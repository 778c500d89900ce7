// Test and benchmark support: top-level X windows of the display found by title, and closed the way a window manager
// closes them (a WM_DELETE_WINDOW message), which the toolkit handles as the user's close.
//
// Model: one display connection per call; nothing kept.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Windows whose WM_NAME is exactly `title`; with a `pid`, only those whose _NET_WM_PID names it or a process below it
// (the application's windows live in its web-view host), since other tests may show windows of the same title on a
// shared display.
[[nodiscard]] std::vector<unsigned long> x_windows_titled(const std::string& title, int pid = 0);
// The sizes of the icons in the window's _NET_WM_ICON, as the toolkit set them; empty when it has none.
[[nodiscard]] std::vector<std::pair<long, long>> x_window_icon_sizes(unsigned long window);
// The window's WM_CLASS instance name, which desktops use to group windows under their application; empty when unset.
[[nodiscard]] std::string x_window_instance_name(unsigned long window);
// Sends WM_DELETE_WINDOW to the window; false when there is no display.
bool request_x_window_close(unsigned long window);

}

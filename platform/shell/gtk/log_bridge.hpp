// Inside the web-view module only: its log records reach the host's dispatcher (see webview_module.hpp).
#pragma once

#include "platform/shell/gtk/webview_module.hpp"

namespace platform::shell::gtk {

// Any thread; the latest call wins.
void install_log_bridge(const WebViewHost& host);

}

// The logging facade's two entry points for the web-view module. The module does not link the logging library: its
// facade calls land here and are handed to the host's dispatcher, so records keep one order and one set of outputs.
//
// Model: both values are atomics, set when a `WebViews` is made and read on any thread; the module's symbols stay
// private to it (only the factory is exported), so these never meet the host's own definitions.
#include "platform/shell/gtk/log_bridge.hpp"

#include <atomic>

namespace platform::log::detail {

std::atomic<Level> g_max_level { Level::Off };

namespace {
std::atomic<platform::shell::gtk::WebViewHost::LogFunction> g_forward { nullptr };
}

void dispatch(Level level, std::string_view target, std::string_view message, const char*, int)
{
    if (auto forward = g_forward.load(std::memory_order_acquire))
        forward(level, target, message);
}

}

namespace platform::shell::gtk {

void install_log_bridge(const WebViewHost& host)
{
    platform::log::detail::g_forward.store(host.log_function(), std::memory_order_release);
    platform::log::detail::g_max_level.store(host.log_level(), std::memory_order_release);
}

}

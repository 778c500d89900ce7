// The logging facade's two entry points for the web-view host (platform/log/bridge.hpp). The host does not link the
// logging library: its facade calls land here and go to the application, whose one dispatcher keeps one order and one
// set of outputs.
//
// Model: both values are atomics, set once the application's hello gave the level, read on any thread.
#include "platform/shell/gtk/host/log_bridge.hpp"

#include "platform/log/bridge.hpp"

#include <atomic>

namespace platform::shell::gtk::host {

namespace {
std::atomic<LogForward> g_forward { nullptr };
}

void install_log_bridge(LogForward forward, platform::log::Level max_level)
{
    g_forward.store(forward, std::memory_order_release);
    platform::log::bridge::g_max_level.store(max_level, std::memory_order_release);
}

}

namespace platform::log::bridge {

std::atomic<Level> g_max_level { Level::Off };

void dispatch(Level level, std::string_view target, std::string_view message, const char*, int)
{
    if (auto forward = platform::shell::gtk::host::g_forward.load(std::memory_order_acquire))
        forward(level, target, message);
}

}

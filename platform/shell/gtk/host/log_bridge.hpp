// Inside the web-view host only: the logging facade's records go to the application's dispatcher over the channel.
#pragma once

#include "platform/log/log.hpp"

#include <string_view>

namespace platform::shell::gtk::host {

// Called for every record that passes `max_level`, on the thread that logged it.
using LogForward = void (*)(platform::log::Level level, std::string_view target, std::string_view message);

// Any thread; the latest call wins. Until the first call every record is dropped.
void install_log_bridge(LogForward forward, platform::log::Level max_level);

}

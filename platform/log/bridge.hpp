// Records that one process logs and another writes. A helper process that does not link the logging library (the
// web-view host) defines the facade's two entry points itself, `bridge::g_max_level` and `bridge::dispatch` (declared
// in log.hpp), and sends what reaches `dispatch` to the application. The application tells it the level to log at
// (`max_level`) and hands each record it sends to its own dispatcher (`deliver`), so one process keeps one order and
// one set of outputs.
//
// Model: any thread, like the facade.
#pragma once

#include "platform/log/log.hpp"

#include <string_view>

namespace platform::log::bridge {

// A record that another process logged, written through this process's dispatcher and its target filters.
void deliver(Level level, std::string_view target, std::string_view message);
// The highest level a record can pass at in this process; Off until a dispatcher is installed.
[[nodiscard]] Level max_level();

}

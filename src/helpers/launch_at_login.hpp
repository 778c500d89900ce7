// The launch-at-login service as the product sees it: looked up in the application's managed state.
#pragma once

#include "platform/shell/shell.hpp"

#include <expected>
#include <string>

namespace bravik_print_helper::helpers::launch_at_login {

[[nodiscard]] std::expected<bool, std::string> is_enabled(const platform::shell::AppHandle& app);
[[nodiscard]] std::expected<void, std::string> enable(const platform::shell::AppHandle& app);
[[nodiscard]] std::expected<void, std::string> disable(const platform::shell::AppHandle& app);

}

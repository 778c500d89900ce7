// The per-user runtime directory that holds the single-instance socket and lock.
//
// $XDG_RUNTIME_DIR when it names an absolute path to a directory (not a symbolic link) owned by us with no access for
// group or others, as the session manager makes it; otherwise
// "<fallback_parent>/runtime-<uid>", created with mode 0700 and accepted only when it is a real directory owned by
// us. Reads the environment on every call; keeps no state.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::single_instance {

[[nodiscard]] std::expected<std::string, std::string> resolve_runtime_dir();

// The same decision with its inputs given, for tests.
[[nodiscard]] std::expected<std::string, std::string> resolve_runtime_dir(
    std::optional<std::string_view> xdg_runtime_dir, std::string_view fallback_parent);

}

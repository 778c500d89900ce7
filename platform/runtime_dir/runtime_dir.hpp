// The per-user runtime directory of the application: the one rule for where the single-instance socket and lock and
// the tray's image folder live. One instance runs per runtime directory, so the names inside it can be fixed; that
// holds only while every user of it resolves it by this rule.
//
// $XDG_RUNTIME_DIR when it names an absolute path to a directory (not a symbolic link) owned by us with no access for
// group or others, as the session manager makes it; otherwise
// "<fallback_parent>/runtime-<uid>", created with mode 0700 and accepted only when it is a real directory owned by
// us. Reads the environment on every call; keeps no state. Any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::runtime_dir {

[[nodiscard]] std::expected<std::string, std::string> resolve_runtime_dir();

// The same decision with its inputs given, for tests.
[[nodiscard]] std::expected<std::string, std::string> resolve_runtime_dir(
    std::optional<std::string_view> xdg_runtime_dir, std::string_view fallback_parent);

// A directory (not a symbolic link) owned by us with no access for group or others.
[[nodiscard]] bool is_private_directory_of_ours(const std::string& path);

}

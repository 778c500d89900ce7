// The one folder per user that holds the tray's image files, under a fixed name, so no start leaves a folder of its
// own behind: every start takes it over and empties it, a clean end removes it. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace platform::shell::gtk {

// Makes `path` a directory of this user with mode 0700 and nothing in it. A symbolic link or a file in its place is
// removed first (the parent is the user's own runtime directory); a directory of another user is refused.
[[nodiscard]] std::expected<void, std::string> prepare_private_dir(const std::filesystem::path& path);

}

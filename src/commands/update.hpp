// The page command "start_update": installs the newest release in the background and restarts into it. Its outcome
// reaches the pages only as the event "tauri_update_event".
//
// Model: the command body runs on the main thread and only starts `start_update_task` on the async runtime, where the
// check, the download and the installation wait. Each call runs its own task; nothing is shared between them.
#pragma once

#include "platform/shell/shell.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace bravik_print_helper::commands::update {

inline constexpr std::string_view UPDATE_EVENT = "tauri_update_event";
inline constexpr std::string_view UPDATE_WINDOW_LABEL = "update";

enum class UpdateOutcome : int { Success = 0, Error = 1 };

struct UpdateEvent {
    std::string name;
    std::string payload_json; // the JSON string "Success" or "Error"
};

[[nodiscard]] std::expected<UpdateEvent, std::string> serialize_update_outcome_event(
    std::string_view event_name, UpdateOutcome outcome);

// Body of "start_update": logs, starts the task and returns at once; the dispatcher answers null.
void start_update(const platform::shell::AppHandle& app);

// Checks, downloads, verifies and installs, sends one outcome event through the "update" window and restarts after a
// successful installation. Does nothing at all while no "update" window is open.
void start_update_task(platform::shell::AppHandle app);

}

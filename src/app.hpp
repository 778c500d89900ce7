// Start-up wiring of the tray application: what `main` registers, the setup hook and the application-wide handlers.
// Everything here runs on the main thread except `on_second_instance`, which the single-instance guard calls on its
// listener thread, and `startup_update_check_task`, a task of the async runtime.
#pragma once

#include "platform/shell/shell.hpp"

#include <string>
#include <vector>

namespace bravik_print_helper {

inline constexpr const char* BACKEND_PROGRAM_NAME = "bravik-print-helper-backend";
inline constexpr std::size_t CONTEXT_THREAD_STACK_SIZE = 8 * 1024 * 1024;

// The one way from the pages into the application's own commands. False: the name is none of them (unanswered).
bool dispatch_command(const platform::shell::AppHandle& app, platform::shell::PageCommand command);

[[nodiscard]] std::expected<void, std::string> app_setup(const platform::shell::AppHandle& app);
// Started once by `app_setup`: checks for a release and only logs the answer.
void startup_update_check_task(platform::shell::AppHandle app);
void on_window_destroyed_handler(
    const platform::shell::AppHandle& app, const std::string& label, const platform::shell::WindowEvent& event);
void on_second_instance(
    const platform::shell::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);
// SIGTERM, SIGINT or SIGHUP (main thread, the first one only): the tray's quit.
void on_termination_signal(const platform::shell::AppHandle& app, platform::shell::TerminationSignal signal);

}

// Sign-in commands offered to the pages. The three network commands run on async workers and block there; the other
// two run on the main thread.
#pragma once

#include "platform/shell/shell.hpp"
#include "src/models/auth_state.hpp"

#include <expected>
#include <string>

namespace bravik_print_helper::commands::auth {

struct AuthStatus {
    bool logged_in;
    bool is_initial_login;
};

[[nodiscard]] std::expected<std::string, std::string> login(const platform::shell::AppHandle& app);
void logout(const platform::shell::AppHandle& app);
[[nodiscard]] std::expected<std::string, std::string> get_login_url(const platform::shell::AppHandle& app);
[[nodiscard]] AuthStatus get_auth_state(
    models::auth_state::AuthenticationState& state, const platform::shell::AppHandle& app);
void maybe_handle_first_login(const platform::shell::AppHandle& app);
[[nodiscard]] std::string serialize_auth_status(bool logged_in, bool is_initial_login);

}

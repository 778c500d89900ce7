/*
 * Looks up the launch-at-login service in the application's managed state and gives every result a
 * text error. The three public functions share one pattern. Each fetches the service through the
 * same lookup and passes a lookup failure's text on unchanged. Then it calls the matching platform
 * operation and converts that operation's error to text with launch_at_login_error_text.
 */
#include "src/helpers/launch_at_login.hpp"

#include "platform/autostart/autostart.hpp"

namespace bravik_print_helper::helpers::launch_at_login {

namespace {

// Registered by main before any setup runs, so the lookup only fails in a misassembled application.
std::expected<std::shared_ptr<platform::autostart::LaunchAtLogin>, std::string> service(
    const platform::shell::AppHandle& app)
{
    auto found = platform::shell::get_managed_state<platform::autostart::LaunchAtLogin>(app);
    if (!found)
        return std::unexpected(std::string("the launch-at-login service is not registered"));
    // The pointer found in managed state becomes the success value, so callers share the
    // registered service rather than a copy of it.
    return found;
}

}

std::expected<bool, std::string> is_enabled(const platform::shell::AppHandle& app)
{
    auto s = service(app);
    if (!s)
        return std::unexpected(s.error());
    // The first dereference opens the expected, the second the shared pointer to the service
    // itself.
    auto enabled = platform::autostart::is_launch_at_login_enabled(**s);
    if (!enabled)
        return std::unexpected(platform::autostart::launch_at_login_error_text(enabled.error()));
    return *enabled;
}

std::expected<void, std::string> enable(const platform::shell::AppHandle& app)
{
    auto s = service(app);
    if (!s)
        return std::unexpected(s.error());
    if (auto done = platform::autostart::enable_launch_at_login(**s); !done)
        return std::unexpected(platform::autostart::launch_at_login_error_text(done.error()));
    // An empty expected is the whole success answer; the caller learns nothing else from enabling.
    return {};
}

std::expected<void, std::string> disable(const platform::shell::AppHandle& app)
{
    auto s = service(app);
    if (!s)
        return std::unexpected(s.error());
    if (auto done = platform::autostart::disable_launch_at_login(**s); !done)
        return std::unexpected(platform::autostart::launch_at_login_error_text(done.error()));
    return {};
}

}

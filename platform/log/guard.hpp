// The one no-throw boundary for code called back by a C library or a loop (GLib sources and signals, WebKit, curl,
// thread bodies): an exception that would cross it is logged as "<what> failed: <reason>" under the caller's target,
// and the caller's fallback is returned in place of a result. Header-only, so the web-view host uses it too.
#pragma once

#include "platform/log/log.hpp"

#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

namespace platform::log {

namespace detail {

// `what` is text, or a function making it, so a boundary that names its subject formats only on failure. `reason`
// is null for an exception that is no std::exception.
template<typename What>
void log_guard_failure(const Target& target, const What& what, const char* reason) noexcept
{
    try {
        auto log = [&](std::string_view subject) {
            if (reason)
                target.error("{} failed: {}", subject, reason);
            else
                target.error("{} failed with an unknown exception", subject);
        };
        if constexpr (std::is_invocable_v<const What&>)
            log(what());
        else
            log(std::string_view(what));
    } catch (...) {
        // No memory left to say so: the boundary still holds.
    }
}

}

// Runs `body`; returns its result, or `fallback` when it throws.
template<typename What, typename Body, typename Result = std::invoke_result_t<Body&>>
Result guarded(const Target& target, const What& what, Body&& body, std::type_identity_t<Result> fallback) noexcept
{
    try {
        return body();
    } catch (const std::exception& error) {
        detail::log_guard_failure(target, what, error.what());
    } catch (...) {
        detail::log_guard_failure(target, what, nullptr);
    }
    return fallback;
}

// Runs `body`, which returns nothing.
template<typename What, typename Body>
void guarded(const Target& target, const What& what, Body&& body) noexcept
{
    try {
        body();
    } catch (const std::exception& error) {
        detail::log_guard_failure(target, what, error.what());
    } catch (...) {
        detail::log_guard_failure(target, what, nullptr);
    }
}

}

// The application's one piece of shared mutable state: three flags under one lock. The lock is held only while flags
// are read or written, never across a request, a wait or a shell call.
#pragma once

#include <mutex>

namespace bravik_print_helper::models::auth_state {

struct AuthFlags {
    bool logged_in = false;
    bool offline = false;
    bool update_available = false;
    bool operator==(const AuthFlags&) const = default;
};

class AuthenticationState {
public:
    // Runs `f(AuthFlags&)` under the lock and returns its result.
    template<typename F>
    decltype(auto) with_lock(F&& f)
    {
        std::lock_guard lock(m_mutex);
        return f(m_flags);
    }

    [[nodiscard]] AuthFlags snapshot()
    {
        std::lock_guard lock(m_mutex);
        return m_flags;
    }

private:
    std::mutex m_mutex;
    AuthFlags m_flags;
};

}

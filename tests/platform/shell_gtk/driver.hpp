// Test support: runs a GTK backend's loop on the test's main thread while a script drives it from a second thread.
//
// Model: `drive` calls `run` on the calling thread; once the loop is ready the script starts on its own thread and
// reaches the backend only through `on_main` (posted, waited for with a bound). When the script returns, the loop is
// asked to quit. Every wait is bounded, so a broken backend fails the test instead of hanging it.
#pragma once

#include "tests/support/eventually.hpp"

#include "platform/log/capture.hpp"
#include "platform/shell/gtk/gtk_backend.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace platform::shell::gtk::testing {

using namespace std::chrono_literals;

// How long a host's end (or a web process's) may take to show. Its descriptors close, and it becomes reapable, only
// after the kernel has torn down its address space, in its last thread to exit: often WebKit's disk-cache thread, at
// nice 19, which a loaded machine starves for many seconds, longest with a sanitizer's shadow memory. Only catches a
// hang.
constexpr std::chrono::milliseconds PROCESS_END_LIMIT = 60s;

// A fresh directory under the system temp dir, removed with the object.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

class Driver {
public:
    explicit Driver(GtkBackend& backend) : m_backend(backend) { }

    // Runs `task` on the main thread and waits for its result; nullopt when it did not run in time. The bound only
    // catches a hang: creating a window starts a web-view host, which may itself wait 20 s for its answer on a busy
    // machine.
    template<typename F>
    auto on_main(F task)
        -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, bool, std::invoke_result_t<F>>>
    {
        using R = std::invoke_result_t<F>;
        auto promise = std::make_shared<std::promise<std::conditional_t<std::is_void_v<R>, bool, R>>>();
        auto future = promise->get_future();
        bool posted = m_backend.post([promise, task = std::move(task)]() mutable {
            if constexpr (std::is_void_v<R>) {
                task();
                promise->set_value(true);
            } else {
                promise->set_value(task());
            }
        });
        if (!posted || future.wait_for(30s) != std::future_status::ready)
            return std::nullopt;
        return future.get();
    }

    // Makes the window on the main thread; a failure says why.
    ::testing::AssertionResult create_window(const WindowSpec& spec);

    // Polls `condition` on the main thread until it holds or `limit` passes.
    bool wait_until(std::function<bool()> condition, std::chrono::milliseconds limit = 5000ms);

    // Polls `condition` on the script's thread until it holds or `limit` passes. Both waits give up at once when the
    // web-view host is lost, failing the test with how the host ended: a host that died is not a slow page.
    bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms);

    // The test ends the host itself from here on: its loss is no failure.
    void expect_host_loss() { m_host_loss_expected = true; }

    [[nodiscard]] GtkBackend& backend() { return m_backend; }

private:
    // Fails the test, once, when the log says the host was lost; true when it was.
    bool host_lost();

    GtkBackend& m_backend;
    bool m_host_loss_expected = false;
    bool m_host_loss_reported = false;
};

// What the captured log says of a lost web-view host: the loss, and how the process ended once it was reaped (that
// record follows the loss, from the loop). nullopt while no host was lost.
struct LostHost {
    std::string loss;
    std::optional<std::string> ending;
};
[[nodiscard]] std::optional<LostHost> lost_host();

// Runs the loop until `script` has returned (then quits it); false when the loop was still running `limit` after the
// script started, in which case it is stopped by force.
bool drive(GtkBackend& backend, std::function<void(Driver&)> script, std::chrono::seconds limit = 90s);

[[nodiscard]] std::unique_ptr<GtkBackend> make_test_backend(
    const std::string& application_id, const std::filesystem::path& runtime_parent);

// A test backend in a runtime dir of its own, with the log captured, and the test's core bound to it. The core goes
// before the backend that calls it.
template<typename Core>
class BackendTest : public ::testing::Test {
protected:
    explicit BackendTest(std::string application_id) : m_application_id(std::move(application_id)) { }

    void SetUp() override
    {
        platform::log::install_capture();
        platform::log::clear_captured_records();
        backend = make_test_backend(m_application_id, dir.path());
        ASSERT_TRUE(backend);
        core.emplace(*backend);
    }
    void TearDown() override
    {
        core.reset();
        backend.reset();
    }

    TempDir dir;
    std::unique_ptr<GtkBackend> backend;
    std::optional<Core> core;

private:
    std::string m_application_id;
};

}

// Model: see driver.hpp. The script thread is joined before `drive` returns.
#include "driver.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

namespace platform::shell::gtk::testing {

// mkdtemp replaces the XXXXXX in place, which is why it gets the string's writable buffer. On
// failure m_path stays empty and the destructor removes nothing.
TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "bph-shell-gtk-XXXXXX").string();
    if (::mkdtemp(pattern.data()))
        m_path = pattern;
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code error;
    if (!m_path.empty())
        std::filesystem::remove_all(m_path, error);
}

::testing::AssertionResult Driver::create_window(const WindowSpec& spec)
{
    // on_main gives nothing when the main loop did not answer in time, otherwise the backend's own
    // result. The two failure messages tell these cases apart.
    auto made = on_main([&] { return m_backend.create_window(spec); });
    if (!made)
        return ::testing::AssertionFailure() << "window '" << spec.label << "': the main loop did not answer in time";
    if (!*made)
        return ::testing::AssertionFailure() << "window '" << spec.label << "': " << made->error();
    return ::testing::AssertionSuccess();
}

// Runs the condition on the main loop every 20 ms until the limit passes. A call the loop does not
// answer counts as false, and a lost host ends the wait early with false.
bool Driver::wait_until(std::function<bool()> condition, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (on_main(condition).value_or(false))
            return true;
        if (host_lost())
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Unlike wait_until, the condition runs on the calling thread, every 5 ms. It is checked at least
// once even when the limit is zero.
bool Driver::eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition())
            return true;
        if (host_lost() || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
}

// When loss is expected this always returns false. The first detected loss is reported as one test
// failure, and later calls return true without reporting again.
bool Driver::host_lost()
{
    if (m_host_loss_expected)
        return false;
    if (m_host_loss_reported)
        return true;
    auto lost = lost_host();
    if (!lost)
        return false;
    // The loop reaps the host soon after the loss; how it ended is what says why.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!lost->ending && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        lost = lost_host();
    }
    m_host_loss_reported = true;
    ADD_FAILURE() << "The web-view host was lost during the test: " << lost->loss << "; "
                  << lost->ending.value_or("it was not reaped within 10 s");
    return true;
}

// Finds the backend's first error saying a host ended unexpectedly, then looks from that record
// onward for the matching "ended" record.
std::optional<LostHost> lost_host()
{
    auto records = platform::log::captured_records();
    auto is_error_of_backend = [](const platform::log::CapturedRecord& r) {
        return r.level == platform::log::Level::Error && r.target == "platform::shell::gtk";
    };
    auto loss = std::ranges::find_if(records, [&](const auto& r) {
        return is_error_of_backend(r) && r.message.starts_with("The web-view host (pid ")
            && r.message.find(") ended unexpectedly: ") != std::string::npos;
    });
    if (loss == records.end())
        return std::nullopt;
    LostHost lost { loss->message, std::nullopt };
    // For example, "The web-view host (pid 42) ended unexpectedly: x" is cut after the first ')'
    // and then loses its fixed prefix, leaving "(pid 42)".
    auto pid
        = loss->message.substr(0, loss->message.find(')') + 1).substr(std::string_view("The web-view host ").size());
    auto ending = std::find_if(loss, records.end(), [&](const auto& r) {
        return is_error_of_backend(r) && r.message.starts_with("The lost web-view host " + pid + " ended: ");
    });
    if (ending != records.end())
        lost.ending = ending->message;
    return lost;
}

// Runs the backend's main loop. Inside it, a timeout quits the loop after the limit, and a worker
// thread runs the script with a Driver and then posts a quit. The result is true only when the
// script finished and the timeout did not fire.
bool drive(GtkBackend& backend, std::function<void(Driver&)> script, std::chrono::seconds limit)
{
    struct Watchdog {
        GtkBackend* backend;
        guint source = 0;
        bool fired = false;
    } watchdog { &backend };
    std::thread worker;
    std::atomic<bool> finished = false;
    backend.run([&] {
        // A watchdog on the loop itself: a stuck script cannot keep the test alive.
        watchdog.source = g_timeout_add(
            guint(std::chrono::milliseconds(limit).count()),
            [](gpointer data) -> gboolean {
                auto* dog = static_cast<Watchdog*>(data);
                dog->fired = true;
                dog->source = 0;
                dog->backend->quit();
                return G_SOURCE_REMOVE;
            },
            &watchdog);
        worker = std::thread([&] {
            Driver driver(backend);
            script(driver);
            finished = true;
            (void)backend.post([&] { backend.quit(); });
        });
    });
    // Removing a timeout that has not fired keeps it from ever firing into this function's stack
    // frame after it returns.
    if (watchdog.source != 0)
        g_source_remove(watchdog.source);
    if (worker.joinable())
        worker.join();
    return !watchdog.fired && finished;
}

std::unique_ptr<GtkBackend> make_test_backend(
    const std::string& application_id, const std::filesystem::path& runtime_parent)
{
    auto backend = make_gtk_backend(GtkBackendOptions { application_id, runtime_parent, BPH_WEBVIEW_HOST_PATH });
    // A backend that cannot be made is recorded as a test failure and returned as null, so callers
    // must check for null.
    if (!backend) {
        ADD_FAILURE() << backend.error();
        return nullptr;
    }
    return std::move(*backend);
}

}

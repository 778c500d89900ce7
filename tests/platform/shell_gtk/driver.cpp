// Model: see driver.hpp. The script thread is joined before `drive` returns.
#include "driver.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace platform::shell::gtk::testing {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "bph-shell-gtk-XXXXXX").string();
    if (::mkdtemp(pattern.data()))
        m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code error;
    if (!m_path.empty())
        std::filesystem::remove_all(m_path, error);
}

bool Driver::wait_until(std::function<bool()> condition, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (on_main(condition).value_or(false))
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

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
    if (!backend) {
        ADD_FAILURE() << backend.error();
        return nullptr;
    }
    return std::move(*backend);
}

}

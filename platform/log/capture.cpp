/*
 * Every record goes into a process-wide vector under a mutex. A Trace-level dispatcher, set up
 * once by install_capture, fills that vector. Tests take a copy with captured_records and empty it
 * with clear_captured_records.
 */
#include "platform/log/capture.hpp"

#include <mutex>

namespace platform::log {

namespace {

std::mutex g_mutex;
std::vector<CapturedRecord> g_records;

class NullSink final : public LineSink {
public:
    void finish_log_line(std::string_view) override { }
};

}

void install_capture()
{
    static std::once_flag once;
    // Repeat calls return through call_once. The install result is ignored, so if another
    // dispatcher was installed first, nothing is captured.
    std::call_once(once, [] {
        Dispatcher dispatcher(Level::Trace);
        dispatcher.chain(
            Output { std::make_unique<NullSink>(), [](LineSink&, std::string_view message, const Record& record) {
                        std::lock_guard lock(g_mutex);
                        g_records.push_back({ record.level, std::string(record.target), std::string(message) });
                    } });
        (void)install_log_dispatcher(std::move(dispatcher));
    });
}

std::vector<CapturedRecord> captured_records()
{
    std::lock_guard lock(g_mutex);
    return g_records;
}

void clear_captured_records()
{
    std::lock_guard lock(g_mutex);
    g_records.clear();
}

}

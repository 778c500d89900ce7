// The health monitor against a loopback server the test controls: how it waits for /ping, reconnects once, and polls
// the `offline` flag. Each test runs the monitor on a thread of its own and stops it before the server goes away.
#include "tests/src/backend_fixture.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/raw_loopback_server.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

using namespace bravik_print_helper;
using namespace bravik_print_helper::plugins::tauri_plugin_process_manager;
using platform::log::Level;
using Clock = std::chrono::steady_clock;

namespace {

// Answers /ping with the given statuses in turn (the last one repeating) and /reconnect with 200; remembers when
// each request came and from which client port.
class FakeBackend {
public:
    // Port 0 lets the server pick a port. A given port lets it appear where a monitor is already
    // looking.
    explicit FakeBackend(std::deque<int> ping_statuses, std::uint16_t port = 0)
        : m_ping_statuses(std::move(ping_statuses))
        , m_server(
              [this](httplib::Server& server) {
                  server.Get("/ping", [this](const httplib::Request& request, httplib::Response& response) {
                      std::lock_guard lock(m_mutex);
                      m_pings.push_back(request.remote_port);
                      // The front status answers the ping and is dropped only while another
                      // remains. For example, {503, 503, 503, 200} answers 503 three times, then
                      // 200 on every later ping.
                      response.status = m_ping_statuses.front();
                      if (m_ping_statuses.size() > 1)
                          m_ping_statuses.pop_front();
                  });
                  server.Post("/reconnect", [this](const httplib::Request& request, httplib::Response& response) {
                      std::lock_guard lock(m_mutex);
                      // The time and client port are recorded for each reconnect, to measure
                      // pauses and check that one connection is reused.
                      m_reconnects.push_back({ Clock::now(), request.remote_port });
                      response.status = 200;
                  });
              },
              std::nullopt, port)
    {
    }

    struct Reconnect {
        Clock::time_point at;
        int client_port;
    };
    [[nodiscard]] std::uint16_t port() const { return m_server.port(); }
    std::size_t pings()
    {
        std::lock_guard lock(m_mutex);
        return m_pings.size();
    }
    std::vector<Reconnect> reconnects()
    {
        std::lock_guard lock(m_mutex);
        return m_reconnects;
    }

private:
    std::mutex m_mutex;
    std::deque<int> m_ping_statuses;
    std::vector<int> m_pings;
    std::vector<Reconnect> m_reconnects;
    // Declared last, so it is built after the members its handlers use and destroyed before them.
    test_support::LoopbackServer m_server;
};

class HealthMonitor : public test_support::BackendFixture {
protected:
    // The application starts without a setup hook, and start-up records are cleared so only the
    // monitor's records are counted.
    void SetUp() override
    {
        BackendFixture::SetUp();
        handle = start();
        auth = platform::shell::get_managed_state<models::auth_state::AuthenticationState>(handle);
        platform::log::clear_captured_records();
    }
    void TearDown() override
    {
        stop_monitor();
        BackendFixture::TearDown();
    }

    void start_monitor(SupervisionOptions options)
    {
        // The token is replaced by this class's own stop source, so stop_monitor controls this
        // thread alone.
        options.health_monitor_stop = m_stop.get_token();
        m_monitor = std::thread([app = handle, options] { backend_health_monitor_task(app, options); });
    }
    // The thread is joined after the stop request so it never outlives the fixture. A second call,
    // as in TearDown after a test already stopped it, finds nothing joinable.
    void stop_monitor()
    {
        m_stop.request_stop();
        if (m_monitor.joinable())
            m_monitor.join();
    }

    static std::vector<std::string> messages()
    {
        std::vector<std::string> out;
        for (auto const& record : records_of_this_module())
            out.push_back(record.message.starts_with("Err ") ? "Err" : record.message);
        return out;
    }

    platform::shell::AppHandle handle;
    std::shared_ptr<models::auth_state::AuthenticationState> auth;

private:
    std::stop_source m_stop;
    std::thread m_monitor;
};

}

TEST_F(HealthMonitor, WaitsForTheBackendToListenThenReconnectsOnce)
{
    auto port = test_support::unused_loopback_port();
    auto options = SupervisionOptions {};
    options.backend_port = port;
    options.health_retry_delay = std::chrono::milliseconds(50);
    options.offline_poll_interval = std::chrono::milliseconds(50);
    start_monitor(options);

    // Six messages are three failed attempts while nothing listens. Each attempt logs "Health
    // check" followed by an error record.
    ASSERT_TRUE(test_support::eventually([] { return messages().size() >= 6; }));
    auto before = messages();
    for (std::size_t i = 0; i + 1 < before.size(); i += 2) {
        EXPECT_EQ(before[i], "Health check") << i;
        EXPECT_EQ(before[i + 1], "Err") << i;
    }
    for (auto const& record : records_of_this_module()) {
        if (record.message.starts_with("Err ")) {
            EXPECT_EQ(record.level, Level::Error);
        }
    }

    // The server is bound to the port the monitor is already trying.
    FakeBackend backend({ 200 }, port);
    ASSERT_TRUE(test_support::eventually([&] { return backend.reconnects().size() == 1; }));
    // 250 ms is five offline poll intervals of 50 ms, long enough for a further request to show up
    // if one were made.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    stop_monitor();
    EXPECT_EQ(backend.reconnects().size(), 1u) << "offline is not set: no further request";
    EXPECT_EQ(backend.pings(), 1u);
    auto after = messages();
    std::vector<std::string> tail(after.end() - 3, after.end());
    EXPECT_EQ(tail, (std::vector<std::string> { "Health check", "Ok!", "Attempting to reconnect..." }));
}

TEST_F(HealthMonitor, AnswersOutside2xxAreRepeatedAtOnceUntilOneSucceeds)
{
    // Three 503 answers then 200: four pings, each logged as "Health check" then "Ok!", followed
    // by one reconnect.
    FakeBackend backend({ 503, 503, 503, 200 });
    auto options = SupervisionOptions {};
    options.backend_port = backend.port();
    // Far longer than the test waits: a pause after a 503 would show as a missing reconnect.
    options.health_retry_delay = std::chrono::seconds(30);
    options.offline_poll_interval = std::chrono::seconds(30);
    start_monitor(options);

    ASSERT_TRUE(test_support::eventually([&] { return backend.reconnects().size() == 1; }, std::chrono::seconds(5)));
    stop_monitor();
    EXPECT_EQ(backend.pings(), 4u);
    std::vector<std::string> expected;
    for (int i = 0; i < 4; ++i)
        expected.insert(expected.end(), { "Health check", "Ok!" });
    expected.push_back("Attempting to reconnect...");
    EXPECT_EQ(messages(), expected);
}

TEST_F(HealthMonitor, WhileOfflineItReconnectsAfterEveryPauseUntilTheFlagClears)
{
    FakeBackend backend({ 200 });
    // With offline set, the monitor keeps sending reconnect requests, one per offline poll
    // interval.
    auth->with_lock([](models::auth_state::AuthFlags& flags) {
        flags.offline = true;
        flags.logged_in = true;
    });
    const auto interval = std::chrono::milliseconds(300);
    auto options = SupervisionOptions {};
    options.backend_port = backend.port();
    options.health_retry_delay = std::chrono::milliseconds(50);
    options.offline_poll_interval = interval;
    start_monitor(options);

    ASSERT_TRUE(test_support::eventually([&] { return backend.reconnects().size() >= 4; }));
    auth->with_lock([](models::auth_state::AuthFlags& flags) { flags.offline = false; });
    // The count at the moment the flag cleared. At most one reconnect already under way may follow
    // it.
    auto cleared_at = backend.reconnects().size();
    std::this_thread::sleep_for(3 * interval);
    stop_monitor();

    auto reconnects = backend.reconnects();
    EXPECT_LE(reconnects.size(), cleared_at + 1) << "at most the look already under way";
    // The first look follows the first reconnect at once; later ones come after a full pause.
    EXPECT_LT(reconnects[1].at - reconnects[0].at, interval);
    for (std::size_t i = 2; i < reconnects.size(); ++i)
        EXPECT_GE(reconnects[i].at - reconnects[i - 1].at, interval - std::chrono::milliseconds(10)) << i;
    // One client for every reconnect: the same connection each time.
    for (auto const& reconnect : reconnects)
        EXPECT_EQ(reconnect.client_port, reconnects[0].client_port);

    auto all = messages();
    auto offline_records = std::count(all.begin(), all.end(), "Offline, trying to reconnect...");
    // The first reconnect logs "Attempting to reconnect..." and each later one logs the offline
    // message, so the offline records number one fewer than the reconnects.
    EXPECT_EQ(offline_records, std::ptrdiff_t(reconnects.size() - 1));
    EXPECT_EQ(std::count(all.begin(), all.end(), "Attempting to reconnect..."), 1);
    // The snapshot must equal what the test itself last wrote.
    EXPECT_EQ(auth->snapshot(), (models::auth_state::AuthFlags { true, false, false }))
        << "the monitor never writes the flags";
}

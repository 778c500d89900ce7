// The guard inside one process: two acquisitions of the same identifier conflict exactly as two processes do (flock
// locks belong to the open file), and a test exit hook stands in for ending the second launch.
#include "platform/single_instance/single_instance.hpp"

#include "platform/log/capture.hpp"
#include "platform/single_instance/hand_over_message.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

using namespace platform;
using namespace platform::single_instance;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Upper bound for waiting on a hand-over to arrive.
constexpr auto WAIT = 5s;

// Hand-overs the running instance received, in order.
class Inbox {
public:
    // Notifies under the lock, so a waiting pop sees the item as soon as it wakes.
    void push(HandOver hand_over)
    {
        std::lock_guard lock(m_mutex);
        m_items.push_back(std::move(hand_over));
        m_changed.notify_all();
    }
    std::optional<HandOver> pop(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        // The predicate guards against spurious wakeups; nothing is returned if no item came
        // within the timeout.
        if (!m_changed.wait_for(lock, timeout, [&] { return !m_items.empty(); }))
            return std::nullopt;
        auto item = std::move(m_items.front());
        m_items.pop_front();
        return item;
    }
    SecondInstanceCallback callback()
    {
        // Captures this, so each test declares its Inbox before the guard and the Inbox outlives
        // the guard's listener.
        return [this](std::vector<std::string> arguments, std::string cwd) {
            push({ std::move(arguments), std::move(cwd) });
        };
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<HandOver> m_items;
};

bool wait_for_record(log::Level level, std::string_view text)
{
    // Looks for up to 500 × 10 ms, about 5 s, because records come from the listener's thread.
    for (int i = 0; i < 500; ++i) {
        for (auto const& record : log::captured_records())
            if (record.level == level && record.target == "platform::single_instance"
                && record.message.find(text) != std::string::npos)
                return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::vector<std::string> own_command_line()
{
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    // Arguments are NUL-terminated: "app\0--x\0" gives "app" and "--x".
    for (std::size_t start = 0; start < all.size();) {
        auto end = all.find('\0', start);
        arguments.emplace_back(all, start, end - start);
        start = end + 1;
    }
    return arguments;
}

// A raw connection to the guard's socket, for peers that do not follow the protocol.
int connect_to(const std::string& path)
{
    // Returns -1 when nothing listens at the path; snprintf cuts paths longer than sun_path.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class Guard : public testing::Test {
protected:
    // Each test gets a fresh runtime directory and an empty record capture.
    void SetUp() override
    {
        log::install_capture();
        log::clear_captured_records();
        char pattern[] = "/tmp/si-guard-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    GuardOptions options(std::chrono::milliseconds receive_timeout = 2000ms)
    {
        GuardOptions o;
        o.runtime_dir = m_dir.string();
        o.receive_timeout = receive_timeout;
        // Records the exit status instead of ending the process, so acquire returns to the test
        // after a hand-over.
        o.exit_process = [this](int status) { m_exit_statuses.push_back(status); };
        return o;
    }

    SingleInstanceGuard acquire_primary(
        SecondInstanceCallback callback, std::chrono::milliseconds receive_timeout = 2000ms)
    {
        // Throws on failure so a test cannot go on without the primary guard.
        auto guard = SingleInstanceGuard::acquire("org.example.app", std::move(callback), options(receive_timeout));
        if (!guard)
            throw std::runtime_error(guard.error());
        return std::move(*guard);
    }

    // A second launch from this process; returns the error text acquire() gives once the exit hook returns.
    std::string second_launch()
    {
        auto guard = SingleInstanceGuard::acquire(
            "org.example.app", [](auto, auto) {}, options());
        // The guard is expected to be refused; its error text is what the test compares.
        EXPECT_FALSE(guard) << "a second launch must not get the guard";
        return guard ? std::string() : guard.error();
    }

    fs::path m_dir;
    std::vector<int> m_exit_statuses;
};

}

TEST_F(Guard, ASecondLaunchHandsOverItsCommandLineAndCwdAndExitsZero)
{
    Inbox inbox;
    auto primary = acquire_primary(inbox.callback());
    EXPECT_EQ(second_launch(), "handed over to the running instance");
    // The exit hook ran once, with status 0.
    EXPECT_EQ(m_exit_statuses, std::vector<int> { 0 });
    auto received = inbox.pop(WAIT);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->arguments, own_command_line());
    EXPECT_EQ(received->working_directory, fs::current_path().string());
}

TEST_F(Guard, MalformedMessagesAreIgnoredWithARecordAndTheListenerCarriesOn)
{
    Inbox inbox;
    auto primary = acquire_primary(inbox.callback());
    // Big-endian: be32(100) gives the bytes 0, 0, 0, 100.
    auto be32 = [](std::uint32_t v) {
        return std::string { static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v) };
    };
    struct Case {
        const char* name;
        std::string bytes;
        const char* record;
    } cases[] = {
        { "not our protocol", "GET / HTTP/1.1\r\n\r\n", "does not start with the hand-over magic" },
        { "length over the bound", "SIH1" + be32(0x7fffffff), "more than the" },
        { "closed inside the payload", "SIH1" + be32(100) + "short", "closed after" },
        { "payload that does not parse", "SIH1" + be32(8) + be32(5) + be32(0), "cannot hold them" },
        { "closed inside the header", "SI", "closed after" },
    };
    for (auto const& c : cases) {
        log::clear_captured_records();
        int fd = connect_to(primary.socket_path());
        ASSERT_GE(fd, 0) << c.name;
        ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
        ::shutdown(fd, SHUT_WR);
        char ack = 0;
        // recv returns 0 or less when the guard closes without sending an acknowledgement byte.
        EXPECT_LE(::recv(fd, &ack, 1, 0), 0) << c.name << ": a malformed message gets no acknowledgement";
        ::close(fd);
        EXPECT_TRUE(wait_for_record(log::Level::Warn, c.record)) << c.name;
    }
    EXPECT_EQ(inbox.pop(0ms), std::nullopt) << "no malformed message may reach the callback";

    // A well-formed launch still works after every malformed one.
    EXPECT_EQ(second_launch(), "handed over to the running instance");
    EXPECT_TRUE(inbox.pop(WAIT));
}

TEST_F(Guard, ABurstOfRefusedPeersIsRecordedAtMostOncePerSecondWithACountOfTheRest)
{
    Inbox inbox;
    auto primary = acquire_primary(inbox.callback());
    log::clear_captured_records();
    constexpr std::uint64_t PEERS = 2000;
    auto started = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < PEERS; ++i) {
        int fd = connect_to(primary.socket_path());
        ASSERT_GE(fd, 0) << i;
        ::close(fd);
    }

    // Every refused peer is either recorded or counted in a record; the burst's last one comes once its second is over.
    std::vector<std::string> records;
    std::uint64_t accounted = 0;
    // Each warning counts as one peer, plus the number after " (" when it reports more refused
    // peers: "... (1999 more refused peers)" accounts for 2000.
    auto tally = [&] {
        records.clear();
        accounted = 0;
        for (auto const& record : log::captured_records()) {
            if (record.level != log::Level::Warn || record.target != "platform::single_instance")
                continue;
            records.push_back(record.message);
            accounted += 1;
            auto open = record.message.rfind(" (");
            if (open != std::string::npos && record.message.find("more refused peers", open) != std::string::npos)
                accounted += std::stoull(record.message.substr(open + 2));
        }
        return accounted == PEERS;
    };
    // Polls up to about 5 s, since the last record of a burst comes only after its second has
    // passed.
    for (int i = 0; i < 500 && !tally(); ++i)
        std::this_thread::sleep_for(10ms);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(accounted, PEERS) << ::testing::PrintToString(records);
    // At most one record per elapsed second, plus one for the burst's start.
    EXPECT_LE(records.size(), static_cast<std::size_t>(seconds + 1)) << ::testing::PrintToString(records);
    for (auto const& message : records)
        EXPECT_NE(message.find("Ignored a malformed hand-over from process "), std::string::npos) << message;

    EXPECT_EQ(second_launch(), "handed over to the running instance");
    EXPECT_TRUE(inbox.pop(WAIT));
}

TEST_F(Guard, ASilentPeerIsDroppedAfterTheReceiveTimeoutAndDoesNotBlockTheNextLaunch)
{
    Inbox inbox;
    // A 200 ms receive timeout keeps the test short and matches the text of the expected record.
    auto primary = acquire_primary(inbox.callback(), 200ms);
    int silent = connect_to(primary.socket_path());
    ASSERT_GE(silent, 0);
    // The silent peer is still connected; the second launch must get through anyway.
    EXPECT_EQ(second_launch(), "handed over to the running instance");
    EXPECT_TRUE(inbox.pop(WAIT));
    EXPECT_TRUE(wait_for_record(log::Level::Warn, "no complete message within 200 ms"));
    ::close(silent);
}

TEST_F(Guard, APeerOfAnotherUserIsRefused)
{
    // Only root can switch to another user for the connecting child.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    Inbox inbox;
    auto primary = acquire_primary(inbox.callback());
    // Let the other user reach the socket at all, so that only the guard's own check stands in its way.
    fs::permissions(m_dir, fs::perms::all);
    fs::permissions(primary.socket_path(), fs::perms::all);
    auto frame = encode_hand_over({ { "intruder" }, "/" });
    ASSERT_TRUE(frame);
    auto path = primary.socket_path();

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls from here: the parent has other threads.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(10);
        int fd = connect_to(path);
        if (fd < 0)
            ::_exit(11);
        // The guard may close before the message is even sent: a failed send is a refusal as well.
        (void)::send(fd, frame->data(), frame->size(), MSG_NOSIGNAL);
        char ack = 0;
        ::_exit(::recv(fd, &ack, 1, 0) == 1 ? 13 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: setuid, 11: connect, 13: the hand-over was acknowledged";
    EXPECT_TRUE(wait_for_record(log::Level::Warn, "Refused a hand-over from user 65534"));
    // The refused hand-over must never reach the callback.
    EXPECT_EQ(inbox.pop(100ms), std::nullopt);
}

TEST_F(Guard, AnExceptionFromTheCallbackIsLoggedAndTheListenerCarriesOn)
{
    Inbox inbox;
    bool thrown = false;
    auto primary = acquire_primary([&](std::vector<std::string> arguments, std::string cwd) {
        // Only the first call throws; std::exchange sets the flag and returns its old value.
        if (!std::exchange(thrown, true))
            throw std::runtime_error("window lookup failed");
        inbox.push({ std::move(arguments), std::move(cwd) });
    });
    EXPECT_EQ(second_launch(), "handed over to the running instance");
    EXPECT_TRUE(wait_for_record(log::Level::Error, "window lookup failed"));
    // The listener still takes hand-overs after the callback threw.
    EXPECT_EQ(second_launch(), "handed over to the running instance");
    EXPECT_TRUE(inbox.pop(WAIT));
}

TEST_F(Guard, ReleaseRemovesTheSocketAndLetsTheNextAcquisitionHoldTheGuard)
{
    Inbox inbox;
    auto primary = acquire_primary(inbox.callback());
    auto path = primary.socket_path();
    primary.release();
    // A second release is expected to do nothing harmful.
    primary.release();
    EXPECT_FALSE(primary.is_held());
    // symlink_status does not follow links, so any leftover file at the path counts.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));

    Inbox next_inbox;
    auto next = acquire_primary(next_inbox.callback());
    EXPECT_TRUE(next.is_held());
    EXPECT_EQ(second_launch(), "handed over to the running instance");
    EXPECT_TRUE(next_inbox.pop(WAIT));
    // The released guard's callback gets nothing more.
    EXPECT_EQ(inbox.pop(0ms), std::nullopt);
}

TEST_F(Guard, DestroyingTheGuardReleasesIt)
{
    {
        // The guard is destroyed at the end of this scope.
        auto primary = acquire_primary([](auto, auto) {});
    }
    Inbox inbox;
    auto next = acquire_primary(inbox.callback());
    EXPECT_TRUE(next.is_held());
}

TEST_F(Guard, ReleaseFromInsideTheCallbackDoesNotDeadlock)
{
    // An optional lets the callback reach the guard it belongs to once emplace has stored it.
    std::optional<SingleInstanceGuard> primary;
    std::promise<void> released;
    primary.emplace(acquire_primary([&](auto, auto) {
        primary->release();
        released.set_value();
    }));
    EXPECT_EQ(second_launch(), "handed over to the running instance");
    // A deadlock would leave the promise unset until WAIT runs out.
    ASSERT_EQ(released.get_future().wait_for(WAIT), std::future_status::ready);
    Inbox inbox;
    auto next = acquire_primary(inbox.callback());
    EXPECT_TRUE(next.is_held());
}

TEST_F(Guard, IdentifiersThatCannotNameAFileAreRefused)
{
    for (std::string identifier :
        std::vector<std::string> { "", "../escape", "a/b", ".hidden", std::string(200, 'x') }) {
        auto guard = SingleInstanceGuard::acquire(
            identifier, [](auto, auto) {}, options());
        EXPECT_FALSE(guard) << identifier;
    }
    // Refusing a bad identifier must not call the exit hook as a hand-over does.
    EXPECT_TRUE(m_exit_statuses.empty());
}

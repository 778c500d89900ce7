// Runs the staged development backend as the tray application does: through the sidecar service, with requests over
// loopback HTTP. Each test asks for port 0 so tests never collide with each other or with a backend on 33420.
#include "platform/http/http.hpp"
#include "platform/sidecar/sidecar.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <stdlib.h>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// A spawned backend and the port its banner named; `next` and `rest` read the sidecar's event
// channel in order.
struct RunningBackend {
    sidecar::SpawnedSidecar process;
    int port = 0;

    std::string url(std::string_view path) const
    {
        return "http://localhost:" + std::to_string(port) + std::string(path);
    }

    sidecar::SidecarEvent next()
    {
        // Blocks until an event arrives; an empty result means the channel has ended, which is
        // turned into an exception.
        auto event = sidecar::receive_sidecar_event(process.events);
        if (!event)
            throw std::runtime_error("the backend's output ended");
        return *event;
    }

    std::vector<sidecar::SidecarEvent> rest()
    {
        std::vector<sidecar::SidecarEvent> events;
        while (auto event = sidecar::receive_sidecar_event(process.events))
            events.push_back(*event);
        return events;
    }
};

std::filesystem::path fresh_temp_dir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "dev-backend-test-XXXXXX").string();
    // mkdtemp replaces XXXXXX in place and creates the directory.
    return ::mkdtemp(pattern.data());
}

// Starts the backend with `script` and waits for its banner, which names the port it got.
RunningBackend start_backend(
    const std::filesystem::path& dir, const std::string& script, std::map<std::string, std::string> environment = {})
{
    auto script_path = dir / "script.txt";
    std::ofstream(script_path) << script;
    environment["BPH_DEV_BACKEND_SCRIPT"] = script_path;
    // Port 0 lets the backend take any free port; the banner reports which one it got.
    environment["BPH_DEV_BACKEND_PORT"] = "0";

    auto command = sidecar::create_sidecar_command("bravik-print-helper-backend");
    if (!command)
        throw std::runtime_error(command.error());
    sidecar::set_sidecar_environment(*command, environment);
    auto spawned = sidecar::spawn_sidecar_process(*command);
    if (!spawned)
        throw std::runtime_error(spawned.error());

    RunningBackend backend { std::move(*spawned) };
    // The first event must be the banner on stderr; anything else fails the start.
    auto banner = backend.next();
    const std::string prefix = "dev backend listening on 127.0.0.1:";
    auto* line = std::get_if<sidecar::Stderr>(&banner);
    if (!line || !line->bytes.starts_with(prefix))
        throw std::runtime_error("no banner");
    backend.port = std::stoi(line->bytes.substr(prefix.size()));
    return backend;
}

}

TEST(DevBackend, DefaultPathsAndStateLines)
{
    auto dir = fresh_temp_dir();
    // The script's env command writes the backend's environment to env.txt, checked at the end for
    // the two variables passed here.
    auto backend = start_backend(dir, "env file " + (dir / "env.txt").string() + "\n",
        { { "RES_DIR", "/bundle/bin/../Resources" }, { "APP_VER", "3.11.22005" } });

    auto ping = http::http_get(backend.url("/ping"));
    ASSERT_TRUE(ping) << ping.error().text;
    EXPECT_EQ(ping->status, 200);

    auto login = http::http_post_empty_body(backend.url("/login"));
    ASSERT_TRUE(login) << login.error().text;
    EXPECT_EQ(login->status, 200);
    // Login and logout each print one status line on stdout, read in the order they were sent.
    EXPECT_EQ(backend.next(), sidecar::SidecarEvent(sidecar::Stdout { "Bravik::Status::LoggedIn\n" }));

    auto address = http::http_get(backend.url("/login-url"));
    ASSERT_TRUE(address);
    EXPECT_EQ(address->status, 200);
    EXPECT_TRUE(address->body.starts_with("https://")) << address->body;

    ASSERT_TRUE(http::http_post_empty_body(backend.url("/logout")));
    EXPECT_EQ(backend.next(), sidecar::SidecarEvent(sidecar::Stdout { "Bravik::Status::LoggedOut\n" }));
    ASSERT_TRUE(http::http_post_empty_body(backend.url("/reconnect")));

    // /shutdown ends the process without answering, so the request fails with an empty reply and
    // the only event left is Terminated with code 0.
    auto shutdown = http::http_post_empty_body_blocking(backend.url("/shutdown"), 5s);
    ASSERT_FALSE(shutdown) << "answered " << shutdown->status;
    EXPECT_EQ(http::http_error_text(shutdown.error()), "Empty reply from server");
    EXPECT_EQ(backend.rest(), (std::vector<sidecar::SidecarEvent> { sidecar::Terminated { 0, std::nullopt } }));

    std::ifstream env_file(dir / "env.txt");
    std::stringstream env;
    env << env_file.rdbuf();
    // The leading newline makes the match start a line, so a variable whose name merely ends in
    // RES_DIR cannot satisfy it.
    EXPECT_NE(env.str().find("\nRES_DIR=/bundle/bin/../Resources\n"), std::string::npos) << env.str();
    EXPECT_NE(env.str().find("\nAPP_VER=3.11.22005\n"), std::string::npos);
    std::filesystem::remove_all(dir);
}

TEST(DevBackend, ScriptedAnswersDelaysOutputsAndExit)
{
    auto dir = fresh_temp_dir();
    // Two answers for GET /ping are used in order, and the last one keeps being given, hence 503,
    // 200, 200 below. "exit on POST /shutdown 3" leaves without answering and exits with 3.
    auto backend = start_backend(dir, R"(answer GET /ping 503 warming up
answer GET /ping 200
answer POST /login 401 Unauthorized
sized GET /big 503 3000000
delay GET /login-url 200
print on POST /logout stderr Bravik::Status::LoggedOut
exit on POST /shutdown 3
write at 0 stdout no terminator\xff
)");
    std::vector<int> statuses;
    for (int i = 0; i < 3; ++i)
        statuses.push_back(http::http_get(backend.url("/ping")).value().status);
    EXPECT_EQ(statuses, (std::vector<int> { 503, 200, 200 }));

    // Larger than the client keeps: it reads the whole answer and keeps the first part.
    auto big = http::http_get(backend.url("/big"));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 503);
    // The body is cut at MAX_RESPONSE_BODY_BYTES without body_error being set, so an oversized
    // answer is not treated as an error.
    EXPECT_EQ(big->body, std::string(http::MAX_RESPONSE_BODY_BYTES, 'x'));
    EXPECT_FALSE(big->body_error);

    auto login = http::http_post_empty_body(backend.url("/login"));
    ASSERT_TRUE(login);
    // The status text joins the code and the reason phrase the script gave; the response text is
    // that phrase alone, since the body is empty.
    EXPECT_EQ(http::http_status_text(login->status), "401 Unauthorized");
    EXPECT_EQ(http::http_response_text(*login), "Unauthorized");

    auto started = std::chrono::steady_clock::now();
    auto address = http::http_get(backend.url("/login-url"));
    // The delay command holds the answer for at least 200 ms and sends an empty body.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->status, 200);
    EXPECT_EQ(address->body, "");

    ASSERT_TRUE(http::http_post_empty_body(backend.url("/logout")));
    EXPECT_FALSE(http::http_post_empty_body(backend.url("/shutdown")));

    auto events = backend.rest();
    // "write at 0" emits its bytes as they are, with no line end added, so they arrive as one
    // event including the \xff byte.
    std::vector<sidecar::SidecarEvent> expected {
        sidecar::Stderr { "Bravik::Status::LoggedOut\n" },
        sidecar::Stdout { "no terminator\xff" },
        sidecar::Terminated { 3, std::nullopt },
    };
    ASSERT_EQ(events.size(), 3u);
    // The two streams are read side by side: their lines may come in either order, the end never.
    EXPECT_TRUE(std::is_permutation(events.begin(), events.end() - 1, expected.begin()));
    EXPECT_EQ(events.back(), expected.back());
    std::filesystem::remove_all(dir);
}

TEST(DevBackend, RepeatedOutputArrivesWholeAndPaced)
{
    auto dir = fresh_temp_dir();
    // The \\n in C++ becomes a literal backslash-n that the backend turns into a line end. 1000
    // repetitions of two lines give 2000 lines; at 2000 a second they take about 500 ms, and the
    // check allows 400 ms. The 300000 single-character writes and the empty print end in one long
    // line.
    auto backend = start_backend(dir,
        "repeat on POST /flood stdout 1000 2000 Bravik::Status::LoggedIn\\nBravik::Status::LoggedOut\\n\n"
        "repeat on POST /fill stdout 300000 0 x\n"
        "print on POST /fill stdout \n");
    // Read as it comes: the requests are answered only once their output is written.
    std::vector<std::string> lines;
    // rest returns only after the process ends, which /shutdown brings about below, so join waits
    // for every line.
    std::thread reader([&] {
        for (auto const& event : backend.rest())
            if (auto* line = std::get_if<sidecar::Stdout>(&event))
                lines.push_back(line->bytes);
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(http::http_post_empty_body(backend.url("/flood")));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms) << "1,000 repetitions at 2,000 a second";
    EXPECT_TRUE(http::http_post_empty_body(backend.url("/fill")));
    EXPECT_FALSE(http::http_post_empty_body(backend.url("/shutdown")));
    reader.join();

    // 2000 flood lines plus a single 300000-character line: the reader joins the many partial
    // writes into one line event.
    ASSERT_EQ(lines.size(), 2001u);
    for (std::size_t i = 0; i < 2000; ++i)
        ASSERT_EQ(lines[i], i % 2 ? "Bravik::Status::LoggedOut\n" : "Bravik::Status::LoggedIn\n") << i;
    // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch prints the short message instead of both
    // 300 KB strings.
    EXPECT_TRUE(lines.back() == std::string(300000, 'x') + "\n") << "the long line differs";
    std::filesystem::remove_all(dir);
}

TEST(DevBackend, TimedExit)
{
    auto dir = fresh_temp_dir();
    // Late enough that the banner on stderr is read first, even on a loaded machine.
    auto backend = start_backend(dir, "print at 300 stdout Bravik::Status::Offline\nexit at 600 4\n");
    EXPECT_EQ(backend.rest(),
        (std::vector<sidecar::SidecarEvent> {
            sidecar::Stdout { "Bravik::Status::Offline\n" }, sidecar::Terminated { 4, std::nullopt } }));
    std::filesystem::remove_all(dir);
}

// bravik-print-helper-backend-dev: a stand-in for the print backend, for development and end-to-end tests.
//
// Model: the main thread runs the HTTP server on 127.0.0.1; requests are handled on the server's worker threads; one
// more thread carries out the timed actions of the script. Output goes straight to the descriptors, one write per
// directive under a lock, so lines never mix and nothing sits in a buffer when the process exits. Exits are
// immediate (`_exit`): a request that ends the process is never answered and its connection just closes.
#include "script.hpp"

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

// environ is walked by environment_text to dump every variable of this process.
extern char** environ;

namespace {

using namespace dev_backend;

constexpr std::string_view PROGRAM = "bravik-print-helper-backend-dev";

// Shared by write_bytes and exit_now, so a write in progress on one thread always finishes before
// another thread writes or exits.
std::mutex g_output_mutex;

// Loops until every byte is out, because write may take only part; EINTR retries, while any other
// error or a zero count silently drops the rest.
void write_bytes(int fd, std::string_view bytes)
{
    std::lock_guard lock(g_output_mutex);
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Repetitions go out in batches of whole repetitions, one write each, so other outputs fall only between them: about
// 64 KiB at a time at full speed, a millisecond's worth when paced.
void write_output(const Output& output)
{
    // One unrepeated, unpaced output is a single write; everything else goes through the batch
    // loop below.
    int fd = output.stream == Stream::Stdout ? STDOUT_FILENO : STDERR_FILENO;
    if (output.repeat <= 1 && output.per_second == 0) {
        write_bytes(fd, output.bytes);
        return;
    }
    // Worked numbers: at 10000 a second the batch is 10 repetitions; unpaced with a 4-byte text it
    // is 65536 / 4 = 16384, each then capped by the repeat count.
    std::uint64_t batch = output.per_second > 0
        ? std::max<std::uint64_t>(1, output.per_second / 1000)
        : std::max<std::uint64_t>(1, (64 * 1024) / std::max<std::size_t>(1, output.bytes.size()));
    batch = std::min(batch, output.repeat);
    std::string chunk;
    chunk.reserve(batch * output.bytes.size());
    for (std::uint64_t i = 0; i < batch; ++i)
        chunk += output.bytes;
    auto start = std::chrono::steady_clock::now();
    // The last batch may be partial, so only `now` repetitions' worth of the prepared chunk is
    // written.
    for (std::uint64_t done = 0; done < output.repeat;) {
        std::uint64_t now = std::min(batch, output.repeat - done);
        write_bytes(fd, std::string_view(chunk).substr(0, now * output.bytes.size()));
        done += now;
        if (output.per_second > 0)
            std::this_thread::sleep_until(start + std::chrono::microseconds(done * 1'000'000 / output.per_second));
    }
}

// Holding the output lock while calling _exit means no other thread is mid-write; the lock is
// never released and _exit skips destructors and stdio flushing.
[[noreturn]] void exit_now(int code)
{
    std::lock_guard lock(g_output_mutex); // no half-written line
    ::_exit(code);
}

// Prefixes the program name; main uses code 2 for bad arguments or scripts and code 1 for failures
// while starting or serving.
[[noreturn]] void fail(int code, std::string_view message)
{
    write_bytes(STDERR_FILENO, fmt::format("{}: {}\n", PROGRAM, message));
    ::_exit(code);
}

// One entry per line, in the order environ holds them.
std::string environment_text()
{
    std::string text;
    for (char** entry = environ; entry && *entry; ++entry) {
        text += *entry;
        text += '\n';
    }
    return text;
}

// Written under a temporary name and renamed, so a reader sees the whole file or none.
bool write_file_whole(const std::string& path, const std::string& text)
{
    // The process id in the temporary name keeps two backends writing the same path from sharing a
    // temporary file.
    std::string temporary = fmt::format("{}.tmp{}", path, ::getpid());
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << text;
        // Returns false before the rename when writing fails, so the target path is left
        // untouched.
        if (!file.flush())
            return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// httplib treats route patterns as regular expressions, so each metacharacter is escaped and a
// path such as "/a.b" matches only itself.
std::string regex_escape(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (std::string_view(R"(\^$.|?*+()[]{})").find(c) != std::string_view::npos)
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// One per route, owning that route's behaviour and a counter of answers taken; handle runs delay,
// outputs, exit and answer in that order, so an exit directive means the request is never
// answered.
class RouteState {
public:
    explicit RouteState(RouteBehaviour behaviour) : m_behaviour(std::move(behaviour)) { }

    void handle(httplib::Response& response)
    {
        if (m_behaviour.delay.count() > 0)
            std::this_thread::sleep_for(m_behaviour.delay);
        for (const auto& output : m_behaviour.outputs)
            write_output(output);
        if (m_behaviour.exit_code)
            exit_now(*m_behaviour.exit_code);
        Answer answer = next_answer();
        response.status = answer.status;
        // A filler answer streams its size in 'x' bytes: each call hands over at most 64 KiB of
        // one shared chunk, and the offset can be ignored because every byte is the same.
        if (answer.filler_bytes > 0)
            response.set_content_provider(std::size_t(answer.filler_bytes), "text/plain; charset=utf-8",
                [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    static const std::string chunk(64 * 1024, 'x');
                    (void)offset;
                    return sink.write(chunk.data(), std::min(length, chunk.size()));
                });
        else if (!answer.body.empty())
            response.set_content(answer.body, "text/plain; charset=utf-8");
    }

private:
    // Requests arrive on several worker threads, so the counter is locked; with answers {503, 200}
    // the first request gets 503 and every later one 200, because the index sticks at the last
    // answer.
    Answer next_answer()
    {
        std::lock_guard lock(m_mutex);
        if (m_behaviour.answers.empty())
            return Answer {};
        std::size_t index = std::min(m_taken++, m_behaviour.answers.size() - 1);
        return m_behaviour.answers[index];
    }

    RouteBehaviour m_behaviour;
    std::mutex m_mutex;
    std::size_t m_taken = 0;
};

void usage()
{
    write_bytes(STDOUT_FILENO,
        fmt::format(R"(usage: {} [--port N] [--script FILE] [-e DIRECTIVE]...
Serves the backend's HTTP paths on 127.0.0.1 (port 33420 unless told otherwise) and writes state lines.
FILE may also come from BPH_DEV_BACKEND_SCRIPT and the port from BPH_DEV_BACKEND_PORT; arguments win.
See tools/dev-backend/README.md for the script directives.
)",
            PROGRAM));
}

// Reads the file as raw bytes; a file that cannot be opened ends the process with code 2.
std::string read_script_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        fail(2, fmt::format("cannot read script {}", path));
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Reuses the script's port directive so the accepted range 0 to 65535 and the failure behave the
// same everywhere; text containing a blank leaves extra words and fails too.
int parse_port(std::string_view text)
{
    auto parsed = parse_script(fmt::format("port {}", text));
    if (!parsed || !parsed->port)
        fail(2, fmt::format("invalid port \"{}\"", text));
    return *parsed->port;
}

}

int main(int argc, char** argv)
{
    std::optional<int> argument_port;
    std::string script_path;
    // The environment's script path is read first, so a --script argument, handled later in the
    // loop, replaces it.
    if (const char* from_environment = std::getenv("BPH_DEV_BACKEND_SCRIPT"))
        script_path = from_environment;
    std::vector<std::string> directives;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        // An option given as the last argument has no value and falls through to the
        // unexpected-argument failure.
        bool has_value = i + 1 < argc;
        if (argument == "--help" || argument == "-h") {
            usage();
            return 0;
        }
        if (argument == "--port" && has_value)
            argument_port = parse_port(argv[++i]);
        else if (argument == "--script" && has_value)
            script_path = argv[++i];
        else if (argument == "-e" && has_value)
            directives.emplace_back(argv[++i]);
        else
            fail(2, fmt::format("unexpected argument \"{}\" (try --help)", argument));
    }

    // The file and each -e directive are checked alone first, so an error's line number refers to
    // that source; only then are they joined by line feeds and parsed as one text.
    std::string text = script_path.empty() ? std::string() : read_script_file(script_path);
    if (auto checked = parse_script(text); !checked)
        fail(2, fmt::format("script {}: {}", script_path, checked.error()));
    for (const auto& directive : directives) {
        if (auto checked = parse_script(directive); !checked)
            fail(2, fmt::format("-e \"{}\": {}", directive, checked.error()));
        text += "\n" + directive;
    }
    auto user = parse_script(text);
    if (!user)
        fail(2, user.error());
    Script script = merge_scripts(default_script(), std::move(*user));

    // Precedence runs from the script's port, then a non-empty BPH_DEV_BACKEND_PORT, then --port,
    // each overriding the one before.
    int port = script.port.value_or(DEFAULT_PORT);
    if (const char* from_environment = std::getenv("BPH_DEV_BACKEND_PORT"); from_environment && *from_environment)
        port = parse_port(from_environment);
    if (argument_port)
        port = *argument_port;

    httplib::Server server;
    std::vector<std::unique_ptr<RouteState>> states;
    // Behaviours are moved out of the script into heap-held states, so the raw pointer each
    // handler captures stays valid while the vector grows.
    for (auto& [route, behaviour] : script.routes) {
        auto* state = states.emplace_back(std::make_unique<RouteState>(std::move(behaviour))).get();
        auto handler = [state](const httplib::Request&, httplib::Response& response) { state->handle(response); };
        if (route.first == "GET")
            server.Get(regex_escape(route.second), handler);
        else
            server.Post(regex_escape(route.second), handler);
    }

    // Port 0 asks httplib for any free port and yields the one chosen; a failed fixed bind yields
    // -1, so both failures land in the check below.
    int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0)
        fail(1, fmt::format("cannot listen on 127.0.0.1:{}", port));
    // Printing the port actually bound is how a caller that asked for port 0 learns where to
    // connect.
    write_bytes(STDERR_FILENO, fmt::format("dev backend listening on 127.0.0.1:{}\n", bound));

    // Environment dumps happen after binding and before any timed action starts.
    for (const auto& dump : script.environment_dumps) {
        if (dump.to_stdout)
            write_bytes(STDOUT_FILENO, environment_text());
        else if (!write_file_whole(dump.file, environment_text()))
            fail(1, fmt::format("cannot write the environment to {}", dump.file));
    }

    // stable_sort keeps actions with equal times in script order.
    std::stable_sort(script.timeline.begin(), script.timeline.end(),
        [](const TimedAction& a, const TimedAction& b) { return a.at < b.at; });
    auto start = std::chrono::steady_clock::now();
    // The detached thread measures every action from the same start, so times are absolute rather
    // than gaps between actions.
    std::thread([timeline = std::move(script.timeline), start] {
        for (const auto& action : timeline) {
            std::this_thread::sleep_until(start + action.at);
            if (action.output)
                write_output(*action.output);
            if (action.exit_code)
                exit_now(*action.exit_code);
        }
    }).detach();

    // listen_after_bind blocks serving requests; it returns only when the server stops, which is
    // reported as a failure.
    if (!server.listen_after_bind())
        fail(1, "the server stopped");
    return 0;
}

// Throughput of the sidecar service: 10,000 lines that carry no state, written by a child one write each, received
// and decoded as the backend output listener does. The program is its own child: with BENCH_SIDECAR_LINES set it
// writes the lines and exits. Prints the median of several runs.
#include "platform/sidecar/sidecar.hpp"
#include "platform/text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int LINES = 10'000;
constexpr int RUNS = 7;

// Child side: each line goes out in its own write call, and a short or failed write ends the child
// with status 1.
int write_lines(int count)
{
    for (int i = 0; i < count; ++i) {
        std::string line
            = fmt::format("2024-05-01 12:00:00 [INF] Print job {} received from the queue, nothing to do\n", i);
        if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return 1;
    }
    return 0;
}

double run_once(const std::string& program)
{
    // Only the environment variable added below makes the spawned copy take the writer branch in
    // main.
    auto command = platform::sidecar::create_sidecar_command(program);
    if (!command) {
        fmt::print(stderr, "{}\n", command.error());
        std::exit(1);
    }
    platform::sidecar::set_sidecar_environment(*command, { { "BENCH_SIDECAR_LINES", std::to_string(LINES) } });

    // Timing starts before the spawn, so each figure includes process start as well as the stream.
    auto started = std::chrono::steady_clock::now();
    auto spawned = platform::sidecar::spawn_sidecar_process(*command);
    if (!spawned) {
        fmt::print(stderr, "{}\n", spawned.error());
        std::exit(1);
    }
    int lines = 0;
    std::size_t decoded_bytes = 0;
    // Reads until receive returns empty at end of stream; events other than standard output are
    // ignored.
    while (auto event = platform::sidecar::receive_sidecar_event(spawned->events)) {
        if (auto* line = std::get_if<platform::sidecar::Stdout>(&*event)) {
            // The decoded size is summed so the decoding work has a result that is checked after
            // the loop.
            decoded_bytes += platform::text::decode_utf8_lossy(line->bytes).size();
            ++lines;
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // A run that lost or split lines, or decoded nothing, aborts the benchmark rather than
    // reporting a throughput.
    if (lines != LINES || decoded_bytes == 0) {
        fmt::print(stderr, "received {} lines, expected {}\n", lines, LINES);
        std::exit(1);
    }
    return seconds;
}

}

int main(int, char** argv)
{
    // atoi gives 0 for a non-numeric value, and the child then writes nothing.
    if (const char* count = std::getenv("BENCH_SIDECAR_LINES"))
        return write_lines(std::atoi(count));

    // Only the file name of argv[0] is passed on to build the command.
    std::string program = std::filesystem::path(argv[0]).filename().string();
    std::vector<double> seconds;
    for (int run = 0; run < RUNS; ++run)
        seconds.push_back(run_once(program));
    std::sort(seconds.begin(), seconds.end());
    // With seven sorted runs the median is index 3.
    double median = seconds[seconds.size() / 2];
    fmt::print("sidecar: {} non-state lines, spawn to end of stream, median of {} runs: {:.1f} ms, {:.0f} lines/s "
               "(fastest {:.1f} ms, slowest {:.1f} ms)\n",
        LINES, RUNS, median * 1000, LINES / median, seconds.front() * 1000, seconds.back() * 1000);
    return 0;
}

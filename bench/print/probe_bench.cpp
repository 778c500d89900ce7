// Benchmark: printer-probe get-printers against (a) the route other tools take on CUPS, `lpstat -e` and then
// `lpoptions -p NAME -l` per queue, and (b) one bare libcups pass (cupsGetDests2, then each queue's PPD and sizes),
// over the same 200 queues of a private scheduler. Prints the median wall times and their ratios.
//
// Usage: bench_printer_probe [queues] [runs]. With --bare-pass it only runs the bare libcups pass (against
// CUPS_SERVER) and prints the number of sizes seen; the benchmark runs itself that way to time the pass as a process.
#include "private_cupsd.hpp"
#include "tests/support/child_process.hpp"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <cups/cups.h>
#include <cups/ppd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

using namespace std::chrono;

namespace {

const std::string kFixtures = BPH_PRINT_FIXTURES;

// What a program that uses only libcups does to list queues and their sizes.
int bare_libcups_pass()
{
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    int sizes = 0;
    for (int i = 0; i < count; ++i) {
        char path[1024] = "";
        time_t modified = 0;
        if (cupsGetPPD3(CUPS_HTTP_DEFAULT, dests[i].name, &modified, path, sizeof path) != HTTP_STATUS_OK)
            continue;
        if (ppd_file_t* ppd = ppdOpenFile(path)) {
            for (int s = 0; s < ppd->num_sizes; ++s)
                if (pwgMediaForPPD(ppd->sizes[s].name) || ppd->sizes[s].width > 0)
                    ++sizes;
            ppdClose(ppd);
        }
        // cupsGetPPD3 hands out a temporary copy, or the scheduler's own file when it is local.
        if (std::string_view(path).find("/ppd/") == std::string_view::npos)
            ::unlink(path);
    }
    cupsFreeDests(count, dests);
    return sizes;
}

template<typename F>
double median_ms(int runs, F&& run)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = steady_clock::now();
        run();
        times.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "bench_printer_probe: %s\n", what.c_str());
    std::exit(1);
}

std::string checked(std::expected<test_support::ProcessResult, std::string> result, const std::string& what)
{
    if (!result)
        fail(what + ": " + result.error());
    if (result->exit_status != 0)
        fail(what + ": status " + std::to_string(result->exit_status) + ": " + result->standard_error);
    return result->standard_output;
}

}

int main(int argc, char* argv[])
{
    if (argc > 1 && std::string_view(argv[1]) == "--bare-pass") {
        std::printf("%d\n", bare_libcups_pass());
        return 0;
    }
    const int queues = argc > 1 ? std::atoi(argv[1]) : 200;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;

    // lpoptions finds a queue's PPD through its printer URI, which needs the scheduler on a TCP port.
    auto cupsd = print_test::PrivateCupsd::start(print_test::TcpListener::Yes);
    if (!cupsd)
        fail(cupsd.error());
    std::vector<std::string> environment = (*cupsd)->client_environment();
    environment.front() = "CUPS_SERVER=" + *(*cupsd)->tcp_server();
    for (const auto& entry : environment) {
        const auto equals = entry.find('=');
        if (equals == std::string::npos)
            ::unsetenv(entry.c_str());
        else
            ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }

    const char* fixtures[] = { "label.ppd", "office.ppd", "odd.ppd" };
    const auto setup_start = steady_clock::now();
    for (int i = 0; i < queues; ++i) {
        const std::string name = fmt::format("Queue{:03}", i + 1);
        if (auto added = (*cupsd)->add_queue(name, kFixtures + "/" + fixtures[i % 3], "Fixture " + name); !added)
            fail(added.error());
    }
    if (auto d = (*cupsd)->set_default("Queue001"); !d)
        fail(d.error());
    std::printf("%d queues set up in %.1f s\n", queues, duration<double>(steady_clock::now() - setup_start).count());

    const auto run_probe = [&] {
        const std::string out
            = checked(test_support::run_process({ PRINTER_PROBE, "get-printers" }, environment), "printer-probe");
        const auto doc = nlohmann::json::parse(out);
        if (static_cast<int>(doc.size()) != queues)
            fail(fmt::format("printer-probe listed {} queues", doc.size()));
    };
    const auto run_tools = [&] {
        const std::string names
            = checked(test_support::run_process({ "/usr/bin/lpstat", "-e" }, environment), "lpstat");
        std::istringstream lines(names);
        int listed = 0;
        for (std::string name; std::getline(lines, name); ++listed) {
            const std::string options = checked(
                test_support::run_process({ "/usr/bin/lpoptions", "-p", name, "-l" }, environment), "lpoptions");
            if (options.find("PageSize") == std::string::npos)
                fail("lpoptions gave no page sizes for " + name);
        }
        if (listed != queues)
            fail(fmt::format("lpstat listed {} queues", listed));
    };
    int bare_sizes = 0;
    const auto run_bare_in_process = [&] { bare_sizes = bare_libcups_pass(); };
    const auto run_bare_process = [&] {
        checked(test_support::run_process({ "/proc/self/exe", "--bare-pass" }, environment), "bare pass");
    };

    // Warm the scheduler's caches and the page cache once for every route.
    run_probe();
    run_tools();
    run_bare_in_process();
    run_bare_process();

    const double probe = median_ms(runs, run_probe);
    const double tools = median_ms(std::max(1, runs / 2), run_tools);
    const double bare = median_ms(runs, run_bare_in_process);
    const double bare_process = median_ms(runs, run_bare_process);
    const double start_only = median_ms(runs, [&] {
        checked(test_support::run_process({ PRINTER_PROBE, "x" }, environment), "printer-probe x");
    });

    std::printf("queues: %d, runs: %d (median wall times)\n", queues, runs);
    std::printf("printer-probe get-printers:            %8.1f ms\n", probe);
    std::printf("  of which process start (no listing):  %8.1f ms\n", start_only);
    std::printf("lpstat -e + lpoptions -p NAME -l each: %8.1f ms\n", tools);
    std::printf("bare libcups pass, as a process:       %8.1f ms\n", bare_process);
    std::printf("bare libcups pass, in this process:    %8.1f ms (%d sizes)\n", bare, bare_sizes);
    std::printf("ratio other tools / printer-probe:     %8.1f  (target >= 10)\n", tools / probe);
    std::printf("ratio printer-probe / bare process:    %8.2f  (target <= 2)\n", probe / bare_process);
    std::printf("ratio printer-probe / bare in-process: %8.2f\n", probe / bare);
    return 0;
}

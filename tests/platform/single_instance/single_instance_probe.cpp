// A tiny program that takes the single-instance guard the way the application does, for tests with real processes.
//
// Usage: single_instance_probe IDENTIFIER HAND_OVER_TIMEOUT_MS [ARGS...], with XDG_RUNTIME_DIR set by the test.
// As the running instance it prints "primary", then one JSON line per hand-over ({"arguments": [...], "cwd": ...});
// the line "release" on standard input releases the guard ("released"); end of input ends it with status 0.
// As a later launch it never gets past acquire(): the guard ends it.
#include "platform/single_instance/single_instance.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

namespace {

std::mutex g_output;

void print_line(const std::string& line)
{
    std::lock_guard lock(g_output);
    std::cout << line << std::endl;
}

}

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s IDENTIFIER HAND_OVER_TIMEOUT_MS [ARGS...]\n", argv[0]);
        return 2;
    }
    platform::single_instance::GuardOptions options;
    options.hand_over_timeout = std::chrono::milliseconds(std::atoi(argv[2]));
    auto guard = platform::single_instance::SingleInstanceGuard::acquire(
        argv[1],
        [](std::vector<std::string> arguments, std::string cwd) {
            nlohmann::json line { { "arguments", arguments }, { "cwd", cwd } };
            print_line(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        },
        options);
    if (!guard) {
        std::fprintf(stderr, "error: %s\n", guard.error().c_str());
        return 3;
    }
    print_line("primary");
    std::string command;
    while (std::getline(std::cin, command)) {
        if (command == "release") {
            guard->release();
            print_line("released");
        }
    }
    return 0;
}

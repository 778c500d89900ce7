// Test support: runs a program to its end and collects what it wrote.
//
// Model: blocking; the caller's thread spawns the child, drains both pipes with poll and waits for it. A child that
// outlives `timeout` is killed, so a hung program fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace print_test {

struct ProcessResult {
    int exit_status = -1;        // -1 when killed by a signal
    std::string standard_output;
    std::string standard_error;
};

// `environment` entries ("NAME=value") are added to, or replace, this process's environment; a bare "NAME" removes it.
[[nodiscard]] std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
    const std::vector<std::string>& environment = {}, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}

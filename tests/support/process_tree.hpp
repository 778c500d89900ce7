// Test and benchmark support: a process and its descendants as /proc shows them, and their memory.
//
// Model: stateless reads of /proc; a process that ends meanwhile simply drops out (its figures read as absent).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace test_support {

// `pid` and every process below it, parents first.
[[nodiscard]] std::vector<pid_t> process_tree(pid_t pid);
// The processes `pid` started and those it adopted as a subreaper, while they are not reaped.
[[nodiscard]] std::vector<pid_t> child_processes(pid_t pid);
// Every process on the machine whose executable is `exe`; whether or not they descend from us.
[[nodiscard]] std::vector<pid_t> processes_running(const std::filesystem::path& exe);
// Every process whose executable lies anywhere below the directory `dir`.
[[nodiscard]] std::vector<pid_t> processes_running_below(const std::filesystem::path& dir);
// A "Name: value kB" field of /proc/<pid>/status in kB, or the "Pss" of smaps_rollup with `key` "Pss".
[[nodiscard]] std::optional<long> memory_kb(pid_t pid, std::string_view key);
// The field summed over `process_tree(pid)`.
[[nodiscard]] long tree_memory_kb(pid_t pid, std::string_view key);
// The process's command name (/proc/<pid>/comm), empty when it is gone.
[[nodiscard]] std::string process_name(pid_t pid);
// Whether a mapping of the process names a file whose path contains `needle`.
[[nodiscard]] bool maps_file_containing(pid_t pid, std::string_view needle);

}

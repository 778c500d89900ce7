// Model: see process_tree.hpp. Children come from /proc/<pid>/task/<tid>/children (every thread may have started some).
#include "tests/support/process_tree.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace test_support {

namespace {

// A file that cannot be read gives an empty string, so a process that has already ended reads as
// having no children and no memory lines.
std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Processes whose executable (/proc/<pid>/exe, readable only for processes we may trace) passes `matches`.
template<typename Matches>
std::vector<pid_t> processes_whose_exe(Matches matches)
{
    std::vector<pid_t> pids;
    std::error_code ec;
    // The error_code form makes an unreadable /proc give an empty list instead of throwing.
    for (auto const& entry : std::filesystem::directory_iterator("/proc", ec)) {
        auto name = entry.path().filename().string();
        // Only all-digit entries of /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code link_error;
        // The link cannot be read for processes we may not trace; those are skipped.
        auto exe = std::filesystem::read_symlink(entry.path() / "exe", link_error);
        if (!link_error && matches(exe))
            pids.push_back(std::stoi(name));
    }
    return pids;
}

}

std::vector<pid_t> child_processes(pid_t pid)
{
    std::vector<pid_t> children;
    std::error_code ec;
    // Each thread lists the children it started, so every task's file is read; a pid that is gone
    // gives none.
    for (auto const& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream list(read_text((task.path() / "children").string()));
        for (pid_t child; list >> child;)
            children.push_back(child);
    }
    return children;
}

std::vector<pid_t> process_tree(pid_t pid)
{
    std::vector<pid_t> tree { pid };
    // The list grows while it is walked, so an index is used: pushing back would invalidate
    // iterators. Example: 1 with children 2 and 3, and 2 with child 4, gives {1, 2, 3, 4}.
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (pid_t child : child_processes(tree[i]))
            tree.push_back(child);
    return tree;
}

std::optional<long> memory_kb(pid_t pid, std::string_view key)
{
    // Pss is only in smaps_rollup; other keys such as VmRSS are read from status.
    auto file = key == "Pss" ? "/smaps_rollup" : "/status";
    std::istringstream lines(read_text("/proc/" + std::to_string(pid) + file));
    std::string prefix = std::string(key) + ":";
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(prefix))
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return std::nullopt;
}

long tree_memory_kb(pid_t pid, std::string_view key)
{
    long total = 0;
    for (pid_t member : process_tree(pid))
        total += memory_kb(member, key).value_or(0);
    return total;
}

std::string process_name(pid_t pid)
{
    auto name = read_text("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

bool maps_file_containing(pid_t pid, std::string_view needle)
{
    std::istringstream lines(read_text("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string line; std::getline(lines, line);) {
        auto slash = line.find('/');
        // The search starts at the first '/', the mapped file's path, so the address and
        // permission columns cannot match.
        if (slash != std::string::npos && line.find(needle, slash) != std::string::npos)
            return true;
    }
    return false;
}

std::vector<pid_t> processes_running(const std::filesystem::path& exe)
{
    return processes_whose_exe([&](const std::filesystem::path& candidate) { return candidate == exe; });
}

std::vector<pid_t> processes_running_below(const std::filesystem::path& dir)
{
    // The trailing slash keeps "/opt/a" from matching "/opt/ab/x".
    auto prefix = dir.string() + "/";
    return processes_whose_exe(
        [&](const std::filesystem::path& candidate) { return candidate.string().starts_with(prefix); });
}

}

// Model: see process_tree.hpp. Children come from /proc/<pid>/task/<tid>/children (every thread may have started some).
#include "tests/support/process_tree.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace test_support {

namespace {

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> children;
    std::error_code ec;
    for (auto const& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream list(read_text((task.path() / "children").string()));
        for (pid_t child; list >> child;)
            children.push_back(child);
    }
    return children;
}

}

std::vector<pid_t> process_tree(pid_t pid)
{
    std::vector<pid_t> tree { pid };
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (pid_t child : children_of(tree[i]))
            tree.push_back(child);
    return tree;
}

std::optional<long> memory_kb(pid_t pid, std::string_view key)
{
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
        if (slash != std::string::npos && line.find(needle, slash) != std::string::npos)
            return true;
    }
    return false;
}

}

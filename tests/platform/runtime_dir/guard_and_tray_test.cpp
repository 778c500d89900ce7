// The single-instance guard and the tray's image folder must share one runtime directory, or two instances can run and
// empty each other's folder. The probe takes both as the application does, in a process started with each case's
// XDG_RUNTIME_DIR.
#include "tests/support/child_process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct ProbeRun {
    std::optional<int> exit_code;
    fs::path socket;
    fs::path icon;
    std::string errors;
};

ProbeRun run_probe(const std::string& name, const std::optional<std::string>& xdg_runtime_dir, const fs::path& cwd)
{
    auto child = test_support::ChildProcess::start({ .argv = { RUNTIME_DIR_PROBE, name },
        .environment = { xdg_runtime_dir ? "XDG_RUNTIME_DIR=" + *xdg_runtime_dir : "XDG_RUNTIME_DIR" },
        .cwd = cwd.string(),
        .out = test_support::Stream::pipe(),
        .err = test_support::Stream::pipe() });
    if (!child) {
        ADD_FAILURE() << child.error();
        return {};
    }
    ProbeRun run;
    std::string out;
    // A hang catcher only: a sanitizer build on a busy machine starts GTK slowly.
    EXPECT_TRUE(child->drain(out, run.errors, 120s));
    if (auto status = child->wait_for_exit(10s))
        run.exit_code = status->shell_code();
    std::istringstream lines(out);
    std::string key;
    std::string value;
    while (lines >> key && std::getline(lines >> std::ws, value)) {
        if (key == "socket")
            run.socket = value;
        else if (key == "icon")
            run.icon = value;
    }
    return run;
}

class GuardAndTray : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "bph-guard-tray-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_base = pattern;
    }
    void TearDown() override
    {
        std::error_code error;
        fs::remove_all(m_base, error);
        for (auto const& lock : m_locks)
            fs::remove(lock, error);
    }

    fs::path m_base;
    // The guard leaves its lock file behind; the ones made in the shared fallback are removed here.
    std::vector<fs::path> m_locks;
};

}

TEST_F(GuardAndTray, UseOneRuntimeDirectoryWhateverXdgRuntimeDirHolds)
{
    // The fallback is the real one: the probe runs the rule the application runs.
    fs::path const fallback = fmt::format("/tmp/runtime-{}", ::geteuid());
    struct Case {
        const char* what;
        // Makes what the case needs under `base` and gives XDG_RUNTIME_DIR's value; nothing: unset.
        std::function<std::optional<std::string>(const fs::path& base, const std::string& name)> prepare;
        bool used;
    } cases[] = {
        { "unset", [](const fs::path&, const std::string&) { return std::optional<std::string>(); }, false },
        { "relative", [](const fs::path&, const std::string&) { return std::optional<std::string>("run-rel"); },
            false },
        { "a folder shared by all, where another user made the tray's folder first",
            [](const fs::path& base, const std::string& name) {
                auto shared = base / "shared";
                fs::create_directory(shared);
                ::chmod(shared.c_str(), 01777);
                fs::create_directory(shared / name);
                // Handing it to another user needs root; the shared folder is refused either way.
                if (::geteuid() == 0)
                    EXPECT_EQ(::chown((shared / name).c_str(), 65534, 65534), 0);
                return std::optional<std::string>(shared.string());
            },
            false },
        { "our private folder",
            [](const fs::path& base, const std::string&) {
                auto run = base / "run";
                fs::create_directory(run);
                ::chmod(run.c_str(), 0700);
                return std::optional<std::string>(run.string());
            },
            true },
    };
    int index = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Letters and digits only, so the tray's folder carries the name unchanged.
        auto name = fmt::format("bphguardtray{}n{}", ::getpid(), index++);
        auto cwd = m_base / fmt::format("cwd-{}", index);
        fs::create_directory(cwd);
        auto xdg = c.prepare(m_base, name);
        fs::path expected = c.used ? fs::path(*xdg) : fallback;
        m_locks.push_back(fallback / (name + ".lock"));

        auto run = run_probe(name, xdg, cwd);
        ASSERT_EQ(run.exit_code, std::optional(0)) << run.errors;
        EXPECT_EQ(run.socket, expected / (name + ".sock"));
        EXPECT_TRUE(run.icon.is_absolute()) << run.icon;
        EXPECT_EQ(run.icon.parent_path(), expected / name);
        EXPECT_TRUE(fs::is_empty(cwd)) << "nothing is made in the working directory";
        // The probe's clean end took its folder with it.
        EXPECT_FALSE(fs::exists(run.icon.parent_path()));
    }
}

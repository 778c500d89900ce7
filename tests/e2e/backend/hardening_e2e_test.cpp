// End to end: the application started as a desktop starts it in the less friendly cases: under nohup, against a
// backend that never answers the quit's shutdown request, and started and ended again and again in one runtime
// directory (see e2e_fixture.hpp).
#include "tests/e2e/backend/e2e_fixture.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>

using namespace e2e;

namespace {

// A user who signed in before: the application starts in the tray alone, with no window.
void mark_signed_in_before(const fs::path& home)
{
    auto config = home / ".config" / IDENTIFIER;
    fs::create_directories(config);
    std::ofstream(config / "autolaunch.prefs").close();
    std::ofstream(config / "bravik.prefs").close();
}

std::set<std::string> entries_of(const fs::path& dir)
{
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

}

TEST_F(EndToEnd, UnderNohupAHangUpLeavesItRunningAndATerminateQuitsIt)
{
    mark_signed_in_before(home);
    auto& app = start(bundle(), {}, { "/usr/bin/nohup" });
    ASSERT_TRUE(wait_for_menu(app, START_MENU)) << app.errors();
    ASSERT_EQ(::kill(app.pid(), SIGHUP), 0);
    // Still serving its tray after the hang-up.
    ASSERT_TRUE(wait_for_menu(app, START_MENU)) << app.errors();
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(app.wait_for_exit(), std::optional(0)) << app.errors();
    auto text = log();
    EXPECT_EQ(text.find("SIGHUP received"), std::string::npos) << text;
    EXPECT_NE(text.find("[bravik_print_helper][INFO] SIGTERM received\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[bravik_print_helper::helpers::tray_helper][INFO] Backend shutdown successful!: "),
        std::string::npos)
        << text;
}

TEST_F(EndToEnd, QuitEndsTheApplicationWhenTheBackendNeverAnswersItsShutdownRequest)
{
    mark_signed_in_before(home);
    auto script = home / "backend.script";
    std::ofstream(script) << "delay POST /shutdown 3600000\n";
    auto& app = start(bundle(), { { "BPH_DEV_BACKEND_SCRIPT", script.string() } });
    ASSERT_TRUE(wait_for_menu(app, START_MENU)) << app.errors();
    ASSERT_TRUE(backend_listens());
    auto backend = fs::canonical(bundle() / "bin/bravik-print-helper-backend");
    auto running = processes_running(backend);
    ASSERT_EQ(running.size(), 1u);

    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    // The quit's limit is 10 s; this bound only catches a quit that waits for ever.
    EXPECT_EQ(app.wait_for_exit(60s), std::optional(0)) << app.errors();
    auto text = log();
    auto record = text.find("[bravik_print_helper::helpers::tray_helper][INFO] Backend shutdown successful!: ");
    ASSERT_NE(record, std::string::npos) << text;
    EXPECT_NE(text.substr(record, text.find('\n', record) - record).find("timed out"), std::string::npos) << text;
    EXPECT_EQ(text.find("This should never happen"), std::string::npos) << text;
    // Asked to stop, never signalled: the backend is still there, holding the request.
    EXPECT_EQ(processes_running(backend), running);
}

TEST_F(EndToEnd, StartsAndEndsCleanOrKilledLeaveNoNewFolderInTheRuntimeDirectory)
{
    mark_signed_in_before(home);
    auto runtime = home / "run";
    auto icons = runtime / "bravik_print_helper";
    std::optional<std::set<std::string>> after_first;
    // Quit, quit, killed, quit.
    for (int cycle = 0; cycle < 4; ++cycle) {
        SCOPED_TRACE(cycle);
        auto& app = start(bundle());
        ASSERT_TRUE(wait_for_menu(app, START_MENU)) << app.errors();
        struct stat info { };
        ASSERT_EQ(::lstat(icons.c_str(), &info), 0) << "no folder for the tray's image";
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_EQ(entries_of(icons).size(), 1u) << "the folder holds the tray's one image";
        if (cycle == 2) {
            app.kill_hard();
        } else {
            ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
            ASSERT_EQ(app.wait_for_exit(), std::optional(0)) << app.errors();
            EXPECT_FALSE(fs::exists(icons)) << "a clean end removes the folder";
        }
        auto now = entries_of(runtime);
        for (auto const& name : now)
            EXPECT_FALSE(name.starts_with("bravik_print_helper-")) << name;
        if (cycle == 0) {
            after_first = now;
        } else if (cycle == 3) {
            EXPECT_EQ(now, *after_first);
        }
    }
}

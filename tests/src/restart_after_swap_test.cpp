// A restart after an update: the program's file has been replaced by a new one (the bundle exchanged with a staged
// tree and the old tree removed), and the restart must start the new file by its path in the bundle.
#include "platform/updater/install.hpp"
#include "tests/platform/updater/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

}

TEST(RestartAfterUpdate, StartsTheNewProgramFromTheBundle)
{
    updater_test::TempDir dir;
    auto bundle = dir.path() / "app";
    auto program = bundle / "bin/bravik-print-helper";
    fs::create_directories(program.parent_path());
    fs::copy_file(RESTART_CHILD, program);
    auto trigger = dir.path() / "trigger";
    auto output = dir.path() / "output";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string program_text = program.string(), trigger_text = trigger.string();
    char* argv[] = { program_text.data(), trigger_text.data(), nullptr };
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    auto reap = [&](std::chrono::milliseconds limit) -> std::optional<int> {
        std::optional<int> status;
        eventually([&] {
            int raw = 0;
            if (::waitpid(pid, &raw, WNOHANG) == pid)
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return status.has_value();
        }, limit);
        return status;
    };
    if (!eventually([&] { return updater_test::read_file(output) == "ready\n"; })) {
        ::kill(pid, SIGKILL);
        (void)reap(5s);
        FAIL() << "the program did not start: " << updater_test::read_file(output);
    }

    // As an installation does it: the staged tree takes the bundle's place, then the old tree is removed.
    auto staging = dir.path() / ".app.update-staging";
    auto marker = dir.path() / "restarted-as-new";
    updater_test::write_file(staging / "bin/bravik-print-helper",
        "#!/bin/sh\necho \"new program with $1\" > '" + marker.string() + "'\n", fs::perms(0755));
    int parent = ::open(dir.path().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    ASSERT_GE(parent, 0);
    auto exchanged = platform::updater::exchange_directory_entries(parent, ".app.update-staging", "app");
    ::close(parent);
    ASSERT_TRUE(exchanged) << exchanged.error().details;
    fs::remove_all(staging);
    updater_test::write_file(trigger, "");

    auto status = reap(10s);
    if (!status) {
        ::kill(pid, SIGKILL);
        (void)reap(5s);
    }
    EXPECT_EQ(status, std::optional<int>(0)) << "the old process ends with 0";
    EXPECT_TRUE(eventually([&] { return updater_test::read_file(marker) == "new program with " + trigger.string() + "\n"; }))
        << "the replacement did not start the new program";
}

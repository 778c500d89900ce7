// A restart after an update: the program's file has been replaced by a new one (the bundle exchanged with a staged
// tree and the old tree removed), and the restart must start the new file by its path in the bundle.
#include "platform/updater/install.hpp"
#include "tests/platform/updater/test_support.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s)
{
    return test_support::eventually(condition, limit, 10ms);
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

    auto child = test_support::ChildProcess::start({ .argv = { program.string(), trigger.string() },
        .in = test_support::Stream::inherit(),
        .out = test_support::Stream::file(output) });
    ASSERT_TRUE(child) << child.error();
    auto reap = [&](std::chrono::milliseconds limit) -> std::optional<int> {
        auto status = child->wait_for_exit(limit);
        return status ? std::optional<int>(status->shell_code()) : std::nullopt;
    };
    if (!eventually([&] { return updater_test::read_file(output) == "ready\n"; })) {
        child->kill_and_reap();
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
    if (!status)
        child->kill_and_reap();
    EXPECT_EQ(status, std::optional<int>(0)) << "the old process ends with 0";
    EXPECT_TRUE(eventually([&] {
        return updater_test::read_file(marker) == "new program with " + trigger.string() + "\n";
    })) << "the replacement did not start the new program";
}

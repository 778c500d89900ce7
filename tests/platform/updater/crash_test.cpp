// An installing process killed with SIGKILL at each moment of an installation: the bundle must start every time, and
// the next start's recovery must leave only the bundle.
#include "updater_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace platform::updater;
using namespace updater_test;

namespace {

class CrashSafety : public UpdaterFixture {
protected:
    // Starts the helper, waits until it reports `step`, and returns its pid; the helper then sleeps until killed.
    pid_t start_paused_installation(const std::string& step)
    {
        int pipe_fds[2];
        EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        std::vector<std::string> args = { UPDATER_INSTALL_HELPER, server->url("/update.json"), s_certificates.ca_file.string(),
            s_key.pubkey_base64, bundle.string(), "1.0.0" };
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_storage = { "UPDATER_TEST_PAUSE_AT=" + step };
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind("UPDATER_TEST_PAUSE_AT=", 0) != 0)
                env_storage.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env_storage)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, UPDATER_INSTALL_HELPER, &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);

        std::string said;
        pollfd wait_for { pipe_fds[0], POLLIN, 0 };
        while (said.find('\n') == std::string::npos && ::poll(&wait_for, 1, 20000) == 1) {
            char buffer[128];
            ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            said.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(pipe_fds[0]);
        EXPECT_EQ(said, "paused " + step + "\n");
        return pid;
    }

    static void kill_hard(pid_t pid)
    {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
};

}

TEST_F(CrashSafety, KilledAtAnyStepTheBundleStillStarts)
{
    struct Case {
        InstallStep step;
        const char* version_after;
        RecoveryOutcome recovery;
    };
    const Case cases[] = {
        { InstallStep::Downloaded, "1.0.0", RecoveryOutcome::RolledBack },
        { InstallStep::Verified, "1.0.0", RecoveryOutcome::RolledBack },
        { InstallStep::Staged, "1.0.0", RecoveryOutcome::RolledBack },
        { InstallStep::SwapPending, "1.0.0", RecoveryOutcome::RolledBack },
        { InstallStep::Swapped, "2.0.0", RecoveryOutcome::Finished },
        { InstallStep::RemovingOldTree, "2.0.0", RecoveryOutcome::Finished },
    };
    // Enough files that the clean-up is visibly half done when the helper stops in it.
    TarBuilder release = TarBuilder().release_tree("2.0.0");
    publish("2.0.0", release);
    for (const auto& c : cases) {
        std::string step(install_step_name(c.step));
        fs::remove_all(bundle);
        make_bundle(bundle, "1.0.0");
        for (int i = 0; i < 20; ++i)
            write_file(bundle / "Resources/extra" / std::to_string(i), "old");
        auto old_tree = snapshot_tree(bundle);

        pid_t pid = start_paused_installation(step);
        kill_hard(pid);

        // Before any recovery the bundle already starts, as one version or the other, whole.
        EXPECT_EQ(run_bundle(), std::string(c.version_after) + "\n") << step;
        if (std::string(c.version_after) == "1.0.0") {
            EXPECT_EQ(snapshot_tree(bundle), old_tree) << step;
        }
        EXPECT_GT(list_names(parent).size(), 2u) << step << ": the killed installation left something to recover";

        auto recovered = recover_interrupted_installation(bundle);
        ASSERT_TRUE(recovered) << step << ": " << updater_error_debug_text(recovered.error());
        EXPECT_EQ(*recovered, c.recovery) << step;
        EXPECT_EQ(run_bundle(), std::string(c.version_after) + "\n") << step;
        expect_no_leftovers();
        EXPECT_EQ(recover_interrupted_installation(bundle), RecoveryOutcome::NothingToDo) << step;
    }
}

TEST_F(CrashSafety, AnInstallationAfterACrashStartsClean)
{
    publish("2.0.0", TarBuilder().release_tree("2.0.0"));
    kill_hard(start_paused_installation("staged"));
    // No recovery call in between: the installation clears the leftovers itself.
    auto installed = download_and_install_update(make_updater(), offered_release(), bundle, "bin/bravik-print-helper");
    ASSERT_TRUE(installed) << updater_error_debug_text(installed.error());
    EXPECT_EQ(run_bundle(), "2.0.0\n");
    expect_no_leftovers();
}

TEST_F(CrashSafety, RecoveryLeavesARunningInstallationAlone)
{
    publish("2.0.0", TarBuilder().release_tree("2.0.0"));
    pid_t pid = start_paused_installation("swap-pending");
    auto names = list_names(parent);
    EXPECT_EQ(recover_interrupted_installation(bundle), RecoveryOutcome::InstallationRunning);
    EXPECT_EQ(list_names(parent), names);
    kill_hard(pid);
    EXPECT_EQ(recover_interrupted_installation(bundle), RecoveryOutcome::RolledBack);
    expect_no_leftovers();
}

TEST_F(CrashSafety, RecoveryOfACleanBundleWritesNothing)
{
    EXPECT_EQ(recover_interrupted_installation(bundle), RecoveryOutcome::NothingToDo);
    EXPECT_EQ(list_names(parent), std::vector<std::string> { "bravik-print-helper" });
    auto missing = recover_interrupted_installation(parent / "no-such-bundle");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, UpdaterErrorKind::Installation);
}

// An installing process killed with SIGKILL at each moment of an installation: the bundle must start every time, and
// the next start's recovery must leave only the bundle.
#include "tests/support/child_process.hpp"
#include "updater_fixture.hpp"

#include <gtest/gtest.h>

#include <signal.h>

using namespace platform::updater;
using namespace updater_test;

namespace {

// Adds to UpdaterFixture the means to run an installation in a separate helper process, hold it at
// a named step and kill it there.
class CrashSafety : public UpdaterFixture {
protected:
    // Starts the helper and waits until it reports `step`; the helper then sleeps until killed.
    test_support::ChildProcess start_paused_installation(const std::string& step)
    {
        // The argv order is the helper's usage order: manifest URL, CA file, public key, bundle
        // directory and the current version 1.0.0. Standard output is piped so that the pause line
        // can be read back here.
        auto child = test_support::ChildProcess::start(
            { .argv = { UPDATER_INSTALL_HELPER, server->url("/update.json"), s_certificates.ca_file.string(),
                  s_key.pubkey_base64, bundle.string(), "1.0.0" },
                .environment = { "UPDATER_TEST_PAUSE_AT=" + step },
                .in = test_support::Stream::inherit(),
                .out = test_support::Stream::pipe() })
                         .value();
        // Waits at most 20 seconds. If no line comes (timeout or early exit), `said` stays empty
        // and the check below fails, but the child is still returned so that the caller can kill
        // it.
        auto line = child.read_line(std::chrono::seconds(20));
        std::string said = line ? *line + "\n" : std::string();
        EXPECT_EQ(said, "paused " + step + "\n");
        return child;
    }

    // Takes the child by value so that the process object ends with this call. Requiring SIGKILL
    // as the cause of death shows the helper was still paused, not finished or failed, when it was
    // killed.
    static void kill_hard(test_support::ChildProcess child)
    {
        auto status = child.kill_and_reap();
        EXPECT_TRUE(status.signal == SIGKILL);
    }
};

}

TEST_F(CrashSafety, KilledAtAnyStepTheBundleStillStarts)
{
    // `version_after` is the version the bundle must print both before and after recovery;
    // `recovery` is the outcome the first recovery call must report.
    struct Case {
        InstallStep step;
        const char* version_after;
        RecoveryOutcome recovery;
    };
    // Up to SwapPending the old tree is still in place, so recovery rolls back to 1.0.0. From
    // Swapped on, the new tree is in place, so recovery finishes the installation at 2.0.0.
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
    // Published once; every case installs the same 2.0.0 release.
    publish("2.0.0", release);
    for (const auto& c : cases) {
        std::string step(install_step_name(c.step));
        // Each case rebuilds the 1.0.0 bundle from nothing, so the state left by the previous case
        // cannot leak into this one.
        fs::remove_all(bundle);
        make_bundle(bundle, "1.0.0");
        // These 20 files are not in the release tree, so they exist only in the old version's
        // tree.
        for (int i = 0; i < 20; ++i)
            write_file(bundle / "Resources/extra" / std::to_string(i), "old");
        auto old_tree = snapshot_tree(bundle);

        kill_hard(start_paused_installation(step));

        // Before any recovery the bundle already starts, as one version or the other, whole.
        EXPECT_EQ(run_bundle(), std::string(c.version_after) + "\n") << step;
        // Only where the old version must survive is the whole tree compared, extra files and
        // modes included. After the swap the tree is the new release and is checked only by
        // running it.
        if (std::string(c.version_after) == "1.0.0") {
            EXPECT_EQ(snapshot_tree(bundle), old_tree) << step;
        }
        // More than two names in the parent means at least two entries besides the bundle, so
        // recovery has real work to do in every case.
        EXPECT_GT(list_names(parent).size(), 2u) << step << ": the killed installation left something to recover";

        auto recovered = recover_interrupted_installation(bundle);
        ASSERT_TRUE(recovered) << step << ": " << updater_error_debug_text(recovered.error());
        EXPECT_EQ(*recovered, c.recovery) << step;
        EXPECT_EQ(run_bundle(), std::string(c.version_after) + "\n") << step;
        expect_no_leftovers();
        // A second recovery must find nothing, so recovery leaves no state that would make it act
        // twice.
        EXPECT_EQ(recover_interrupted_installation(bundle), RecoveryOutcome::NothingToDo) << step;
    }
}

TEST_F(CrashSafety, AnInstallationAfterACrashStartsClean)
{
    publish("2.0.0", TarBuilder().release_tree("2.0.0"));
    // "staged" is the text form of InstallStep::Staged and must match what install_step_name
    // gives, or the helper never pauses.
    kill_hard(start_paused_installation("staged"));
    // No recovery call in between: the installation clears the leftovers itself.
    auto installed = download_and_install_update(make_updater(), offered_release(), bundle, layout());
    ASSERT_TRUE(installed) << updater_error_debug_text(installed.error());
    EXPECT_EQ(run_bundle(), "2.0.0\n");
    expect_no_leftovers();
}

TEST_F(CrashSafety, RecoveryLeavesARunningInstallationAlone)
{
    publish("2.0.0", TarBuilder().release_tree("2.0.0"));
    // The helper stays alive and paused here until the kill below.
    auto installation = start_paused_installation("swap-pending");
    auto names = list_names(parent);
    // While the installing process is alive, recovery must report it and leave the parent
    // directory's listing exactly as it was.
    EXPECT_EQ(recover_interrupted_installation(bundle), RecoveryOutcome::InstallationRunning);
    EXPECT_EQ(list_names(parent), names);
    kill_hard(std::move(installation));
    // The same state left by a process that is now dead is rolled back, since SwapPending comes
    // before the swap.
    EXPECT_EQ(recover_interrupted_installation(bundle), RecoveryOutcome::RolledBack);
    expect_no_leftovers();
}

TEST_F(CrashSafety, RecoveryOfACleanBundleWritesNothing)
{
    EXPECT_EQ(recover_interrupted_installation(bundle), RecoveryOutcome::NothingToDo);
    // A clean bundle's parent holds one entry, the bundle itself, and recovery must not add any
    // marker or temporary entry beside it.
    EXPECT_EQ(list_names(parent), std::vector<std::string> { "bravik-print-helper" });
    // A bundle path that does not exist is an Installation error, not NothingToDo.
    auto missing = recover_interrupted_installation(parent / "no-such-bundle");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, UpdaterErrorKind::Installation);
}

// Rewriting the user override: a writer killed at any moment, a temporary file left behind, and writers at the same
// time. The old override stays whole throughout and at most one temporary file ever lies beside it.
#include "src/helpers/resource_helper.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/files.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <thread>
#include <unistd.h>

using namespace bravik_print_helper::helpers::resource_helper;
namespace fs = std::filesystem;

namespace {

using test_support::list_names;
using test_support::read_file;
using test_support::write_file;

// What write_settings_file writes for these values.
std::string override_text(std::optional<std::string> api, std::optional<std::string> auth = std::nullopt)
{
    AppSettings settings;
    settings.Client = ClientOptions { std::move(api), std::move(auth), std::nullopt };
    return serialize_app_settings(settings);
}

class OverrideWrites : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = fs::path(m_home.path()) / "config";
        fs::create_directories(m_dir);
    }
    [[nodiscard]] fs::path override_path() const { return m_dir / OVERRIDE_SETTINGS_FILE; }
    [[nodiscard]] fs::path temporary_path() const { return fs::path(override_path()) += TEMPORARY_FILE_SUFFIX; }
    [[nodiscard]] std::string override_name() const { return std::string(OVERRIDE_SETTINGS_FILE); }
    [[nodiscard]] std::string temporary_name() const { return override_name() + std::string(TEMPORARY_FILE_SUFFIX); }

    test_support::TempHome m_home;
    fs::path m_dir;
};

}

// A child rewrites the override in a loop and is killed with SIGKILL at a random moment, 200 times over.
TEST_F(OverrideWrites, KillsDuringRewritesLeaveTheOverrideWholeAndOneTemporaryFileAtMost)
{
    const std::string a = "https://api.a.example", b = "https://api.b.example";
    const std::set<std::string> whole { override_text("first"), override_text(a, "x"), override_text(b, "y") };
    ASSERT_TRUE(write_settings_file(override_path(), "first", std::nullopt, std::nullopt));

    std::mt19937 random(20261216);
    int kills_that_left_a_temporary_file = 0;
    for (int kill = 0; kill < 200; ++kill) {
        // The child says when its loop runs, so that the kill lands among the writes and not before them.
        auto child = test_support::ChildProcess::start_forked([&] {
            for (unsigned i = 0;; ++i) {
                (void)write_settings_file(override_path(), i % 2 ? a : b, i % 2 ? "x" : "y", std::nullopt);
                if (i == 0) {
                    std::fputs("running\n", stdout);
                    std::fflush(stdout);
                }
            }
            return 0;
        });
        ASSERT_TRUE(child) << child.error();
        ASSERT_EQ(child->read_line(std::chrono::seconds(30)), "running");
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
        ASSERT_EQ(child->kill_and_reap().signal, SIGKILL);

        SCOPED_TRACE(kill);
        ASSERT_TRUE(whole.contains(read_file(override_path()))) << "the override is not one whole version";
        auto names = list_names(m_dir);
        if (names.size() == 2) {
            ASSERT_EQ(names, (std::vector<std::string> { override_name(), temporary_name() }));
            ++kills_that_left_a_temporary_file;
        } else {
            ASSERT_EQ(names, std::vector<std::string> { override_name() });
        }
    }
    // Otherwise no kill landed inside a write and the test showed nothing.
    EXPECT_GT(kills_that_left_a_temporary_file, 0);

    ASSERT_TRUE(write_settings_file(override_path(), "last", std::nullopt, std::nullopt));
    EXPECT_EQ(read_file(override_path()), override_text("last"));
    EXPECT_EQ(list_names(m_dir), std::vector<std::string> { override_name() });
}

// What a crash leaves under the temporary name: a half-written file is taken over; a link is never written through.
TEST_F(OverrideWrites, WhatACrashLeftUnderTheTemporaryName)
{
    const std::string old_text = override_text("old");
    write_file(override_path(), old_text);

    write_file(temporary_path(), "{\n  \"Client\": {\n    \"DerozOzazeApiUrl\": \"half-wri");
    EXPECT_EQ(merge_settings_file(override_path(), {}).DerozOzazeApiUrl, std::optional<std::string>("old"));
    ASSERT_TRUE(write_settings_file(override_path(), "new", std::nullopt, std::nullopt));
    EXPECT_EQ(read_file(override_path()), override_text("new"));
    EXPECT_EQ(list_names(m_dir), std::vector<std::string> { override_name() });

    auto elsewhere = fs::path(m_home.path()) / "elsewhere";
    write_file(elsewhere, "not the override's");
    fs::create_symlink(elsewhere, temporary_path());
    auto refused = write_settings_file(override_path(), "through the link", std::nullopt, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("failed to create " + override_path().string() + ": ")) << refused.error();
    EXPECT_EQ(read_file(elsewhere), "not the override's");
    EXPECT_EQ(read_file(override_path()), override_text("new"));
}

// A writer that died after giving the temporary file the mode of a read-only override left a file that its owner cannot
// open for writing; the next write makes a new one. Runs as an unprivileged user, since root may write any file.
TEST_F(OverrideWrites, ATemporaryFileLeftReadOnlyIsReplaced)
{
    std::string pattern = "/tmp/bph-override-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    fs::path root = pattern;
    fs::permissions(root, fs::perms(0755));
    auto dir = root / "config";
    fs::create_directories(dir);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }
    auto path = dir / OVERRIDE_SETTINGS_FILE;
    auto temporary = fs::path(path) += TEMPORARY_FILE_SUFFIX;

    auto child = test_support::run_forked([&] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            return 10;
        write_file(path, override_text("old"));
        write_file(temporary, "{\n  \"Client\": {\n    \"Deroz");
        if (::chmod(path.c_str(), 0400) != 0 || ::chmod(temporary.c_str(), 0400) != 0)
            return 11;
        auto written = write_settings_file(path, "new", std::nullopt, std::nullopt);
        if (!written) {
            std::fprintf(stderr, "%s\n", written.error().c_str());
            return 12;
        }
        if (read_file(path) != override_text("new"))
            return 13;
        return list_names(dir) == std::vector<std::string> { std::string(OVERRIDE_SETTINGS_FILE) } ? 0 : 14;
    });
    fs::remove_all(root);
    ASSERT_TRUE(child) << child.error();
    ASSERT_NE(child->exit_status, -1) << "the child ended by a signal";
    EXPECT_EQ(child->exit_status, 0)
        << "10-11: set-up failed; 12: the write failed; 13: wrong content; 14: files left beside it";
}

// Writers on several threads share the one temporary name without spoiling each other's file; a reader meanwhile only
// ever sees a whole version.
TEST_F(OverrideWrites, ConcurrentWritersTakeTurns)
{
    constexpr int writers = 8, writes_each = 25;
    std::set<std::string> whole { override_text("start") };
    for (int w = 0; w < writers; ++w)
        for (int i = 0; i < writes_each; ++i)
            whole.insert(override_text(fmt::format("writer {} write {} ", w, i) + std::string(4096, char('a' + w))));
    ASSERT_TRUE(write_settings_file(override_path(), "start", std::nullopt, std::nullopt));

    std::atomic<int> failures = 0;
    std::atomic<bool> done = false;
    std::atomic<int> torn_reads = 0;
    std::thread reader([&] {
        while (!done)
            if (!whole.contains(read_file(override_path())))
                ++torn_reads;
    });
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < writes_each; ++i)
                if (!write_settings_file(override_path(),
                        fmt::format("writer {} write {} ", w, i) + std::string(4096, char('a' + w)), std::nullopt,
                        std::nullopt))
                    ++failures;
        });
    for (auto& thread : threads)
        thread.join();
    done = true;
    reader.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn_reads, 0);
    EXPECT_TRUE(whole.contains(read_file(override_path())));
    EXPECT_EQ(list_names(m_dir), std::vector<std::string> { override_name() });
}

/*
 * Checks prepare_private_dir, which must turn a path into an empty directory with mode 0700 owned
 * by the effective user, whatever stood there before, without following a link to somewhere else.
 * Each case works in a fresh temporary folder that also holds a sibling "elsewhere" with a file
 * that must survive. Each case prepares the path twice, to show that a second start takes over the
 * same folder. Separate tests cover refusing a folder that belongs to another user and the error
 * wording when a call fails.
 */
#include "platform/shell/gtk/private_dir.hpp"
#include "tests/platform/shell_gtk/driver.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using platform::shell::gtk::prepare_private_dir;

namespace {

// symlink_status reads the permissions of a link itself, not of its target.
fs::perms mode_of(const fs::path& path)
{
    return fs::symlink_status(path).permissions();
}

// lstat keeps a link to a directory from counting as a directory. Masking with 07777 also covers
// the setuid, setgid and sticky bits, so for example 02700 fails the check. Owner and emptiness
// are checked as well.
bool is_private_and_empty(const fs::path& path)
{
    struct stat info { };
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & 07777) == 0700
        && info.st_uid == ::geteuid() && fs::is_empty(path);
}

}

TEST(PrivateDir, EveryStartGetsTheSameEmptyPrivateFolderWhateverWasLeftInItsPlace)
{
    // leave puts something at dir before preparing. elsewhere is passed in for the cases that link
    // to it.
    struct Case {
        const char* what;
        std::function<void(const fs::path& dir, const fs::path& elsewhere)> leave;
    } cases[] = {
        { "nothing", [](const fs::path&, const fs::path&) {} },
        { "a crashed run's folder with images, a subfolder and a loose mode",
            [](const fs::path& dir, const fs::path&) {
                fs::create_directories(dir / "sub");
                std::ofstream(dir / "main_tray-3.png") << "png";
                std::ofstream(dir / "sub/x") << "x";
                // Sets mode 0744, looser than the 0700 that prepare must restore.
                fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
            } },
        { "a link to another folder",
            [](const fs::path& dir, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, dir); } },
        { "a dangling link", [](const fs::path& dir, const fs::path&) { fs::create_symlink("/nonexistent/x", dir); } },
        { "a file", [](const fs::path& dir, const fs::path&) { std::ofstream(dir) << "in the way"; } },
    };
    // Every case gets its own runtime folder, so nothing carries over from one case to the next.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        platform::shell::gtk::testing::TempDir runtime;
        auto dir = runtime.path() / "bravik_print_helper";
        auto elsewhere = runtime.path() / "elsewhere";
        fs::create_directory(elsewhere);
        // If prepare follows a link to elsewhere and empties it, this file disappears.
        std::ofstream(elsewhere / "keep") << "not ours to remove";
        c.leave(dir, elsewhere);

        auto prepared = prepare_private_dir(dir);
        ASSERT_TRUE(prepared) << prepared.error();
        EXPECT_TRUE(is_private_and_empty(dir));
        // The streamed message appears only when the check fails.
        EXPECT_TRUE(fs::exists(elsewhere / "keep")) << "a link was followed";
        // The next start takes the same folder over.
        std::ofstream(dir / "main_tray-1.png") << "png";
        ASSERT_TRUE(prepare_private_dir(dir));
        EXPECT_TRUE(is_private_and_empty(dir));
        // Exactly two entries, dir and elsewhere: prepare must leave no extra names next to the
        // folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(runtime.path()), fs::directory_iterator {}), 2);
    }
}

// Runs only as root, because chown to another uid is otherwise refused.
TEST(PrivateDir, AFolderOfAnotherUserIsRefusedAndLeftAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a folder of another user needs root";
    platform::shell::gtk::testing::TempDir runtime;
    auto dir = runtime.path() / "bravik_print_helper";
    fs::create_directory(dir);
    std::ofstream(dir / "theirs") << "x";
    // Gives the folder to uid and gid 65534, so it no longer belongs to the effective user.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);

    auto prepared = prepare_private_dir(dir);
    ASSERT_FALSE(prepared);
    // The error is the path followed by " belongs to another user", with nothing more.
    EXPECT_EQ(prepared.error(), dir.string() + " belongs to another user");
    EXPECT_TRUE(fs::exists(dir / "theirs"));
    // The folder's mode must not have been changed to 0700, and its file stays, so the refused
    // folder is not touched.
    EXPECT_NE(mode_of(dir), fs::perms::owner_all);
}

TEST(PrivateDir, AnErrorNamesTheCallThatFailed)
{
    // procfs: the name exists, is a link (so it cannot be opened as a folder) and cannot be removed.
    auto prepared = prepare_private_dir("/proc/self/cwd");
    ASSERT_FALSE(prepared);
    // The error names the failing call and the path, then appends the system's text for EPERM.
    EXPECT_EQ(prepared.error(),
        std::string("Cannot remove /proc/self/cwd, which is not a directory: ") + std::strerror(EPERM));
}

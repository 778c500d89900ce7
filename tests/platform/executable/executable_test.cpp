/*
 * Tests finding the running program and placing a file in the lib folder beside its bin folder.
 * BPH_TEST_PROGRAM is the path the build gives for this test binary.
 */
#include "platform/executable/executable.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using platform::executable::lib_file_beside;
using platform::executable::lib_file_beside_running_executable;
using platform::executable::running_executable;

// The result must be absolute and name the same file as BPH_TEST_PROGRAM, even if the two are
// spelled differently.
TEST(RunningExecutable, NamesThisTestProgram)
{
    auto path = running_executable();
    ASSERT_TRUE(path) << path.error();
    EXPECT_TRUE(path->is_absolute()) << path->string();
    EXPECT_EQ(path->filename(), fs::path(BPH_TEST_PROGRAM).filename());
    EXPECT_TRUE(fs::equivalent(*path, BPH_TEST_PROGRAM)) << path->string();
}

// The file goes in "lib" under the parent of the executable's folder. At the top level, "/bin/app"
// gives "/lib".
TEST(LibFileBeside, IsInLibBesideTheProgramsBinFolder)
{
    struct Case {
        fs::path executable;
        const char* file;
        fs::path expected;
    };
    const Case cases[] = {
        { "/opt/bundle/bin/bravik-print-helper", "bph-webview-host", "/opt/bundle/lib/bph-webview-host" },
        { "/opt/my bundle/bin/app", "libbph-archive.so", "/opt/my bundle/lib/libbph-archive.so" },
        { "/bin/app", "x.so", "/lib/x.so" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(lib_file_beside(c.executable, c.file), c.expected) << c.executable;
}

TEST(LibFileBeside, OfTheRunningProgramIsBesideItsBinFolder)
{
    auto path = lib_file_beside_running_executable("libbph-archive.so");
    ASSERT_TRUE(path) << path.error();
    // The build gives every test program a bin/ folder of its own, with lib/ beside it.
    fs::path expected
        = fs::canonical(fs::path(BPH_TEST_PROGRAM).parent_path()).parent_path() / "lib" / "libbph-archive.so";
    EXPECT_EQ(*path, expected);
    EXPECT_TRUE(fs::exists(path->parent_path())) << path->parent_path();
}

}

/*
 * Tests unpacking a gzipped tar release into a staging directory, and loading the module that
 * supplies the unpacking. The Unpacking fixture builds each archive with TarBuilder, writes it
 * beside the staging directory, opens both as descriptors and calls unpack_release_archive. The
 * staging directory sits under "parent" next to a sentinel file, and outside() snapshots
 * everything beyond staging so tests can show nothing changed there. Refusals are told apart by
 * UpdaterErrorKind: UnsafeArchive for escaping or special entries, ReleaseTooLarge and
 * InsufficientSpace for the limits, InvalidArchive for input that is not a gzipped tar, and
 * Installation for a module that cannot be loaded.
 */
#include "platform/updater/archive.hpp"
#include "platform/updater/archive_module.hpp"
#include "platform/updater/limits.hpp"

#include "platform/fd/unique_fd.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

using namespace platform::updater;
using namespace updater_test;

namespace {

class Unpacking : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The staging directory sits two levels down so that escapes by one or two ".." land in watched places.
        staging = dir.path() / "parent" / "staging";
        fs::create_directories(staging);
        write_file(dir.path() / "parent" / "sentinel", "untouched");
    }

    // Each call rewrites release.tar.gz, so one case never sees the archive of another. The
    // staging directory is opened with O_DIRECTORY, and unpacking gets only its descriptor, not a
    // path.
    std::expected<void, UpdaterError> unpack(const TarBuilder& tar, UnpackLimits limits = shipped_limits())
    {
        auto archive = dir.path() / "release.tar.gz";
        tar.write(archive);
        platform::fd::UniqueFd archive_fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
        platform::fd::UniqueFd staging_fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return unpack_release_archive(archive_fd.get(), staging_fd.get(), limits);
    }

    // Copies the two fields from a default-constructed UpdateLimits, so tests that pass no limits
    // run with the default ones.
    static UnpackLimits shipped_limits()
    {
        UpdateLimits shipped;
        return { .max_unpacked_bytes = shipped.max_unpacked_bytes, .min_free_bytes = shipped.min_free_bytes };
    }

    // The bytes of the regular files written into the staging directory.
    std::uint64_t staged_bytes()
    {
        std::uint64_t total = 0;
        // is_regular_file follows symlinks, so the extra is_symlink test keeps a link to a file
        // from counting that file twice. Hard-linked names are each counted.
        for (const auto& entry : fs::recursive_directory_iterator(staging))
            if (entry.is_regular_file() && !entry.is_symlink())
                total += entry.file_size();
        return total;
    }

    // Everything outside the staging directory, to show nothing was written there.
    std::map<std::string, std::string> outside()
    {
        // Keys are paths relative to the temporary directory. Staging and the archive change on
        // every call, so they are left out of the comparison.
        auto all = snapshot_tree(dir.path());
        std::erase_if(all, [](const auto& entry) {
            return entry.first.starts_with("parent/staging") || entry.first == "release.tar.gz";
        });
        return all;
    }

    TempDir dir;
    fs::path staging;
};

mode_t mode_of(const fs::path& path)
{
    // lstat reports a link itself rather than its target, and the 07777 mask keeps the permission,
    // set-id and sticky bits.
    struct stat st { };
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

}

TEST_F(Unpacking, WritesFilesDirectoriesAndLinksInside)
{
    ::umask(022);
    // The archive mixes "./"-prefixed and bare names, and lists files under lib/deep with no
    // directory entries, so missing parents must be created. A dangling link and a link climbing
    // out of bin but staying inside are both accepted.
    auto result = unpack(TarBuilder()
                             .directory("./")
                             .directory("./bin", 0750)
                             .file("./bin/tool", "#!/bin/sh\n", 0755)
                             .file("bin/setuid", "x", 04755)
                             .file("lib/deep/data.bin", std::string(200000, 'd'), 0600)
                             .file("Resources/appsettings.json", "{}", 0664)
                             .symlink("Resources/current.json", "appsettings.json")
                             .symlink("bin/settings", "../Resources/appsettings.json")
                             .symlink("lib/dangling", "missing/file")
                             .hardlink("bin/tool-again", "bin/tool"));
    ASSERT_TRUE(result) << updater_error_debug_text(result.error());
    EXPECT_EQ(read_file(staging / "bin/tool"), "#!/bin/sh\n");
    EXPECT_EQ(mode_of(staging / "bin/tool"), 0755u);
    // 04755 arrives as 0755.
    EXPECT_EQ(mode_of(staging / "bin/setuid"), 0755u) << "set-id bits are dropped";
    EXPECT_EQ(mode_of(staging / "bin"), 0750u);
    EXPECT_EQ(mode_of(staging / "lib/deep/data.bin"), 0600u);
    EXPECT_EQ(mode_of(staging / "Resources/appsettings.json"), 0664u) << "the archive's modes win over the umask";
    EXPECT_EQ(read_file(staging / "lib/deep/data.bin"), std::string(200000, 'd'));
    EXPECT_EQ(fs::read_symlink(staging / "bin/settings"), "../Resources/appsettings.json");
    // Reading current.json follows the link to appsettings.json.
    EXPECT_EQ(read_file(staging / "Resources/current.json"), "{}");
    // equivalent is true only when both names refer to the same file, so the hard link was made
    // and not copied.
    EXPECT_TRUE(fs::equivalent(staging / "bin/tool", staging / "bin/tool-again"));
}

TEST_F(Unpacking, RefusesEntriesThatReachOutside)
{
    struct Case {
        const char* name;
        TarBuilder tar;
    };
    // "link escaping through a later link": x -> d/.. names nothing while d is missing, but once d
    // -> "." is added, x resolves to staging/./.., the parent. "file written through a link" is
    // refused even though d points inside.
    const Case cases[] = {
        { "parent path", TarBuilder().file("../sentinel", "overwritten") },
        { "parent path inside", TarBuilder().directory("bin").file("bin/../../sentinel", "overwritten") },
        { "absolute path", TarBuilder().file((dir.path() / "parent/sentinel").string(), "overwritten") },
        { "absolute link", TarBuilder().symlink("etc", "/etc") },
        { "link to the parent", TarBuilder().symlink("up", "..") },
        { "link out from a subdirectory", TarBuilder().symlink("a/b/up", "../../../sentinel") },
        { "link escaping through a later link", TarBuilder().symlink("x", "d/..").symlink("d", ".") },
        { "link escaping through a link loop", TarBuilder().symlink("p", "q/x").symlink("q", "p/..") },
        { "file written through a link", TarBuilder().directory("real").symlink("d", "real").file("d/f", "x") },
        { "hard link to a parent path", TarBuilder().hardlink("h", "../sentinel") },
        { "hard link to an absolute path", TarBuilder().hardlink("h", (dir.path() / "parent/sentinel").string()) },
        { "hard link to a link", TarBuilder().symlink("a/l", "../b").hardlink("l2", "a/l") },
        { "character device", TarBuilder().character_device("dev/null") },
        { "fifo", TarBuilder().fifo("pipe") },
        { "two entries with one name", TarBuilder().file("f", "1").file("f", "2") },
        { "link over a file", TarBuilder().file("f", "1").symlink("f", "x") },
    };
    // The outside snapshot is taken once, so each case must leave everything beyond staging
    // exactly as it was before any case ran.
    auto before = outside();
    for (const auto& c : cases) {
        // Recreating staging keeps entries from one case from affecting the next.
        fs::remove_all(staging);
        fs::create_directories(staging);
        auto result = unpack(c.tar);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind, UpdaterErrorKind::UnsafeArchive)
            << c.name << ": " << updater_error_debug_text(result.error());
        EXPECT_EQ(outside(), before) << c.name;
    }
}

// A small archive may stand for a large tree: the unpacking counts what it is about to write and stops before the
// entry that would pass the cap or eat into the free-space margin.
TEST_F(Unpacking, StopsBeforeTheSizeCapOrTheFreeSpaceMargin)
{
    constexpr std::uint64_t cap = 1 << 20;
    const std::string quarter(cap / 4, '\0');
    struct Case {
        const char* name;
        TarBuilder tar;
        UnpackLimits limits;
        std::optional<UpdaterErrorKind> refusal;
        std::uint64_t bytes_after; // written into the staging directory
    };
    // Cap 1 MiB, quarter 262144 bytes. The first case sums to exactly the cap and is accepted, so
    // the cap is inclusive. In the third, four quarters fill the cap and the one-byte "e" would
    // make it 1048577, so "e" is refused and the four files already written stay, giving
    // bytes_after = cap.
    const Case cases[] = {
        { "files up to the cap", TarBuilder().file("a", quarter).file("b", quarter).file("c", quarter + quarter),
            { .max_unpacked_bytes = cap }, std::nullopt, cap },
        { "one file past the cap", TarBuilder().file("big", std::string(3 * cap, '\0')), { .max_unpacked_bytes = cap },
            UpdaterErrorKind::ReleaseTooLarge, 0 },
        { "files adding up past the cap",
            TarBuilder().file("a", quarter).file("b", quarter).file("c", quarter).file("d", quarter).file("e", "x"),
            { .max_unpacked_bytes = cap }, UpdaterErrorKind::ReleaseTooLarge, cap },
        { "less free space than the margin", TarBuilder().release_tree("2.0.0"),
            { .max_unpacked_bytes = cap, .min_free_bytes = std::uint64_t { 1 } << 62 },
            UpdaterErrorKind::InsufficientSpace, 0 },
    };
    for (const auto& c : cases) {
        fs::remove_all(staging);
        fs::create_directories(staging);
        auto result = unpack(c.tar, c.limits);
        if (c.refusal) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().kind, *c.refusal) << c.name << ": " << updater_error_debug_text(result.error());
        } else {
            EXPECT_TRUE(result) << c.name << ": " << updater_error_debug_text(result.error());
        }
        // Checked after refusals too: "one file past the cap" leaving 0 bytes shows the oversized
        // file was not partly written.
        EXPECT_EQ(staged_bytes(), c.bytes_after) << c.name;
    }
}

TEST_F(Unpacking, RefusesWhatIsNotAGzippedTar)
{
    auto archive = dir.path() / "release.tar.gz";
    // The second content is a real archive cut in half, so a cut-off gzip stream must also be
    // refused as InvalidArchive.
    TarBuilder().release_tree("2.0.0").write(archive);
    auto whole = read_file(archive);
    for (const auto& content : { std::string("plain text, not an archive"), whole.substr(0, whole.size() / 2) }) {
        fs::remove_all(staging);
        fs::create_directories(staging);
        write_file(archive, content);
        platform::fd::UniqueFd archive_fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
        platform::fd::UniqueFd staging_fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        auto result = unpack_release_archive(archive_fd.get(), staging_fd.get(), shipped_limits());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, UpdaterErrorKind::InvalidArchive) << updater_error_debug_text(result.error());
    }
}

// The unpacking code lives in a module loaded on first use; what cannot be loaded is an installation error that names
// the file, never a crash.
TEST(ArchiveModuleLoading, AModuleThatCannotBeUsedIsAnErrorNamingTheFile)
{
    TempDir dir;
    auto not_a_library = dir.path() / "libbph-archive.so";
    // A file with the module's name but filled with 'x' bytes, so loading fails on its contents
    // rather than on a missing file.
    write_file(not_a_library, std::string(4096, 'x'));
    struct Case {
        fs::path path;
        std::string why;
    };
    for (const auto& c : {
             Case { dir.path() / "no-such-module.so", "No such file or directory" },
             Case { not_a_library, "invalid ELF header" },
             // A real shared object, but not this build's module.
             Case { "/lib/x86_64-linux-gnu/libz.so.1", "it has no bph_unpack_release_archive_v2" },
         }) {
        // Load failures are reported through the result of entry(), not when the ArchiveModule is
        // constructed.
        ArchiveModule module(c.path);
        auto entry = module.entry();
        ASSERT_FALSE(entry) << c.path;
        EXPECT_EQ(entry.error().kind, UpdaterErrorKind::Installation);
        // The details must carry both the fixed message with the full path and the underlying
        // cause.
        EXPECT_NE(entry.error().details.find("cannot load the archive module " + c.path.string()), std::string::npos)
            << entry.error().details;
        EXPECT_NE(entry.error().details.find(c.why), std::string::npos) << entry.error().details;
    }
}

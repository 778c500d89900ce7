/*
 * Tests resolve_runtime_dir, which takes an optional XDG_RUNTIME_DIR value and a parent folder.
 * The value is used only when it names an absolute directory of our own, not a link, with mode
 * 0700. Otherwise it falls back to "runtime-<euid>" under the parent, creating that folder or
 * tightening it to 0700, and returns an error if the fallback is a link or belongs to another
 * user. Each test works under a fresh mkdtemp folder passed as the parent.
 */
#include "platform/runtime_dir/runtime_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

using namespace platform::runtime_dir;
namespace fs = std::filesystem;

namespace {

class RuntimeDir : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/si-rundir-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_parent = pattern;
        // Mirrors the name the function must use: with euid 1000, "<parent>/runtime-1000".
        m_fallback = m_parent / fmt_fallback();
    }
    void TearDown() override { fs::remove_all(m_parent); }

    static std::string fmt_fallback() { return "runtime-" + std::to_string(::geteuid()); }

    static unsigned mode_of(const fs::path& path)
    {
        // lstat reports a link itself rather than its target; the 07777 mask keeps permission and
        // special bits, so 01777 compares as 01777.
        struct stat st { };
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        return st.st_mode & 07777;
    }

    fs::path m_parent;
    fs::path m_fallback;
};

}

TEST_F(RuntimeDir, UsesXdgRuntimeDirWhenItNamesAnAbsoluteDirectory)
{
    auto xdg = m_parent / "xdg";
    fs::create_directory(xdg);
    // replace sets exactly 0700, whatever the umask left.
    fs::permissions(xdg, fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_EQ(resolve_runtime_dir(xdg.string(), m_parent.string()), xdg.string());
    // A usable XDG value must not create a fallback as a side effect.
    EXPECT_FALSE(fs::exists(m_fallback));
}

TEST_F(RuntimeDir, FallsBackToAPrivateDirectoryOfOurOwn)
{
    std::optional<std::string_view> unusable[] = { std::nullopt, "", "relative/dir", "/nonexistent/run" };
    for (auto const& xdg : unusable) {
        // Removed each round so every case creates the folder afresh and the mode check sees the
        // new one.
        fs::remove_all(m_fallback);
        EXPECT_EQ(resolve_runtime_dir(xdg, m_parent.string()), m_fallback.string()) << xdg.value_or("(unset)");
        EXPECT_EQ(mode_of(m_fallback), 0700u);
    }
}

TEST_F(RuntimeDir, AnExistingFallbackOfOursIsMadePrivate)
{
    fs::create_directory(m_fallback);
    ::chmod(m_fallback.c_str(), 0777);
    EXPECT_EQ(resolve_runtime_dir(std::nullopt, m_parent.string()), m_fallback.string());
    EXPECT_EQ(mode_of(m_fallback), 0700u);
}

TEST_F(RuntimeDir, AFallbackThatIsNotOurOwnDirectoryIsRefused)
{
    fs::create_directory(m_parent / "elsewhere");
    // The link leads to a directory we own, yet the fallback is refused, so the link itself is
    // what gets judged.
    fs::create_directory_symlink(m_parent / "elsewhere", m_fallback);
    auto through_link = resolve_runtime_dir(std::nullopt, m_parent.string());
    ASSERT_FALSE(through_link);
    EXPECT_NE(through_link.error().find("is not a directory"), std::string::npos) << through_link.error();

    if (::geteuid() != 0)
        return; // handing a directory to another user needs root
    fs::remove(m_fallback);
    fs::create_directory(m_fallback);
    // The user and group ids are set to another user's.
    ASSERT_EQ(::chown(m_fallback.c_str(), 65534, 65534), 0);
    auto foreign = resolve_runtime_dir(std::nullopt, m_parent.string());
    ASSERT_FALSE(foreign);
    // The error names the owning user id.
    EXPECT_NE(foreign.error().find("belongs to user 65534"), std::string::npos) << foreign.error();
}

TEST_F(RuntimeDir, XdgRuntimeDirIsUsedOnlyWhenItIsAPrivateDirectoryOfOurOwn)
{
    // `used` says whether the XDG folder or the fallback wins; `needs_root` marks cases that
    // change ownership.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool used;
        bool needs_root;
    } cases[] = {
        { "our directory, mode 0700",
            [](const fs::path& p) {
                fs::create_directory(p);
                ::chmod(p.c_str(), 0700);
            },
            true, false },
        { "a regular file",
            [](const fs::path& p) {
                std::ofstream(p) << "x";
                ::chmod(p.c_str(), 0700);
            },
            false, false },
        { "group may enter",
            [](const fs::path& p) {
                // A single group execute bit (0710) is enough to refuse the directory.
                fs::create_directory(p);
                ::chmod(p.c_str(), 0710);
            },
            false, false },
        { "others may read",
            [](const fs::path& p) {
                fs::create_directory(p);
                ::chmod(p.c_str(), 0704);
            },
            false, false },
        { "open to all",
            [](const fs::path& p) {
                fs::create_directory(p);
                ::chmod(p.c_str(), 01777);
            },
            false, false },
        { "a link to our private directory",
            [](const fs::path& p) {
                auto target = p.parent_path() / (p.filename().string() + "-target");
                fs::create_directory(target);
                ::chmod(target.c_str(), 0700);
                // Refused even though the target is private and ours.
                fs::create_directory_symlink(target, p);
            },
            false, false },
        { "another user's private directory",
            [](const fs::path& p) {
                fs::create_directory(p);
                ::chmod(p.c_str(), 0700);
                ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
            },
            false, true },
    };
    int index = 0;
    for (auto const& c : cases) {
        if (c.needs_root && ::geteuid() != 0)
            continue; // handing a directory to another user needs root
        auto xdg = m_parent / ("xdg-" + std::to_string(index++));
        c.make(xdg);
        // Removed so the existence check after each case shows whether this case made the
        // fallback.
        fs::remove_all(m_fallback);
        auto resolved = resolve_runtime_dir(xdg.string(), m_parent.string());
        // An unusable XDG value is not an error: resolution still succeeds through the fallback.
        ASSERT_TRUE(resolved) << c.name << ": " << resolved.error();
        EXPECT_EQ(*resolved, c.used ? xdg.string() : m_fallback.string()) << c.name;
        EXPECT_EQ(fs::exists(m_fallback), !c.used) << c.name;
    }
}

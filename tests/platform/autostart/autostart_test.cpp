/*
 * Exercises launch-at-login on Linux, which works through a desktop entry file in the XDG
 * autostart folder. Each test gets a fresh directory under /tmp, with XDG_CONFIG_HOME pointed
 * inside it, so enabling, disabling and querying touch only that tree. TearDown restores the
 * variable before deleting the tree. The tests check the exact file written and which entries
 * count as enabled. They also check round trips of awkward paths, how the entry's location is
 * chosen, and the errors reported for a file in the way, an unwritable folder and an unknown
 * executable.
 */
#include "platform/autostart/autostart.hpp"
#include "tests/support/child_process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

using namespace platform::autostart;
namespace fs = std::filesystem;

namespace {

constexpr auto IDENTIFIER = "org.example.printhelper";
constexpr auto EXECUTABLE = "/opt/Example Helper/bin/helper";

// Reads the whole file as bytes. A missing or unreadable file gives an empty string.
std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Parent directories are created first, so a test can plant an entry where none exists yet.
void write_text(const fs::path& path, std::string_view text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    // The old value is saved, if there is one, before changing it. A nullopt value unsets the
    // variable instead of setting it.
    ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name)
    {
        if (char const* old = std::getenv(name))
            m_old = old;
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    // Puts the saved value back, or unsets the variable if it was not set before.
    ~ScopedEnv() { m_old ? ::setenv(m_name, m_old->c_str(), 1) : ::unsetenv(m_name); }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

class Autostart : public testing::Test {
protected:
    // mkdtemp rewrites the XXXXXX in place, so afterwards pattern holds the name of the directory
    // it created. The configuration variable is set only once m_root is known.
    void SetUp() override
    {
        char pattern[] = "/tmp/autostart-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        m_config.emplace("XDG_CONFIG_HOME", (m_root / "config").string());
    }
    void TearDown() override
    {
        // The environment is restored first. The root then gets full owner permissions back, in
        // case a test narrowed them, before the tree is removed.
        m_config.reset();
        fs::permissions(m_root, fs::perms::owner_all);
        fs::remove_all(m_root);
    }

    // Where each test expects the entry: the identifier plus ".desktop" in config/autostart.
    fs::path entry() const { return m_root / "config" / "autostart" / (std::string(IDENTIFIER) + ".desktop"); }

    // Built before SetUp runs. The fixed executable path contains a space, so its Exec value must
    // be quoted.
    LaunchAtLogin m_service { "Example Print Helper", IDENTIFIER, std::string(EXECUTABLE) };
    fs::path m_root;
    std::optional<ScopedEnv> m_config;
};

}

// The config tree does not exist beforehand, so enabling must create it. The folder must end up
// holding only the entry, with no temporary files left.
TEST_F(Autostart, EnableWritesExactlyThisEntryCreatingMissingDirectories)
{
    ASSERT_FALSE(fs::exists(m_root / "config"));
    auto enabled = enable_launch_at_login(m_service);
    ASSERT_TRUE(enabled) << launch_at_login_error_text(enabled.error());
    EXPECT_EQ(read_text(entry()),
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Example Print Helper\n"
        "Exec=\"/opt/Example Helper/bin/helper\"\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(is_launch_at_login_enabled(m_service), true);
    // Nothing but the entry itself is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), fs::directory_iterator()), 1);
}

// Enabled means all of the following hold. There is a [Desktop Entry] group with Type=Application.
// Its Exec program is ours, with arguments allowed. It has neither Hidden=true nor
// X-GNOME-Autostart-enabled=false, and keys in other groups do not count. A file that is not a
// desktop entry counts as not enabled, not as an error.
TEST_F(Autostart, EnabledMeansAValidEntryForUsThatIsNotSwitchedOff)
{
    auto const ours = std::string("Exec=\"") + EXECUTABLE + "\"\n";
    struct Case {
        const char* name;
        std::optional<std::string> file;
        bool enabled;
    } cases[] = {
        { "no entry", std::nullopt, false },
        { "our entry", "[Desktop Entry]\nType=Application\n" + ours, true },
        { "our entry with arguments",
            "[Desktop Entry]\nType=Application\nExec=\"" + std::string(EXECUTABLE) + "\" --hidden\n", true },
        { "Hidden=true", "[Desktop Entry]\nType=Application\n" + ours + "Hidden=true\n", false },
        { "Hidden=false", "[Desktop Entry]\nType=Application\n" + ours + "Hidden=false\n", true },
        { "GNOME switch off", "[Desktop Entry]\nType=Application\n" + ours + "X-GNOME-Autostart-enabled=false\n",
            false },
        { "GNOME switch on", "[Desktop Entry]\nType=Application\n" + ours + "X-GNOME-Autostart-enabled=true\n", true },
        { "Hidden in another group", "[Desktop Entry]\nType=Application\n" + ours + "[Desktop Action x]\nHidden=true\n",
            true },
        { "another program", "[Desktop Entry]\nType=Application\nExec=/usr/bin/other\n", false },
        { "not an application", "[Desktop Entry]\nType=Link\n" + ours, false },
        { "no Type", "[Desktop Entry]\n" + ours, false },
        { "no Exec", "[Desktop Entry]\nType=Application\n", false },
        { "no Desktop Entry group", "[Something]\nType=Application\n" + ours, false },
        { "not a desktop file",
            "\x7f"
            "ELF\x02\x01\x01",
            false },
    };
    for (auto const& c : cases) {
        // Each case starts from no entry. An entry left by the previous case must not leak into
        // the next.
        fs::remove(entry());
        if (c.file)
            write_text(entry(), *c.file);
        auto enabled = is_launch_at_login_enabled(m_service);
        // First the query itself must succeed, then its boolean is compared.
        ASSERT_TRUE(enabled) << c.name;
        EXPECT_EQ(*enabled, c.enabled) << c.name;
    }
}

// Enabling replaces a foreign entry that is switched off, and enabling twice is fine. Disabling
// removes the file, and disabling again still succeeds.
TEST_F(Autostart, EnableAndDisableSwitchTheState)
{
    write_text(entry(), "[Desktop Entry]\nType=Application\nExec=/usr/bin/other\nHidden=true\n");
    ASSERT_TRUE(enable_launch_at_login(m_service));
    EXPECT_EQ(is_launch_at_login_enabled(m_service), true) << "enabling replaces a switched-off or foreign entry";
    ASSERT_TRUE(enable_launch_at_login(m_service));
    EXPECT_EQ(is_launch_at_login_enabled(m_service), true);

    ASSERT_TRUE(disable_launch_at_login(m_service));
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(is_launch_at_login_enabled(m_service), false);
    EXPECT_TRUE(disable_launch_at_login(m_service)) << "disabling what is off already succeeds";
}

// The identifier stays the same, so each iteration overwrites the same entry. That makes the check
// against m_service meaningful: an entry for another path must not be taken for ours.
TEST_F(Autostart, EveryQuotedPathIsRecognisedAsOursAgain)
{
    for (std::string path :
        { "/opt/plain/app", "/opt/50% \"off\"/app", "/opt/back\\slash $dollar `tick`/app", "/opt/Ünïcødé 打印/app" }) {
        LaunchAtLogin service("Example", IDENTIFIER, path);
        ASSERT_TRUE(enable_launch_at_login(service)) << path;
        EXPECT_EQ(is_launch_at_login_enabled(service), true) << path << "\n" << read_text(entry());
        EXPECT_EQ(is_launch_at_login_enabled(m_service), false) << "an entry for " << path << " is not ours";
    }
}

// HOME points into the temporary root. An unset, empty or relative XDG_CONFIG_HOME is ignored in
// favour of $HOME/.config.
TEST_F(Autostart, TheEntryLivesUnderXdgConfigHomeOrElseHomeConfig)
{
    ScopedEnv home("HOME", (m_root / "home").string());
    EXPECT_EQ(autostart_entry_path(m_service), entry().string());
    for (std::optional<std::string> unusable : { std::optional<std::string>(), std::optional<std::string>(""),
             std::optional<std::string>("relative/config") }) {
        ScopedEnv xdg("XDG_CONFIG_HOME", unusable);
        EXPECT_EQ(autostart_entry_path(m_service),
            (m_root / "home/.config/autostart" / (std::string(IDENTIFIER) + ".desktop")).string());
    }
}

// A regular file stands where the autostart folder should be. Enabling fails with that error,
// while querying still answers not enabled and disabling still succeeds.
TEST_F(Autostart, AFileInThePlaceOfTheDirectoryGivesAClearError)
{
    write_text(m_root / "config" / "autostart", "not a directory");
    auto enabled = enable_launch_at_login(m_service);
    ASSERT_FALSE(enabled);
    EXPECT_EQ(launch_at_login_error_text(enabled.error()),
        "cannot create the directory " + (m_root / "config" / "autostart").string()
            + ": a file of that name is in the way");
    EXPECT_EQ(is_launch_at_login_enabled(m_service), false);
    EXPECT_TRUE(disable_launch_at_login(m_service));
}

TEST_F(Autostart, AnUnwritableDirectoryGivesAClearErrorAndLeavesNothingBehind)
{
    // The autostart folder is created and made read-only (0555).
    auto dir = entry().parent_path();
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0555);
    // Root writes anywhere: run the attempt as an ordinary user in a child process.
    bool as_root = ::geteuid() == 0;
    // The parents are opened to 0755 so that the unprivileged ids the child switches to can still
    // reach the folder.
    if (as_root) {
        ::chmod(m_root.c_str(), 0755);
        ::chmod((m_root / "config").c_str(), 0755);
    }
    // If switching ids fails, the child exits with 10, which the status check below turns into a
    // failure.
    auto child = test_support::run_forked([&] {
        if (as_root && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            return 10;
        auto enabled = enable_launch_at_login(m_service);
        // The child prints the outcome, and the parent compares the captured output.
        std::fputs(enabled ? "(no error)" : launch_at_login_error_text(enabled.error()).c_str(), stdout);
        return 0;
    });
    ASSERT_TRUE(child) << child.error();
    ASSERT_EQ(child->exit_status, 0) << "child status " << child->exit_status;
    auto const& text = child->standard_output;

    // The error names the folder and the system's reason. The folder must still be empty
    // afterwards.
    EXPECT_EQ(text, "cannot write the autostart entry in " + dir.string() + ": Permission denied");
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 0);
    ::chmod(dir.c_str(), 0755);
}

// The executable is given as an error. Enabling reports that same text, querying returns an error
// rather than a boolean, and no file is written.
TEST_F(Autostart, AnUnknownExecutableIsReportedByEveryOperationThatNeedsIt)
{
    LaunchAtLogin service(
        "Example", IDENTIFIER, std::unexpected(std::string("cannot find the application's executable: gone")));
    auto enabled = enable_launch_at_login(service);
    ASSERT_FALSE(enabled);
    EXPECT_EQ(launch_at_login_error_text(enabled.error()), "cannot find the application's executable: gone");
    EXPECT_FALSE(is_launch_at_login_enabled(service));
    EXPECT_FALSE(fs::exists(entry()));
}

// The executable is resolved from the running process and must match /proc/self/exe. The search
// expects the Exec path unquoted, which holds only when the path has no character that needs
// quoting.
TEST_F(Autostart, TheRegisteredServiceRunsThisVeryExecutable)
{
    auto service = register_launch_at_login_service("Example", IDENTIFIER);
    ASSERT_TRUE(service.executable()) << service.executable().error();
    EXPECT_EQ(fs::path(*service.executable()), fs::canonical("/proc/self/exe"));
    ASSERT_TRUE(enable_launch_at_login(service));
    EXPECT_NE(read_text(entry()).find("\nExec=" + *service.executable() + "\n"), std::string::npos);
    EXPECT_EQ(is_launch_at_login_enabled(service), true);
}

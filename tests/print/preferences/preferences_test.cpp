// Per-application preferences in a private XDG_CONFIG_HOME made for each test.
#include "platform/preferences/preferences.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

using namespace platform::preferences;
namespace fs = std::filesystem;

namespace {

// Each test gets its own directory from mkdtemp with XDG_CONFIG_HOME pointing at it, so
// preferences files from one test never reach another; TearDown removes the whole tree.
class Preferences : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable array,
        // not a string literal.
        char pattern[] = "/tmp/bph-prefs.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // m_home takes the directory name mkdtemp wrote into pattern; the setenv below overwrites
        // any earlier value, since every test has a new directory.
        m_home = pattern;
        ::setenv("XDG_CONFIG_HOME", m_home.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(m_home); }

    // The helpers build the variant with in_place_type so its kind is explicit: std::string is
    // text and Data is bytes, even when either is empty.
    static PreferenceValue text(std::string value)
    {
        return PreferenceValue(std::in_place_type<std::string>, std::move(value));
    }
    static PreferenceValue data(Data value) { return PreferenceValue(std::in_place_type<Data>, std::move(value)); }
    // set() asserts success and prints the error if there is one; a fatal assertion here leaves
    // only this helper, and the test body then continues.
    static void set(std::string_view key, std::optional<PreferenceValue> value,
        ApplicationID app = kCFPreferencesCurrentApplication)
    {
        auto stored = CFPreferencesSetAppValue(key, value, app);
        ASSERT_TRUE(stored) << stored.error();
    }

    fs::path m_home;
};

}

// The file lies at XDG_CONFIG_HOME/<application>/preferences.json; for the current application the
// directory is print_preferences_test. The file is checked to exist after the first write.
TEST_F(Preferences, LiveInTheCurrentApplicationsFileUnderXdgConfigHome)
{
    auto file = preferences_file(kCFPreferencesCurrentApplication);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(*file, m_home / "print_preferences_test" / "preferences.json");
    set("k", text("v"));
    EXPECT_TRUE(fs::exists(*file));
}

// Stored values must keep their kind, so empty text and empty Data stay different. The bytes
// include 0, 0xFF and 0x80, and the text includes quotes, a backslash and a tab, all of which need
// escaping in the file.
TEST_F(Preferences, TextAndDataComeBackAsStoredWithTheirKind)
{
    const Data bytes = { 0, 1, 2, 0xFF, 0xFE, '\n', 0, 'x', 0x80 };
    const std::string unicode = "Caf\xC3\xA9 \"quoted\" \\ \t";
    set("text", text(unicode));
    set("data", data(bytes));
    set("empty-data", data({}));
    set("empty-text", text(""));
    EXPECT_EQ(CFPreferencesCopyAppValue("text", kCFPreferencesCurrentApplication), text(unicode));
    EXPECT_EQ(CFPreferencesCopyAppValue("data", kCFPreferencesCurrentApplication), data(bytes));
    EXPECT_EQ(CFPreferencesCopyAppValue("empty-data", kCFPreferencesCurrentApplication), data({}));
    EXPECT_EQ(CFPreferencesCopyAppValue("empty-text", kCFPreferencesCurrentApplication), text(""));
    // Every length modulo 3 survives the encoding.
    for (size_t n = 0; n < 8; ++n) {
        // n from 0 to 7 covers each remainder mod 3 at least twice; the key "n" is overwritten on
        // every pass.
        Data sample(n, 0xA5);
        set("n", data(sample));
        EXPECT_EQ(CFPreferencesCopyAppValue("n", kCFPreferencesCurrentApplication), data(sample)) << n;
    }
}

// Setting nullopt deletes only that key. Deleting a key that never existed must still succeed,
// since set asserts it, and the key still reads as no value.
TEST_F(Preferences, NoValueRemovesTheKeyAndLeavesTheOthers)
{
    set("a", text("1"));
    set("b", text("2"));
    set("a", std::nullopt);
    EXPECT_EQ(CFPreferencesCopyAppValue("a", kCFPreferencesCurrentApplication), std::nullopt);
    EXPECT_EQ(CFPreferencesCopyAppValue("b", kCFPreferencesCurrentApplication), text("2"));
    set("never-there", std::nullopt);
    EXPECT_EQ(CFPreferencesCopyAppValue("never-there", kCFPreferencesCurrentApplication), std::nullopt);
}

// The same key under two application IDs: values are kept per application, so neither write
// replaces the other.
TEST_F(Preferences, ApplicationsDoNotShareValues)
{
    set("k", text("mine"));
    set("k", text("theirs"), ApplicationID { "other-app" });
    EXPECT_EQ(CFPreferencesCopyAppValue("k", kCFPreferencesCurrentApplication), text("mine"));
    EXPECT_EQ(CFPreferencesCopyAppValue("k", ApplicationID { "other-app" }), text("theirs"));
}

// IDs that are "." or ".." or contain a slash are refused for both reading and writing; the final
// check shows "../escape" created nothing outside the config directory.
TEST_F(Preferences, ApplicationNameMustBeOneFileName)
{
    for (const char* bad : { "..", ".", "a/b", "../escape" }) {
        EXPECT_FALSE(CFPreferencesSetAppValue("k", text("v"), ApplicationID { bad })) << bad;
        EXPECT_EQ(CFPreferencesCopyAppValue("k", ApplicationID { bad }), std::nullopt) << bad;
    }
    EXPECT_FALSE(fs::exists(m_home / "escape"));
}

// Written by hand. A value must be an object with exactly one of text or data, and data must be
// base64 with padding only at the end. Anything else, or a missing key, reads as no value rather
// than failing; "YWI=" gives the bytes a and b.
TEST_F(Preferences, MalformedEntriesReadAsNoValue)
{
    const fs::path file = *preferences_file(kCFPreferencesCurrentApplication);
    fs::create_directories(file.parent_path());
    std::ofstream(file) << R"({"number": 5, "both": {"text": "a", "data": "YQ=="}, "badbase64": {"data": "!!!"},)"
                           R"( "padding": {"data": "Y=Q="}, "good": {"data": "YWI="}})";
    for (const char* key : { "number", "both", "badbase64", "padding", "missing" })
        EXPECT_EQ(CFPreferencesCopyAppValue(key, kCFPreferencesCurrentApplication), std::nullopt) << key;
    EXPECT_EQ(CFPreferencesCopyAppValue("good", kCFPreferencesCurrentApplication), data({ 'a', 'b' }));
}

// A file that is not JSON reads as empty. The next write starts a new file and moves the old
// content to preferences.json.damaged unchanged, which is compared here byte for byte.
TEST_F(Preferences, DamagedFileIsKeptAsideNotOverwritten)
{
    const fs::path file = *preferences_file(kCFPreferencesCurrentApplication);
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "{ this is not json";
    EXPECT_EQ(CFPreferencesCopyAppValue("k", kCFPreferencesCurrentApplication), std::nullopt);
    set("k", text("v"));
    EXPECT_EQ(CFPreferencesCopyAppValue("k", kCFPreferencesCurrentApplication), text("v"));
    std::ifstream aside(file.string() + ".damaged");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), "{ this is not json");
}

// A key with a byte that is not valid UTF-8 makes the write fail, and the value written earlier is
// still there.
TEST_F(Preferences, KeyThatIsNotUtf8IsRefusedAndNothingChanges)
{
    set("kept", text("yes"));
    EXPECT_FALSE(CFPreferencesSetAppValue("bad\xFF", text("v"), kCFPreferencesCurrentApplication));
    EXPECT_EQ(CFPreferencesCopyAppValue("kept", kCFPreferencesCurrentApplication), text("yes"));
}

// Four threads each write 8 different keys to the same file. All 32 must be readable afterwards,
// so no writer may lose keys written by another between its read and its write.
TEST_F(Preferences, ConcurrentWritersLoseNothing)
{
    constexpr int writers = 4;
    constexpr int each = 8;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([w] {
            for (int i = 0; i < each; ++i)
                (void)CFPreferencesSetAppValue("w" + std::to_string(w) + "-" + std::to_string(i),
                    PreferenceValue(std::in_place_type<std::string>, std::to_string(i)),
                    kCFPreferencesCurrentApplication);
        });
    for (auto& t : threads)
        t.join();
    for (int w = 0; w < writers; ++w)
        for (int i = 0; i < each; ++i)
            EXPECT_EQ(CFPreferencesCopyAppValue(
                          "w" + std::to_string(w) + "-" + std::to_string(i), kCFPreferencesCurrentApplication),
                text(std::to_string(i)));
    // No temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(preferences_file(kCFPreferencesCurrentApplication)->parent_path()))
        EXPECT_TRUE(entry.path().filename() == "preferences.json" || entry.path().filename() == "preferences.json.lock")
            << entry.path();
}

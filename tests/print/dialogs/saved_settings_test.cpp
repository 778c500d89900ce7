// Saving and loading print preferences, in a private XDG_CONFIG_HOME, with printers from the fake print server.
#include "VelmarMacCorePrintLib/VelmarMacCorePrintApiHelper.hpp"

#include "platform/preferences/preferences.hpp"
#include "platform/printcore/fake/fake_printcore.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace VelmarMacCorePrintLib;
namespace pc = platform::printcore;
namespace fake = platform::printcore::fake;
namespace prefs = platform::preferences;
namespace fs = std::filesystem;

namespace {

// The fixture points XDG_CONFIG_HOME at a fresh directory, so preferences are written there. It
// builds a session whose current printer is set directly, settings with 3 copies and pages 2 to 5,
// and a landscape Letter format with margins.
class SavedSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/bph-saved.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_home = pattern;
        ::setenv("XDG_CONFIG_HOME", m_home.c_str(), 1);
        fake::local_fake_server().reset();

        m_printer = fake::make_printer("Office", "Office printer");
        ASSERT_EQ(pc::PMCreateSession(m_session), pc::kPMNoError);
        // The printer is attached to the session by hand and is not on the fake server's list, so
        // saving must not depend on the server knowing it.
        m_session->current_printer = m_printer;
        ASSERT_EQ(pc::PMCreatePrintSettings(m_settings), pc::kPMNoError);
        ASSERT_EQ(pc::PMSetCopies(m_settings, 3, pc::kPMUnlocked), pc::kPMNoError);
        ASSERT_EQ(pc::PMSetPageRange(m_settings, 2, 5), pc::kPMNoError);
        ASSERT_EQ(pc::PMCreatePageFormatWithPMPaper(m_format,
                      fake::make_paper("na_letter_8.5x11in", "Letter", 612, 792, "Office", { 36, 18, 36, 18 })),
            pc::kPMNoError);
        ASSERT_EQ(pc::PMSetOrientation(m_format, pc::kPMLandscape, pc::kPMUnlocked), pc::kPMNoError);
    }

    void TearDown() override
    {
        fake::local_fake_server().reset();
        fs::remove_all(m_home);
    }

    // Reads from the current application's domain, where saveSettings writes; nullopt means the
    // key is absent.
    static std::optional<prefs::PreferenceValue> stored(const std::string& key)
    {
        return prefs::CFPreferencesCopyAppValue(key, prefs::kCFPreferencesCurrentApplication);
    }

    // Passing nullopt takes a key away. A failing ASSERT inside this void helper only returns from
    // the helper, so the calling test continues.
    static void put(const std::string& key, std::optional<prefs::PreferenceValue> value)
    {
        ASSERT_TRUE(prefs::CFPreferencesSetAppValue(key, value, prefs::kCFPreferencesCurrentApplication));
    }

    fs::path m_home;
    std::shared_ptr<fake::FakePrinter> m_printer;
    pc::PMPrintSession m_session;
    pc::PMPrintSettings m_settings;
    pc::PMPageFormat m_format;
};

}

TEST_F(SavedSettings, KeysAreThePrefixFollowedByTheSuffix)
{
    // Keys are plain concatenation: the empty prefix gives "kPrinterIDKey", and
    // "com.example.labels." gives "com.example.labels.kPrinterIDKey".
    for (const std::string prefix : { "", "com.example.labels." }) {
        ASSERT_EQ(VelmarMacCorePrintApiHelper::saveSettings(m_session, m_settings, m_format, prefix), pc::kPMNoError);
        const auto printer = stored(prefix + "kPrinterIDKey");
        ASSERT_TRUE(printer) << prefix;
        // The printer id is stored as a string, while settings and page format are stored as Data.
        EXPECT_EQ(std::get<std::string>(*printer), "Office");
        EXPECT_TRUE(stored(prefix + "kPrintSettingsKey")
            && std::holds_alternative<prefs::Data>(*stored(prefix + "kPrintSettingsKey")));
        EXPECT_TRUE(stored(prefix + "kPageFormatKey")
            && std::holds_alternative<prefs::Data>(*stored(prefix + "kPageFormatKey")));
    }
    // Nothing was stored under a separator.
    EXPECT_FALSE(stored("com.example.labels.") || stored("com.example.labels") || stored(".kPrinterIDKey"));
}

TEST_F(SavedSettings, LoadAnswersWhatWasSaved)
{
    // A full round trip under the prefix "app.".
    ASSERT_EQ(VelmarMacCorePrintApiHelper::saveSettings(m_session, m_settings, m_format, "app."), pc::kPMNoError);
    const auto loaded = VelmarMacCorePrintApiHelper::loadSettings("app.");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->printerID, "Office");
    // The loaded objects are new, so they are compared through their dictionaries rather than by
    // identity.
    EXPECT_EQ(VelmarMacCorePrintApiHelper::printSettingsDictionary(loaded->settings),
        VelmarMacCorePrintApiHelper::printSettingsDictionary(m_settings));
    EXPECT_EQ(VelmarMacCorePrintApiHelper::pageFormatDictionary(loaded->pageFormat),
        VelmarMacCorePrintApiHelper::pageFormatDictionary(m_format));
    // New objects, the caller's own.
    EXPECT_NE(loaded->settings, m_settings);
    EXPECT_NE(loaded->pageFormat, m_format);
    // Another prefix has nothing.
    EXPECT_FALSE(VelmarMacCorePrintApiHelper::loadSettings(""));
}

TEST_F(SavedSettings, SessionWithoutPrinterStoresNothingAndAnswersItsStatus)
{
    // With no current printer the status is kPMNoDefaultPrinter, and with a null session it is
    // kPMInvalidPrintSession; in both cases none of the three keys is written.
    m_session->current_printer = nullptr;
    EXPECT_EQ(VelmarMacCorePrintApiHelper::saveSettings(m_session, m_settings, m_format, ""), pc::kPMNoDefaultPrinter);
    EXPECT_EQ(VelmarMacCorePrintApiHelper::saveSettings(nullptr, m_settings, m_format, ""), pc::kPMInvalidPrintSession);
    for (const char* key : { "kPrinterIDKey", "kPrintSettingsKey", "kPageFormatKey" })
        EXPECT_FALSE(stored(key)) << key;
}

TEST_F(SavedSettings, CurrentPrinterWithoutIdStoresNothingAndIsNoSuccess)
{
    // Without id_answer the printer reports no id. Only failure is required here, not a particular
    // status code.
    m_printer->id_answer.reset();
    EXPECT_NE(VelmarMacCorePrintApiHelper::saveSettings(m_session, m_settings, m_format, ""), pc::kPMNoError);
    for (const char* key : { "kPrinterIDKey", "kPrintSettingsKey", "kPageFormatKey" })
        EXPECT_FALSE(stored(key)) << key;
}

TEST_F(SavedSettings, PageFormatThatCannotBeWrittenLeavesNoneAndLoadIsAbsent)
{
    // The domain held no page format before.
    EXPECT_EQ(VelmarMacCorePrintApiHelper::saveSettings(m_session, m_settings, nullptr, ""), pc::kPMNoError);
    // A null page format does not stop the save: the printer id and settings are still written and
    // the status is still success. Loading needs all three keys, so it answers nothing.
    EXPECT_TRUE(stored("kPrinterIDKey"));
    EXPECT_TRUE(stored("kPrintSettingsKey"));
    EXPECT_FALSE(stored("kPageFormatKey"));
    EXPECT_FALSE(VelmarMacCorePrintApiHelper::loadSettings(""));
}

TEST_F(SavedSettings, PageFormatThatCannotBeWrittenKeepsTheOlderOne)
{
    ASSERT_EQ(VelmarMacCorePrintApiHelper::saveSettings(m_session, m_settings, m_format, ""), pc::kPMNoError);
    pc::PMPageFormat unwritable;
    ASSERT_EQ(pc::PMCreatePageFormat(unwritable), pc::kPMNoError);
    // An infinite scale makes the page format impossible to write.
    unwritable->scale = std::numeric_limits<double>::infinity();
    ASSERT_EQ(pc::PMSetCopies(m_settings, 7, pc::kPMUnlocked), pc::kPMNoError);
    // The save still succeeds: the settings are replaced with 7 copies while the earlier landscape
    // page format stays.
    EXPECT_EQ(VelmarMacCorePrintApiHelper::saveSettings(m_session, m_settings, unwritable, ""), pc::kPMNoError);

    const auto loaded = VelmarMacCorePrintApiHelper::loadSettings("");
    ASSERT_TRUE(loaded);
    pc::UInt32 copies = 0;
    ASSERT_EQ(pc::PMGetCopies(loaded->settings, copies), pc::kPMNoError);
    // The load therefore pairs the newer settings with the older page format.
    EXPECT_EQ(copies, 7u);
    pc::PMOrientation orientation = 0;
    ASSERT_EQ(pc::PMGetOrientation(loaded->pageFormat, orientation), pc::kPMNoError);
    EXPECT_EQ(orientation, pc::kPMLandscape); // the older page format
}

TEST_F(SavedSettings, SettingsThatCannotBeWrittenRemoveTheSettingsKey)
{
    ASSERT_EQ(VelmarMacCorePrintApiHelper::saveSettings(m_session, m_settings, m_format, ""), pc::kPMNoError);
    ASSERT_TRUE(stored("kPrintSettingsKey"));
    // Unlike a page format that cannot be written, null settings remove the stored settings key
    // instead of keeping the previous one.
    EXPECT_EQ(VelmarMacCorePrintApiHelper::saveSettings(m_session, nullptr, m_format, ""), pc::kPMNoError);
    EXPECT_FALSE(stored("kPrintSettingsKey"));
    EXPECT_TRUE(stored("kPrinterIDKey"));
    EXPECT_TRUE(stored("kPageFormatKey"));
    // The remaining two keys are not enough to load.
    EXPECT_FALSE(VelmarMacCorePrintApiHelper::loadSettings(""));
}

TEST_F(SavedSettings, AnyMissingKeyMakesTheLoadAbsent)
{
    // Each round saves all three keys again first, so exactly one key is missing when the load is
    // tried.
    for (const char* missing : { "kPrinterIDKey", "kPrintSettingsKey", "kPageFormatKey" }) {
        ASSERT_EQ(VelmarMacCorePrintApiHelper::saveSettings(m_session, m_settings, m_format, ""), pc::kPMNoError);
        ASSERT_TRUE(VelmarMacCorePrintApiHelper::loadSettings(""));
        put(missing, std::nullopt);
        EXPECT_FALSE(VelmarMacCorePrintApiHelper::loadSettings("")) << missing;
    }
}

TEST_F(SavedSettings, StoredValuesOfTheWrongKindMakeTheLoadAbsent)
{
    // text builds a string-valued preference and data builds a Data value from the string's bytes.
    // Together they give each key a value of the wrong type, or Data that does not parse as that
    // key's object.
    const auto text
        = [](std::string t) { return prefs::PreferenceValue(std::in_place_type<std::string>, std::move(t)); };
    const auto data = [](std::string t) {
        return prefs::PreferenceValue(std::in_place_type<prefs::Data>, prefs::Data(t.begin(), t.end()));
    };
    const std::pair<const char*, prefs::PreferenceValue> cases[] = {
        { "kPrinterIDKey", data("Office") },
        { "kPrintSettingsKey", text("{\"form\":\"print-settings\"}") },
        { "kPageFormatKey", text("{}") },
        { "kPrintSettingsKey", data("not settings") },
        { "kPageFormatKey", data("{\"form\":\"print-settings\"}") },
    };
    for (const auto& [key, value] : cases) {
        // A fresh save first, so only the one overwritten key is wrong.
        ASSERT_EQ(VelmarMacCorePrintApiHelper::saveSettings(m_session, m_settings, m_format, ""), pc::kPMNoError);
        put(key, value);
        EXPECT_FALSE(VelmarMacCorePrintApiHelper::loadSettings("")) << key;
    }
}

TEST_F(SavedSettings, PrinterExistsAsksTheLocalServer)
{
    // The printer is added to the server's list only here; printerExists matches ids against that
    // list, so "Elsewhere" and the empty id find nothing.
    fake::local_fake_server().printers->push_back(m_printer);
    EXPECT_TRUE(VelmarMacCorePrintApiHelper::printerExists("Office"));
    EXPECT_FALSE(VelmarMacCorePrintApiHelper::printerExists("Elsewhere"));
    EXPECT_FALSE(VelmarMacCorePrintApiHelper::printerExists(""));
}

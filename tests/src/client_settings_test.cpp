// The client settings commands on a running application: the merged answer, the override written or deleted, the
// restart that follows, and every error text.
#include "src/commands/client_settings.hpp"
#include "src/helpers/resource_helper.hpp"
#include "tests/src/app_fixture.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_records.hpp"

#include "platform/log/capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

using namespace bravik_print_helper::commands::client_settings;
namespace resource_helper = bravik_print_helper::helpers::resource_helper;
using platform::log::CapturedRecord;
using platform::log::Level;

namespace {

using test_support::captured_records_of;
using test_support::read_file;
using test_support::write_file;

// Log target of the commands' own records; captured_records_of filters by it, so records from
// other modules cannot upset the exact record lists the tests expect.
constexpr const char* TARGET = "bravik_print_helper::commands::client_settings";

class ClientSettingsCommands : public test_support::AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        // Clearing the update endpoint variable and the settings resource gives each test a start
        // with no source at all, which AnswerWithoutAnySource depends on.
        unsetenv(resource_helper::UPDATE_ENDPOINT_VARIABLE);
        remove_resource(std::string(resource_helper::SETTINGS_FILE));
    }
    void TearDown() override
    {
        // The application is destroyed before the base fixture tears down, and the variable is
        // cleared again because AnswerIsTheMergeWithTheVariableLast sets it for the process.
        m_app.reset();
        unsetenv(resource_helper::UPDATE_ENDPOINT_VARIABLE);
        AppFixture::TearDown();
    }

    // An application whose restart only counts, so the test binary is never started again.
    platform::shell::AppHandle start_app()
    {
        auto config = test_support::test_shell_config();
        // Restarts go through spawn_replacement, so counting calls here lets expect_restarted
        // demand exactly one restart.
        config.spawn_replacement = [this] { ++m_replacements; };
        // Resetting first ends the previous application before the next is built; plain assignment
        // would construct the new one while the old still ran.
        m_app.reset();
        m_app = std::make_unique<test_support::RunningApp>(platform::shell::create_app_builder(), std::move(config));
        EXPECT_TRUE(m_app->started());
        return m_app->app();
    }

    template<typename F>
    auto on_main(F f)
    {
        // The optional holds a result whose type may have no default constructor; the dereference
        // below requires m_app->on_main to have run the lambda before it returns.
        std::optional<decltype(f())> result;
        m_app->on_main([&] { result.emplace(f()); });
        return std::move(*result);
    }

    // The loop ended with status 0 after exactly one replacement was started.
    void expect_restarted()
    {
        // An empty outer optional means the loop did not end within five seconds; an inner error
        // carries the loop's failure text.
        auto status = m_app->wait_for_exit(std::chrono::seconds(5));
        ASSERT_TRUE(status.has_value());
        ASSERT_TRUE(status->has_value()) << status->error();
        EXPECT_EQ(**status, 0);
        EXPECT_EQ(m_replacements.load(), 1);
    }

    void expect_still_running()
    {
        // A zero timeout only checks that the loop has not ended at this moment, without waiting.
        EXPECT_FALSE(m_app->wait_for_exit(std::chrono::milliseconds(0)).has_value());
        EXPECT_TRUE(m_app->headless().loop_running());
        EXPECT_EQ(m_replacements.load(), 0);
    }

    // The directory follows XDG_CONFIG_HOME, as SetErrors shows by pointing it at a file; the
    // dereference assumes it resolves.
    std::filesystem::path config_dir() const { return *platform::shell::app_config_dir_for("test.bravik.helper"); }
    std::filesystem::path user_override() const { return config_dir() / "appsettings.Debug.json"; }
    // Reset deletes both this legacy file in the resources directory and the user override.
    std::filesystem::path legacy_override() const { return resources() / "appsettings.Debug.json"; }

    std::unique_ptr<test_support::RunningApp> m_app;
    std::atomic<int> m_replacements { 0 };
};

}

TEST_F(ClientSettingsCommands, AnswerWithoutAnySource)
{
    auto app = start_app();
    auto settings = on_main([&] { return get_current_client_settings(app); });
    // With no file and no variable every field is null, both in the serialized text and in the
    // JSON value.
    EXPECT_EQ(settings, ClientSettings {});
    EXPECT_EQ(serialize_client_settings(settings),
        R"({"derozOzazeApiUrl":null,"authenticationApiUri":null,"updateEndpointUri":null})");
    EXPECT_EQ(client_settings_json(settings),
        nlohmann::json::parse(R"({"derozOzazeApiUrl":null,"authenticationApiUri":null,"updateEndpointUri":null})"));
}

TEST_F(ClientSettingsCommands, AnswerIsTheMergeWithTheVariableLast)
{
    write_resource("appsettings.json",
        R"({"Client":{"DerozOzazeApiUrl":" https://api.prod ","AuthenticationApiUri":"","UpdateEndpointUri":"https://file/update.json"}})");
    // The variable wins over the file's UpdateEndpointUri; file values are kept verbatim, so the
    // surrounding spaces stay and the empty string stays distinct from null.
    setenv(resource_helper::UPDATE_ENDPOINT_VARIABLE, "https://env/update.json", 1);
    auto app = start_app();
    auto settings = on_main([&] { return get_current_client_settings(app); });
    EXPECT_EQ(settings, (ClientSettings { " https://api.prod ", "", "https://env/update.json" }));
    EXPECT_EQ(serialize_client_settings(settings),
        R"({"derozOzazeApiUrl":" https://api.prod ","authenticationApiUri":"","updateEndpointUri":"https://env/update.json"})");
    EXPECT_EQ(serialize_client_settings({ "a\"\\\n\x01\xC3\xA9", std::nullopt, std::nullopt }),
        R"({"derozOzazeApiUrl":"a\"\\\n\u0001)"
        "\xC3\xA9"
        R"(","authenticationApiUri":null,"updateEndpointUri":null})");
}

// Stored, then restarted; the next instance reads the override over the resources directory's files.
TEST_F(ClientSettingsCommands, SetWritesTheOverrideAndRestarts)
{
    write_resource("appsettings.json",
        R"({"Client":{"DerozOzazeApiUrl":"https://api.prod","AuthenticationApiUri":"https://auth.prod","UpdateEndpointUri":"https://update.prod"}})");
    write_file(user_override(),
        R"({"Client":{"DerozOzazeApiUrl":"old"},"AllowedHosts":"*","Logging":{"LogLevel":{"Default":"Debug"}}})");
    auto app = start_app();
    // nullopt leaves a key out and "" writes an empty value; the override is rewritten whole, so
    // the old DerozOzazeApiUrl, AllowedHosts and Logging are all gone.
    auto result = on_main([&] { return set_current_client_settings(app, "https://auth.dev", std::nullopt, ""); });
    ASSERT_TRUE(result.has_value()) << result.error();
    expect_restarted();
    // The file is written with two-space indentation and no trailing newline.
    EXPECT_EQ(read_file(user_override()),
        "{\n  \"Client\": {\n    \"AuthenticationApiUri\": \"https://auth.dev\",\n    \"UpdateEndpointUri\": \"\"\n  "
        "}\n}");
    EXPECT_EQ(captured_records_of(TARGET),
        (std::vector<CapturedRecord> {
            { Level::Info, TARGET, "Wrote client settings override to " + user_override().string() } }));

    m_replacements = 0;
    // A fresh instance reads the files again, merging the base file's API URL with the override's
    // two values.
    app = start_app();
    auto settings = on_main([&] { return get_current_client_settings(app); });
    EXPECT_EQ(settings, (ClientSettings { "https://api.prod", "https://auth.dev", "" }));
}

TEST_F(ClientSettingsCommands, SetWithoutArgumentsCreatesTheDirectoryAndAnEmptyClientSection)
{
    // The configuration directory does not exist yet; the set call must create it.
    ASSERT_FALSE(std::filesystem::exists(config_dir()));
    auto app = start_app();
    auto result = on_main([&] { return set_current_client_settings(app, std::nullopt, std::nullopt, std::nullopt); });
    ASSERT_TRUE(result.has_value()) << result.error();
    expect_restarted();
    // With every argument absent the override still gets an empty Client section rather than no
    // file.
    EXPECT_EQ(read_file(user_override()), "{\n  \"Client\": {}\n}");
}

TEST_F(ClientSettingsCommands, SetErrors)
{
    // The configuration directory would have to be made below a regular file.
    auto blocker = std::filesystem::path(home().path()) / "not-a-dir";
    write_file(blocker, "x");
    // Pointing XDG_CONFIG_HOME at a regular file makes creating the directory fail; the error text
    // ends with the system's message for that failure.
    setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);
    auto app = start_app();
    auto result = on_main([&] { return set_current_client_settings(app, "a", "b", "c"); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "failed to create " + (blocker / "test.bravik.helper").string() + ": Not a directory");
    // A failed set neither restarts nor stops the application, so the same instance is reused
    // below.
    expect_still_running();

    // The override's name is taken by a directory.
    unsetenv("XDG_CONFIG_HOME");
    // A directory with content sits where the override file goes, so opening it for writing fails.
    std::filesystem::create_directories(user_override() / "inner");
    result = on_main([&] { return set_current_client_settings(app, "a", "b", "c"); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "failed to create " + user_override().string() + ": Is a directory");
    expect_still_running();
    // Neither failure leaves a record: the write is logged only once it succeeded.
    EXPECT_TRUE(captured_records_of(TARGET).empty());
}

TEST_F(ClientSettingsCommands, ResetDeletesBothOverridesAndRestarts)
{
    // Three sources: reset must remove both overrides and keep only the base file.
    write_resource("appsettings.json", R"({"Client":{"DerozOzazeApiUrl":"https://api.prod"}})");
    write_resource("appsettings.Debug.json", R"({"Client":{"DerozOzazeApiUrl":"https://api.legacy"}})");
    write_file(user_override(), R"({"Client":{"DerozOzazeApiUrl":"https://api.user"}})");
    auto app = start_app();
    auto result = on_main([&] { return reset_current_client_settings(app); });
    ASSERT_TRUE(result.has_value()) << result.error();
    expect_restarted();
    EXPECT_FALSE(std::filesystem::exists(user_override()));
    EXPECT_FALSE(std::filesystem::exists(legacy_override()));
    EXPECT_TRUE(std::filesystem::exists(resources() / "appsettings.json"));
    EXPECT_EQ(captured_records_of(TARGET),
        (std::vector<CapturedRecord> { { Level::Info, TARGET, "Resetting app settings" } }));

    m_replacements = 0;
    app = start_app();
    // After the reset the next instance falls back to the base file's value.
    EXPECT_EQ(on_main([&] { return get_current_client_settings(app); }).deroz_ozaze_api_url,
        std::optional<std::string>("https://api.prod"));
}

TEST_F(ClientSettingsCommands, ResetWithNothingToDeleteStillRestarts)
{
    auto app = start_app();
    auto result = on_main([&] { return reset_current_client_settings(app); });
    ASSERT_TRUE(result.has_value()) << result.error();
    expect_restarted();
    // Even with nothing to delete, reset leaves the configuration directory in place.
    EXPECT_TRUE(std::filesystem::is_directory(config_dir()));
}

TEST_F(ClientSettingsCommands, ResetStopsWhenTheUserOverrideCannotBeDeleted)
{
    write_resource("appsettings.Debug.json", "{}");
    // The user override cannot be deleted because it is a non-empty directory.
    std::filesystem::create_directories(user_override() / "inner");
    auto app = start_app();
    auto result = on_main([&] { return reset_current_client_settings(app); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "failed to delete " + user_override().string() + ": Is a directory");
    expect_still_running();
    // Failing on the user override stops the reset before the legacy file is touched, and no
    // restart follows.
    EXPECT_TRUE(std::filesystem::exists(legacy_override()));
    EXPECT_EQ(captured_records_of(TARGET),
        (std::vector<CapturedRecord> { { Level::Info, TARGET, "Resetting app settings" } }));
}

TEST_F(ClientSettingsCommands, ResetGoesOnWhenTheLegacyOverrideCannotBeDeleted)
{
    // A non-empty directory where the legacy override goes makes its deletion fail.
    std::filesystem::create_directories(legacy_override() / "inner");
    write_file(user_override(), "{}");
    auto app = start_app();
    auto result = on_main([&] { return reset_current_client_settings(app); });
    ASSERT_TRUE(result.has_value()) << result.error();
    expect_restarted();
    EXPECT_FALSE(std::filesystem::exists(user_override()));
    // Only a warning for the legacy file: the user override is still deleted and the restart still
    // happens.
    EXPECT_EQ(captured_records_of(TARGET),
        (std::vector<CapturedRecord> {
            { Level::Info, TARGET, "Resetting app settings" },
            { Level::Warn, TARGET,
                "could not delete legacy override " + legacy_override().string() + ": Is a directory" },
        }));
}

TEST_F(ClientSettingsCommands, ResetErrorWhenTheDirectoryCannotBeMade)
{
    auto blocker = std::filesystem::path(home().path()) / "not-a-dir";
    write_file(blocker, "x");
    setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);
    auto app = start_app();
    auto result = on_main([&] { return reset_current_client_settings(app); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "failed to create " + (blocker / "test.bravik.helper").string() + ": Not a directory");
    expect_still_running();
    // "Resetting app settings" is logged before the directory is made, so it appears even though
    // the reset failed there.
    EXPECT_EQ(captured_records_of(TARGET),
        (std::vector<CapturedRecord> { { Level::Info, TARGET, "Resetting app settings" } }));
}

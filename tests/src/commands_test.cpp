/*
 * Drives the auth and settings commands through a started application and checks what each command
 * answers and logs. Each test registers a backend endpoint built from a base URL, sends
 * `{"cmd":...,"payload":...}` messages to the "main" window and compares the answer pair with the
 * records captured under the auth target. A loopback server answers the HTTP routes with a set
 * status and body, while an unused port or port 1 gives a URL where nothing answers. Records are
 * cleared before a step so each comparison sees only that step's records. Settings changes end the
 * process, which the fixture counts through replacements().
 */
#include "platform/log/capture.hpp"
#include "src/app.hpp"
#include "src/commands/auth.hpp"
#include "src/helpers/backend_endpoint.hpp"
#include "tests/src/app_fixture.hpp"
#include "tests/support/log_records.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/raw_loopback_server.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

using namespace bravik_print_helper;
using platform::log::CapturedRecord;
using platform::log::Level;
using test_support::LoopbackServer;

namespace {

// Log target of the auth commands. auth_records keeps only records under exactly this target, so
// records from other parts of the app never enter the comparisons.
constexpr const char* AUTH = "bravik_print_helper::commands::auth";

class Commands : public test_support::AppFixture {
protected:
    // Registers the endpoint as managed state before start(), so it is in place for the first
    // command. The dispatcher is the application's own dispatch_command. The returned handle is
    // what later steps use to reach managed state and the config directory.
    platform::shell::AppHandle start_against(const std::string& base_url)
    {
        auto builder = platform::shell::create_app_builder();
        builder.register_managed_state(std::make_shared<helpers::backend_endpoint::BackendEndpoint>(base_url));
        builder.set_command_dispatcher(dispatch_command);
        return start(std::move(builder));
    }

    // Splices the name and the raw JSON payload text into the message the dispatcher reads, then
    // parses the answer text as JSON. A string answer therefore compares equal to a plain string
    // such as "Success", and a null answer shows as is_null(). The payload defaults to an empty
    // object.
    std::pair<bool, nlohmann::json> call(const std::string& name, const std::string& payload = "{}")
    {
        auto [ok, text] = running().invoke("main", R"({"cmd":")" + name + R"(","payload":)" + payload + "}");
        return { ok, nlohmann::json::parse(text) };
    }

    std::vector<CapturedRecord> auth_records() { return test_support::captured_records_of(AUTH); }
};

}

// Maps each status to an answer. Statuses 200 and 204 give ok with the fixed "Success" whatever
// the body. Other statuses give not-ok with the body as the answer and a record of the status
// line, followed by "An error occurred: " and the body. In the 403 case the raw 0xFF byte, which
// is not valid UTF-8, is answered and logged as the byte sequence listed in the case.
TEST_F(Commands, LoginAnswersByStatus)
{
    LoopbackServer server;
    start_against(server.base_url());
    struct Case {
        int status;
        std::string body;
        bool ok;
        nlohmann::json answer;
        std::vector<std::string> records;
    } cases[] = {
        { 200, "ignored", true, "Success", { "called api", "log in result: 200 OK" } },
        { 204, "", true, "Success", { "called api", "log in result: 204 No Content" } },
        { 401, "Unauthorized", false, "Unauthorized",
            { "called api", "Request failed with status code 401 Unauthorized.", "An error occurred: Unauthorized" } },
        { 500, "", false, "",
            { "called api", "Request failed with status code 500 Internal Server Error.", "An error occurred: " } },
        { 403, "bad \xff byte", false, "bad \xEF\xBF\xBD byte",
            { "called api", "Request failed with status code 403 Forbidden.",
                "An error occurred: bad \xEF\xBF\xBD byte" } },
    };
    // The same route is re-answered for each case and the records are cleared before the call, so
    // each case is compared with its own two or three records only.
    for (auto const& c : cases) {
        server.answer("POST", "/login", { c.status, c.body });
        platform::log::clear_captured_records();
        auto [ok, answer] = call("login");
        EXPECT_EQ(ok, c.ok) << c.status;
        EXPECT_EQ(answer, c.answer) << c.status;
        std::vector<std::string> messages;
        for (auto& r : auth_records())
            messages.push_back(r.message);
        EXPECT_EQ(messages, c.records) << c.status;
    }
}

// With no listener, login and get_login_url fail with two records each, the call record and an
// unreachable-server record. Logout still answers ok with null and logs a single "could not log
// out" record.
TEST_F(Commands, NetworkCommandsWithNothingListening)
{
    start_against("http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port()));
    auto [ok, answer] = call("login");
    EXPECT_FALSE(ok);
    // Only a fragment of the connection error is fixed here, so the answer is searched rather than
    // compared whole.
    EXPECT_NE(answer.get<std::string>().find("Couldn't connect"), std::string::npos) << answer;
    auto records = auth_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "called api");
    EXPECT_TRUE(records[1].message.starts_with("Could not log in, unable to reach server. Error occurred: "));

    platform::log::clear_captured_records();
    std::tie(ok, answer) = call("get_login_url");
    EXPECT_FALSE(ok);
    records = auth_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "Fetching login url");
    EXPECT_TRUE(records[1].message.starts_with("Unable to reach server; error occurred: "));

    platform::log::clear_captured_records();
    // A failed logout is not reported to the caller: the answer stays ok and null, and the failure
    // shows only in the log.
    std::tie(ok, answer) = call("logout");
    EXPECT_TRUE(ok);
    EXPECT_TRUE(answer.is_null());
    records = auth_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].message.starts_with("could not log out "));
}

// The login URL is returned byte for byte, including its trailing newline. A 404 turns the body
// into the error answer. Logout answers null even on a 500 and leaves exactly one Info record with
// the status line.
TEST_F(Commands, LoginUrlKeepsTheBodyExactlyAndLogoutOnlyLogsTheStatus)
{
    LoopbackServer server;
    start_against(server.base_url());
    server.answer("GET", "/login-url", { 200, "https://sign.in/x\n" });
    auto [ok, answer] = call("get_login_url");
    EXPECT_TRUE(ok);
    EXPECT_EQ(answer, "https://sign.in/x\n");
    server.answer("GET", "/login-url", { 404, "nope" });
    std::tie(ok, answer) = call("get_login_url");
    EXPECT_FALSE(ok);
    EXPECT_EQ(answer, "nope");

    server.answer("POST", "/logout", { 500, "" });
    platform::log::clear_captured_records();
    std::tie(ok, answer) = call("logout");
    EXPECT_TRUE(ok);
    EXPECT_TRUE(answer.is_null());
    EXPECT_EQ(auth_records(),
        (std::vector<CapturedRecord> { { Level::Info, AUTH, "logout result: 500 Internal Server Error" } }));
}

// isInitialLogin follows whether bravik.prefs exists in the config directory, and loggedIn follows
// the managed AuthenticationState. maybe_handle_first_login, called after logged_in and offline
// are set, creates the marker as an empty file. When the directory is missing, it logs one Error
// record and still answers ok with null.
TEST_F(Commands, AuthStateAndTheFirstLoginMarker)
{
    auto app = start_against("http://127.0.0.1:1");
    // Creates the config directory by hand so the marker can be written into it. value() throws if
    // the directory cannot be resolved, which fails the test.
    auto config = platform::shell::resolve_app_config_dir(app).value();
    std::filesystem::create_directories(config);
    // Raw text: the key order is part of the answer.
    auto raw = running().invoke("main", R"({"cmd":"get_auth_state","payload":[1,2]})");
    // The payload [1,2] is ignored. The raw text is compared because parsing it would drop the key
    // order.
    EXPECT_EQ(raw, (std::pair<bool, std::string> { true, R"({"loggedIn":false,"isInitialLogin":true})" }));

    // with_lock hands the callback the state under its lock, so both fields change together before
    // the next command reads them.
    platform::shell::get_managed_state<models::auth_state::AuthenticationState>(app)->with_lock([](auto& f) {
        f.logged_in = true;
        f.offline = true;
    });
    auto [ok, answer] = call("maybe_handle_first_login");
    EXPECT_TRUE(ok && answer.is_null());
    EXPECT_TRUE(std::filesystem::is_regular_file(config / "bravik.prefs"));
    EXPECT_EQ(std::filesystem::file_size(config / "bravik.prefs"), 0u);
    raw = running().invoke("main", R"({"cmd":"get_auth_state","payload":{}})");
    EXPECT_EQ(raw, (std::pair<bool, std::string> { true, R"({"loggedIn":true,"isInitialLogin":false})" }));

    // A directory of that name counts as present too.
    std::filesystem::remove(config / "bravik.prefs");
    // A directory under the marker's name also makes isInitialLogin false, so only the existence
    // of the name is checked.
    std::filesystem::create_directory(config / "bravik.prefs");
    std::tie(ok, answer) = call("get_auth_state");
    EXPECT_EQ(answer["isInitialLogin"], false);

    // With the configuration directory gone: Error record, null answer, still initial.
    std::filesystem::remove_all(config);
    platform::log::clear_captured_records();
    // The directory is gone, so the marker cannot be created. The answer is still ok with null,
    // and isInitialLogin stays true afterwards.
    std::tie(ok, answer) = call("maybe_handle_first_login");
    EXPECT_TRUE(ok && answer.is_null());
    auto records = auth_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Error);
    std::tie(ok, answer) = call("get_auth_state");
    EXPECT_EQ(answer["isInitialLogin"], true);
}

// Names are matched exactly: a different case, trailing space, extra letter or empty name is each
// rejected with "Command <name> not found", where the name appears as sent.
TEST_F(Commands, UnknownNamesAreRejectedAsSent)
{
    start_against("http://127.0.0.1:1");
    for (std::string name : { "Login", "login ", "logins", "", "get_auth_State" }) {
        auto [ok, answer] = call(name);
        EXPECT_FALSE(ok) << name;
        EXPECT_EQ(answer, "Command " + name + " not found");
    }
}

// Both messages are sent before either result is awaited. Both answer "Success", and the server
// logs two POSTs, so a second login made while the first is pending is not merged into it.
TEST_F(Commands, TwoLoginsMakeTwoRequests)
{
    LoopbackServer server;
    start_against(server.base_url());
    server.answer("POST", "/login", { 200, "" });
    auto first = running().headless().send_page_message("main", "app://localhost/", R"({"cmd":"login","payload":{}})");
    auto second = running().headless().send_page_message("main", "app://localhost/", R"({"cmd":"login","payload":{}})");
    EXPECT_EQ(first.get(), (std::pair<bool, std::string> { true, "\"Success\"" }));
    EXPECT_EQ(second.get(), (std::pair<bool, std::string> { true, "\"Success\"" }));
    EXPECT_EQ(server.requests(), (std::vector<std::string> { "POST /login", "POST /login" }));
}

// Output is compact JSON with loggedIn before isInitialLogin, the same text get_auth_state
// returns.
TEST(AuthStatus, SerializesCompactlyInKeyOrder)
{
    EXPECT_EQ(commands::auth::serialize_auth_status(false, true), R"({"loggedIn":false,"isInitialLogin":true})");
    EXPECT_EQ(commands::auth::serialize_auth_status(true, false), R"({"loggedIn":true,"isInitialLogin":false})");
}

// Payloads whose fields read as absent, null, empty or unknown store the change, which ends the
// process with status 0 and one replacement. A wrong type for a field that is read is rejected
// without a restart, with a message naming the field and the command. An array payload restarts,
// while a message with "bytes" and no payload is rejected on authenticationApiUri.
TEST_F(Commands, SetClientSettingsPayloadTable)
{
    struct Case {
        const char* message;
        bool restarts;
        const char* rejection_names; // a text the rejection must contain
    } cases[] = {
        { R"({"cmd":"set_current_client_settings","payload":{}})", true, nullptr },
        { R"({"cmd":"set_current_client_settings","payload":{"derozOzazeApiUrl":null}})", true, nullptr },
        { R"({"cmd":"set_current_client_settings","payload":{"derozOzazeApiUrl":""}})", true, nullptr },
        { R"({"cmd":"set_current_client_settings","payload":{"deroz_ozaze_api_url":5}})", true, nullptr },
        { R"({"cmd":"set_current_client_settings","payload":[1,2]})", true, nullptr },
        { R"({"cmd":"set_current_client_settings","payload":{"derozOzazeApiUrl":5}})", false,
            "`derozOzazeApiUrl` for command `set_current_client_settings`" },
        { R"({"cmd":"set_current_client_settings","payload":{"authenticationApiUri":1,"derozOzazeApiUrl":2}})", false,
            "`authenticationApiUri`" },
        { R"({"cmd":"set_current_client_settings","bytes":"AAE="})", false,
            "invalid args `authenticationApiUri` for command `set_current_client_settings`" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        // Each case gets a fresh fixture and app, because a restarting case ends the process it
        // was sent to.
        TearDown();
        SetUp();
        start_against("http://127.0.0.1:1");
        auto answer = running().headless().send_page_message("main", "app://localhost/", c.message);
        if (c.restarts) {
            auto ended = running().wait_for_exit();
            ASSERT_TRUE(ended && ended->has_value());
            EXPECT_EQ(**ended, 0);
            EXPECT_EQ(replacements(), 1);
            // A stored change is never answered: the call is dropped with the old process.
            if (answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
                EXPECT_THROW(answer.get(), std::future_error);
            }
        } else {
            // Rejections must arrive within 5 s. If one did not, get() would block the test.
            ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
            auto [ok, text] = answer.get();
            EXPECT_FALSE(ok);
            EXPECT_NE(text.find(c.rejection_names), std::string::npos) << text;
            EXPECT_EQ(replacements(), 0);
        }
    }
}

// get_current_client_settings answers the same way for an object, a string, a null payload and a
// "bytes" message, and its answer starts with the derozOzazeApiUrl key.
TEST_F(Commands, OwnCommandsIgnoreWhateverPayloadTheyDoNotRead)
{
    start_against("http://127.0.0.1:1");
    for (auto const* payload : { R"("payload":{})", R"("payload":"text")", R"("bytes":"AAE=")", R"("payload":null)" }) {
        auto raw = running().invoke("main", std::string(R"({"cmd":"get_current_client_settings",)") + payload + "}");
        EXPECT_TRUE(raw.first) << payload;
        EXPECT_TRUE(raw.second.starts_with(R"({"derozOzazeApiUrl":)")) << raw.second;
    }
}

/*
 * Drives the page-to-shell command channel through the RunningApp harness. Each message is JSON
 * text with a "cmd" name and either a "payload" object or base64 "bytes", sent from a window label
 * and optionally an origin URI. A test dispatcher echoes what it receives and declines every other
 * name. Plugin commands must also pass a capability authority built from rows of command, label
 * glob and a flag. The tests also cover event listening through plugin commands, window closing
 * limited to the caller, answers resolved from another thread, argument reading and glob matching.
 */
#include "platform/shell/shell.hpp"
#include "tests/support/app_harness.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <thread>

using namespace platform::shell;
using test_support::eventually;
using test_support::RunningApp;

namespace {

// Each listed command gets a row matching every label ("*") with the flag set. Per the
// CapabilityAuthority test, such a row passes only when allows() is given true as its third
// argument. An empty list leaves no plugin command allowed.
ShellConfig config_allowing(std::vector<std::string> commands)
{
    auto config = test_support::test_shell_config();
    std::vector<CapabilityAuthority::Row> rows;
    for (auto& c : commands)
        rows.push_back({ c, "*", true });
    config.authority = create_capability_authority(std::move(rows));
    return config;
}

AppBuilder echo_dispatcher_builder()
{
    auto builder = create_app_builder();
    builder.set_command_dispatcher([](const AppHandle&, PageCommand command) {
        if (command.name() != "echo") {
            decline_command(std::move(command));
            return false;
        }
        nlohmann::json answer;
        if (auto const* json = std::get_if<nlohmann::json>(&command.payload()))
            answer = { { "json", *json }, { "label", command.window_label() } };
        else
            answer = { { "bytes", std::get<std::vector<std::uint8_t>>(command.payload()).size() } };
        resolve_command(std::move(command), answer);
        return true;
    });
    return builder;
}

}

TEST(PageChannel, RoutesOwnCommandsAndAnswersUnknownNames)
{
    RunningApp running(echo_dispatcher_builder(), config_allowing({}));
    // invoke yields whether the call succeeded and the answer as JSON text.
    auto [ok, value] = running.invoke("main", R"({"cmd":"echo","payload":{"a":1}})");
    EXPECT_TRUE(ok);
    EXPECT_EQ(nlohmann::json::parse(value), (nlohmann::json { { "json", { { "a", 1 } } }, { "label", "main" } }));

    // Command names are matched case-sensitively, so "Echo" is unknown.
    std::tie(ok, value) = running.invoke("main", R"({"cmd":"Echo","payload":{}})");
    EXPECT_FALSE(ok);
    EXPECT_EQ(nlohmann::json::parse(value), "Command Echo not found");

    // Base64 turns each four characters into three bytes, so the four characters here give 3.
    std::tie(ok, value) = running.invoke("main", R"({"cmd":"echo","bytes":"AAEC"})");
    EXPECT_TRUE(ok);
    EXPECT_EQ(nlohmann::json::parse(value)["bytes"], 3);
    // btoa() pads; an unpadded text is taken as well.
    for (auto [bytes, size] :
        { std::pair { "aGk=", 2 }, std::pair { "aGk", 2 }, std::pair { "aA==", 1 }, std::pair { "", 0 } }) {
        std::tie(ok, value) = running.invoke("main", fmt::format(R"({{"cmd":"echo","bytes":"{}"}})", bytes));
        EXPECT_TRUE(ok) << bytes << ": " << value;
        EXPECT_EQ(nlohmann::json::parse(value)["bytes"], size) << bytes;
    }

    // Without "payload" or "bytes", the dispatcher sees an empty JSON object.
    std::tie(ok, value) = running.invoke("main", R"({"cmd":"echo"})");
    EXPECT_TRUE(ok) << "a call without payload carries an empty object";
    EXPECT_EQ(nlohmann::json::parse(value)["json"], nlohmann::json::object());
}

TEST(PageChannel, RefusesForeignOriginsAndMalformedMessages)
{
    RunningApp running(echo_dispatcher_builder(), config_allowing({ "plugin:app|version" }));
    for (auto const* uri : { "https://example.com/", "app://localhost.evil/", "file:///etc/passwd", "" }) {
        auto [ok, value] = running.invoke("main", R"({"cmd":"echo","payload":{}})", uri);
        EXPECT_FALSE(ok) << uri;
    }
    // Refused in turn: empty text, non-JSON, a non-object, a missing or non-string "cmd", base64
    // with invalid characters, wrong padding, a lone character too short to make a byte, and
    // "bytes" that is not a string.
    for (auto const* text :
        { "", "not json", "[]", R"({"payload":{}})", R"({"cmd":5})", R"({"cmd":"echo","bytes":"!!"})",
            R"({"cmd":"echo","bytes":"aA="})", R"({"cmd":"echo","bytes":"a"})", R"({"cmd":"echo","bytes":7})" }) {
        auto [ok, value] = running.invoke("main", text);
        EXPECT_FALSE(ok) << text;
    }
    // A path, query and fragment after the allowed origin do not make it foreign.
    auto [ok, value]
        = running.invoke("main", R"({"cmd":"plugin:app|version","payload":{}})", "app://localhost/update?x#y");
    EXPECT_TRUE(ok);
    EXPECT_EQ(nlohmann::json::parse(value), "1.2.3");
}

TEST(PageChannel, PluginCommandsNeedARowInThePermissionTable)
{
    RunningApp running(echo_dispatcher_builder(), config_allowing({ "plugin:app|version", "plugin:nothing|here" }));
    // plugin:window|minimize has no row here, so it is refused even though the window exists.
    auto [ok, value] = running.invoke("update", R"({"cmd":"plugin:window|minimize","payload":{}})");
    EXPECT_FALSE(ok);
    // Passing the authority is not enough; a command no one implements still gets the not-found
    // answer.
    std::tie(ok, value) = running.invoke("update", R"({"cmd":"plugin:nothing|here","payload":{}})");
    EXPECT_FALSE(ok) << "allowed but implemented by no one";
    EXPECT_EQ(nlohmann::json::parse(value), "Command plugin:nothing|here not found");
}

// A page listener registered with plugin:event|listen gets a numeric id. Each matching event then
// becomes one script sent to that window carrying the event name, payload and id, while in-process
// listeners get the same event. After unlisten with that id, no further script arrives.
TEST(PageChannel, PageListenersReceiveEventsUntilTheyUnlisten)
{
    RunningApp running(create_app_builder(), config_allowing({ "plugin:event|listen", "plugin:event|unlisten" }));
    auto const& app = running.app();
    ASSERT_TRUE(build_webview_window(app, WindowSpec { "main", "", "t" }).has_value());

    std::vector<std::string> order;
    listen_event(app, "tauri_ipc_event",
        [&](const nlohmann::json& payload) { order.push_back("in-process:" + payload.get<std::string>()); });
    auto [ok, id_text]
        = running.invoke("main", R"({"cmd":"plugin:event|listen","payload":{"event":"tauri_ipc_event"}})");
    ASSERT_TRUE(ok);
    auto id = nlohmann::json::parse(id_text).get<std::uint64_t>();

    emit_event_to_all_windows(app, "tauri_ipc_event", "LoggedIn");
    emit_event_to_all_windows(app, "other_event", "ignored");
    // drain lets queued deliveries reach the headless window record before its scripts are read.
    ASSERT_TRUE(running.headless().drain());
    auto scripts = running.headless().window("main")->scripts;
    // Exactly one script shows that "other_event" produced nothing for the page.
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_NE(scripts[0].find(R"("event":"tauri_ipc_event")"), std::string::npos);
    EXPECT_NE(scripts[0].find(R"("payload":"LoggedIn")"), std::string::npos);
    EXPECT_NE(scripts[0].find(fmt::format(R"("id":{})", id)), std::string::npos);
    EXPECT_EQ(order, (std::vector<std::string> { "in-process:LoggedIn" }));

    std::tie(ok, id_text) = running.invoke("main",
        fmt::format(R"({{"cmd":"plugin:event|unlisten","payload":{{"event":"tauri_ipc_event","eventId":{}}}}})", id));
    ASSERT_TRUE(ok);
    emit_event_to_all_windows(app, "tauri_ipc_event", "LoggedOut");
    ASSERT_TRUE(running.headless().drain());
    // Still one script: the "LoggedOut" emit after unlisten reached no page.
    EXPECT_EQ(running.headless().window("main")->scripts.size(), 1u);
}

TEST(PageChannel, WindowCloseClosesOnlyTheCallingWindow)
{
    RunningApp running(create_app_builder(), config_allowing({ "plugin:window|close" }));
    auto const& app = running.app();
    ASSERT_TRUE(build_webview_window(app, WindowSpec { "main", "", "t" }).has_value());
    ASSERT_TRUE(build_webview_window(app, WindowSpec { "update", "/update", "u" }).has_value());
    // Naming another window's label is refused; only the caller can close itself.
    auto [ok, value] = running.invoke("update", R"({"cmd":"plugin:window|close","payload":{"label":"main"}})");
    EXPECT_FALSE(ok);
    std::tie(ok, value) = running.invoke("update", R"({"cmd":"plugin:window|close","payload":{}})");
    EXPECT_TRUE(ok);
    // Closing happens asynchronously, so the test polls until the "update" window is gone.
    EXPECT_TRUE(eventually([&] { return !find_webview_window(app, "update").has_value(); }));
    EXPECT_TRUE(find_webview_window(app, "main").has_value());
}

TEST(PageChannel, TaskAnswersFromWorkersReachThePage)
{
    auto builder = create_app_builder();
    // The dispatcher returns true at once and resolves from a detached thread. The page still
    // receives the answer, JSON-encoded as "\"later\"", so resolve_command may be called after the
    // dispatcher has returned and off its thread.
    builder.set_command_dispatcher([](const AppHandle&, PageCommand command) {
        std::thread([command = std::move(command)]() mutable {
            resolve_command(std::move(command), "later");
        }).detach();
        return true;
    });
    RunningApp running(std::move(builder));
    auto [ok, value] = running.invoke("main", R"({"cmd":"slow","payload":{}})");
    EXPECT_TRUE(ok);
    EXPECT_EQ(value, "\"later\"");
}

TEST(ReadCommandArgument, TableOfPayloads)
{
    // Each case gives a payload, the value expected on success, and whether reading must fail. A
    // missing key, a null value or a payload that is not an object reads as nullopt. A string
    // reads as itself, and the key lookup is case-sensitive ("Key"). Any other value type, or a
    // byte payload, is an error.
    struct Case {
        CommandPayload payload;
        std::optional<std::string> value;
        bool fails;
    };
    std::vector<Case> cases;
    cases.push_back({ nlohmann::json::object(), std::nullopt, false });
    cases.push_back({ nlohmann::json { { "key", nullptr } }, std::nullopt, false });
    cases.push_back({ nlohmann::json { { "key", "" } }, "", false });
    cases.push_back({ nlohmann::json { { "key", "v" } }, "v", false });
    cases.push_back({ nlohmann::json { { "Key", "v" } }, std::nullopt, false });
    cases.push_back({ nlohmann::json::array({ 1 }), std::nullopt, false });
    cases.push_back({ nlohmann::json("text"), std::nullopt, false });
    cases.push_back({ nlohmann::json { { "key", 5 } }, std::nullopt, true });
    cases.push_back({ nlohmann::json { { "key", true } }, std::nullopt, true });
    cases.push_back({ nlohmann::json { { "key", nlohmann::json::array() } }, std::nullopt, true });
    cases.push_back({ nlohmann::json { { "key", nlohmann::json::object() } }, std::nullopt, true });
    cases.push_back({ std::vector<std::uint8_t> { 1, 2 }, std::nullopt, true });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The arguments are the command name, the payload, the window label, and an empty fourth
        // argument.
        PageCommand command("cmd_name", cases[i].payload, "main", {});
        auto result = read_command_argument(command, "key");
        ASSERT_EQ(!result.has_value(), cases[i].fails) << "case " << i;
        if (result)
            EXPECT_EQ(*result, cases[i].value) << "case " << i;
        else
            EXPECT_TRUE(result.error().starts_with("invalid args `key` for command `cmd_name`: ")) << result.error();
    }
}

TEST(CapabilityAuthority, GlobOverLabelsAndLocalOnly)
{
    // "*" matches any label, while "up*" matches "update" but not "main". Command names must match
    // whole, so the prefix "plugin:app|versio" is refused. An unclosed bracket makes a pattern
    // fail to compile.
    auto authority
        = create_capability_authority({ { "plugin:app|version", "*", true }, { "plugin:x|y", "up*", true } });
    EXPECT_TRUE(authority.allows("plugin:app|version", "main", true));
    EXPECT_FALSE(authority.allows("plugin:app|version", "main", false));
    EXPECT_TRUE(authority.allows("plugin:x|y", "update", true));
    EXPECT_FALSE(authority.allows("plugin:x|y", "main", true));
    EXPECT_FALSE(authority.allows("plugin:app|versio", "main", true));
    EXPECT_FALSE(compile_glob_pattern("[abc").has_value());
    EXPECT_TRUE(compile_glob_pattern("*").has_value());
}

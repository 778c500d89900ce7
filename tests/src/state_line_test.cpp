/*
 * Checks that parse_tray_state_line turns a state line into an optional TrayState, and that
 * serialize_tray_state writes each state's name as a quoted JSON string.
 */
#include "src/plugins/tauri_plugin_process_manager.hpp"

#include <gtest/gtest.h>

using namespace bravik_print_helper::plugins::tauri_plugin_process_manager;

TEST(StateLine, ParseTable)
{
    using S = TrayState;
    // Per the table, nullopt comes only for lines without the exact, case-sensitive leading prefix
    // or without two :: separators. A recognised line whose last part names no state, is lowercase
    // or follows extra parts gives CheckForUpdate. A part merely containing a name still matches:
    // NotLoggedIn gives LoggedIn, LoggedOutLoggedIn gives LoggedOut and Offline-LoggedIn gives
    // Offline.
    struct Case {
        std::string line;
        std::optional<TrayState> state;
    } cases[] = {
        { "Bravik::x::LoggedIn\n", S::LoggedIn },
        { "Bravik::x::Offline", S::Offline },
        { "Bravik::x::LoggedOut", S::LoggedOut },
        { "Bravik::x::CheckForUpdate", S::CheckForUpdate },
        { "Bravik::x::Ready", S::CheckForUpdate },
        { "Bravik::x::NotLoggedIn", S::LoggedIn },
        { "Bravik::x::LoggedOutLoggedIn", S::LoggedOut },
        { "Bravik::x::Offline-LoggedIn", S::Offline },
        { "Bravik::x::", S::CheckForUpdate },
        { "Bravik::a::b::LoggedIn", S::CheckForUpdate },
        { "BravikFoo::x::LoggedIn", S::LoggedIn },
        { "Bravik::::LoggedIn", S::LoggedIn },
        { "Bravik::x::loggedin", S::CheckForUpdate },
        { "Bravik::x::LoggedIn\r\n", S::LoggedIn },
        { "Bravik::x::\xEF\xBF\xBDLoggedIn", S::LoggedIn },
        { "Bravik::LoggedIn", std::nullopt },
        { "bravik::x::LoggedIn", std::nullopt },
        { "Bravi", std::nullopt },
        { "", std::nullopt },
        { "Bravik:x:LoggedIn", std::nullopt },
        { " Bravik::x::LoggedIn", std::nullopt },
    };
    // The line is streamed after a failed expectation, so a broken case names itself in the
    // output.
    for (auto const& c : cases)
        EXPECT_EQ(parse_tray_state_line(c.line), c.state) << c.line;
}

TEST(StateLine, SerializesTheNameAsAJsonString)
{
    EXPECT_EQ(serialize_tray_state(TrayState::LoggedIn), "\"LoggedIn\"");
    EXPECT_EQ(serialize_tray_state(TrayState::LoggedOut), "\"LoggedOut\"");
    EXPECT_EQ(serialize_tray_state(TrayState::CheckForUpdate), "\"CheckForUpdate\"");
    EXPECT_EQ(serialize_tray_state(TrayState::Offline), "\"Offline\"");
}

/*
 * Exercises the tray: the menu built from the logged-in, offline and update flags and the
 * development variable, the launch-at-login check mark, the icon with its transparent fallback,
 * and the refresh that replaces menu and icon on the tray named main-tray. Each test starts an
 * application through the fixture, and some inject failures into the headless shell. Log records
 * are captured so tests can compare exact levels, targets and messages. The last test drives
 * apply_tray_state and waits for the refresh it requests.
 */
#include "src/helpers/launch_at_login.hpp"
#include "src/helpers/tray_helper.hpp"
#include "src/models/auth_state.hpp"
#include "src/plugins/tauri_plugin_process_manager.hpp"
#include "tests/src/app_fixture.hpp"

#include "platform/log/capture.hpp"

#include <gtest/gtest.h>

using namespace bravik_print_helper;
using namespace platform::shell;
using platform::log::CapturedRecord;
using platform::log::Level;

namespace {

// Expected log targets of the tray helper and the process manager, compared exactly against
// captured records.
constexpr const char* TRAY_TARGET = "bravik_print_helper::helpers::tray_helper";
constexpr const char* PM_TARGET = "bravik_print_helper::plugins::tauri_plugin_process_manager";

// Reduces a menu to its item ids, with each separator written as "-", so a whole layout compares
// as one vector.
std::vector<std::string> ids(const Menu& menu)
{
    std::vector<std::string> out;
    for (auto const& item : menu.items)
        out.push_back(item.kind == MenuItem::Kind::Separator ? "-" : item.id);
    return out;
}

class TrayLook : public test_support::AppFixture { };

}

TEST_F(TrayLook, StateMenuForEveryFlagCombination)
{
    // Each case holds the three flags given to build_tray_menu, whether the development variable
    // is set, the expected status text and the expected id layout. Offline shows "Offline"
    // whatever the login flag; otherwise the login flag picks "Connected" or "Not Connected". The
    // update flag adds "update" and the variable adds "dev", both after auto_launch.
    struct Case {
        bool logged_in, offline, update, dev;
        const char* status;
        std::vector<std::string> ids;
    } cases[] = {
        { false, false, false, false, "Not Connected",
            { "status", "-", "login", "-", "main", "auto_launch", "-", "quit" } },
        { true, false, false, false, "Connected",
            { "status", "-", "logout", "-", "main", "auto_launch", "-", "quit" } },
        { true, true, false, false, "Offline", { "status", "-", "logout", "-", "main", "auto_launch", "-", "quit" } },
        { false, true, false, false, "Offline", { "status", "-", "login", "-", "main", "auto_launch", "-", "quit" } },
        { false, false, true, false, "Not Connected",
            { "status", "-", "login", "-", "main", "auto_launch", "update", "-", "quit" } },
        { true, false, true, true, "Connected",
            { "status", "-", "logout", "-", "main", "auto_launch", "dev", "update", "-", "quit" } },
        { false, false, false, true, "Not Connected",
            { "status", "-", "login", "-", "main", "auto_launch", "dev", "-", "quit" } },
    };
    // One application serves every case, because the variable is read when each menu is built.
    auto app = start();
    for (auto const& c : cases) {
        // Setting the variable to an empty string is enough to add the dev item.
        if (c.dev)
            setenv(helpers::tray_helper::DEVELOPMENT_MODE_VARIABLE, "", 1);
        else
            unsetenv(helpers::tray_helper::DEVELOPMENT_MODE_VARIABLE);
        auto menu = helpers::tray_helper::build_tray_menu(app, c.logged_in, c.offline, c.update);
        ASSERT_TRUE(menu.has_value());
        EXPECT_EQ(ids(*menu), c.ids) << c.logged_in << c.offline << c.update << c.dev;
        // The status item is first and disabled, so it only displays state.
        EXPECT_EQ(menu->items[0].text, c.status);
        EXPECT_FALSE(menu->items[0].enabled);
        // Index 2 follows the status item and its separator, so it holds the login or logout
        // action.
        EXPECT_EQ(menu->items[2].text, c.logged_in ? "Log Out" : "Log In");
        // Index 5 is auto_launch, a check item whose mark is tested below.
        EXPECT_EQ(menu->items[5].kind, MenuItem::Kind::Check);
        EXPECT_EQ(menu->items.back().text, "Quit Bravik Print Helper");
    }
    // Cleared so the variable does not reach later tests in the same process.
    unsetenv(helpers::tray_helper::DEVELOPMENT_MODE_VARIABLE);
}

TEST_F(TrayLook, InitialMenuAndTheDevelopmentVariable)
{
    auto app = start();
    struct Case {
        const char* value; // nullptr: unset
        bool shown;
    } cases[] = { { nullptr, false }, { "", true }, { "1", true }, { "\xff\xfe", false } };
    for (auto const& c : cases) {
        if (c.value)
            setenv(helpers::tray_helper::DEVELOPMENT_MODE_VARIABLE, c.value, 1);
        else
            unsetenv(helpers::tray_helper::DEVELOPMENT_MODE_VARIABLE);
        // The initial menu has no login or auto_launch items and shows "Initializing..." as its
        // status.
        auto menu = helpers::tray_helper::build_initial_tray_menu(app);
        ASSERT_TRUE(menu.has_value());
        std::vector<std::string> expected { "status", "-", "main" };
        if (c.shown)
            expected.push_back("dev");
        expected.insert(expected.end(), { "-", "quit" });
        EXPECT_EQ(ids(*menu), expected) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(menu->items[0].text, "Initializing...");
    }
    unsetenv(helpers::tray_helper::DEVELOPMENT_MODE_VARIABLE);
}

TEST_F(TrayLook, LaunchAtLoginMarkFollowsTheService)
{
    auto app = start();
    // Reads the check mark of auto_launch from a freshly built menu, so each call reflects the
    // current state of the launch-at-login service.
    auto mark = [&] { return helpers::tray_helper::build_tray_menu(app, false, false, false)->items[5].checked; };
    EXPECT_FALSE(mark());
    ASSERT_TRUE(helpers::launch_at_login::enable(app).has_value());
    EXPECT_TRUE(mark());
    ASSERT_TRUE(helpers::launch_at_login::disable(app).has_value());
    EXPECT_FALSE(mark());
}

TEST_F(TrayLook, AFailedItemEndsTheBuildWithoutAPartialMenu)
{
    auto app = start();
    // Making item 3 fail ends the build with an error, and no menu is returned.
    running().headless().set_failures(headless::Failures {
        .menu_item_at = 3, .create_tray = {}, .set_tray_menu = {}, .set_tray_icon = {}, .create_window = {} });
    auto menu = helpers::tray_helper::build_tray_menu(app, true, false, false);
    ASSERT_FALSE(menu.has_value());
    EXPECT_FALSE(menu.error().empty());
}

TEST_F(TrayLook, IconFallbackIsTransparentAndLogged)
{
    // With the connected image removed, the load falls back and writes one Error record whose
    // message starts with the read failure.
    remove_resource("images/connected-macos.png");
    platform::log::clear_captured_records();
    auto icon = helpers::tray_helper::load_tray_icon(false);
    EXPECT_EQ(icon, helpers::tray_helper::fallback_tray_icon());
    // The fallback is a fixed image whose pixel buffer holds 1024 bytes.
    EXPECT_EQ(icon.rgba.size(), 1024u);
    auto records = platform::log::captured_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Error);
    EXPECT_EQ(records[0].target, TRAY_TARGET);
    EXPECT_TRUE(records[0].message.starts_with("Failed to read tray icon: ")) << records[0].message;

    // A file that exists but does not decode also falls back, again with one record.
    write_resource("images/connected-macos.png", "not a png at all");
    platform::log::clear_captured_records();
    EXPECT_EQ(helpers::tray_helper::load_tray_icon(false), helpers::tray_helper::fallback_tray_icon());
    EXPECT_EQ(platform::log::captured_records().size(), 1u);

    // The disconnected image is untouched; it is 44 pixels wide with four bytes per pixel, 44 × 44
    // × 4 = 7744 bytes.
    auto disconnected = helpers::tray_helper::load_tray_icon(true);
    EXPECT_EQ(disconnected.width, 44u);
    EXPECT_EQ(disconnected.rgba.size(), 44u * 44u * 4u);
}

TEST_F(TrayLook, RefreshBeforeTheTrayExistsWritesTwoErrorsOnly)
{
    auto app = start();
    platform::log::clear_captured_records();
    // With no tray created, both the menu step and the icon step run and each logs its own Error,
    // so exactly two records appear.
    plugins::tauri_plugin_process_manager::update_tray_menu(app, true, false, false);
    auto records = platform::log::captured_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(
        records[0], (CapturedRecord { Level::Error, PM_TARGET, "Tray 'main-tray' not found while updating menu" }));
    EXPECT_EQ(
        records[1], (CapturedRecord { Level::Error, TRAY_TARGET, "Tray 'main-tray' not found while setting icon" }));
}

TEST_F(TrayLook, RefreshReplacesMenuAndIconWithTheirOwnRecords)
{
    auto app = start();
    // The tray starts with the disconnected icon, so switching to connected is visible below.
    ASSERT_TRUE(create_tray(
        app, TraySpec { "main-tray", helpers::tray_helper::load_tray_icon(true), IconIsTemplate::Yes, {} }, {})
                    .has_value());
    auto connected = helpers::tray_helper::load_tray_icon(false);
    auto disconnected = helpers::tray_helper::load_tray_icon(true);
    // The two images must differ, or the icon checks below would prove nothing.
    ASSERT_NE(connected, disconnected);

    platform::log::clear_captured_records();
    plugins::tauri_plugin_process_manager::update_tray_menu(app, true, false, false);
    auto tray = running().headless().tray("main-tray");
    EXPECT_EQ(tray->menu.items[0].text, "Connected");
    EXPECT_EQ(tray->icon, connected);
    // The tray was created with a template icon, and the refresh sets the flag to No.
    EXPECT_EQ(tray->icon_is_template, IconIsTemplate::No);
    EXPECT_EQ(platform::log::captured_records(),
        (std::vector<CapturedRecord> { { Level::Info, PM_TARGET, "Updated tray menu" } }));

    // Offline shares the disconnected image; a failed build is an Info record and the icon still changes.
    running().headless().set_failures(headless::Failures {
        .menu_item_at = 0, .create_tray = {}, .set_tray_menu = {}, .set_tray_icon = {}, .create_window = {} });
    // Failing item 0 makes the menu build fail: it is logged as Info, the previous menu stays and
    // the icon still switches to disconnected for offline.
    platform::log::clear_captured_records();
    plugins::tauri_plugin_process_manager::update_tray_menu(app, true, true, false);
    tray = running().headless().tray("main-tray");
    EXPECT_EQ(tray->menu.items[0].text, "Connected") << "the old menu stays";
    EXPECT_EQ(tray->icon, disconnected);
    auto records = platform::log::captured_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Info);
    EXPECT_TRUE(records[0].message.starts_with("Failed to build tray menu: "));

    // Both setters now fail. The menu failure is logged at Info by the process manager and the
    // icon failure at Error by the tray helper, in that order.
    running().headless().set_failures(headless::Failures { .menu_item_at = {},
        .create_tray = {},
        .set_tray_menu = "menu refused",
        .set_tray_icon = "icon refused",
        .create_window = {} });
    platform::log::clear_captured_records();
    plugins::tauri_plugin_process_manager::update_tray_menu(app, false, false, false);
    EXPECT_EQ(platform::log::captured_records(),
        (std::vector<CapturedRecord> {
            { Level::Info, PM_TARGET, "Failed to update tray menu: menu refused" },
            { Level::Error, TRAY_TARGET, "Failed to set tray icon: icon refused" },
        }));
}

TEST_F(TrayLook, ApplyTrayStateSetsFlagsAndRefreshesExceptForCheckForUpdate)
{
    using plugins::tauri_plugin_process_manager::TrayState;
    auto app = start();
    // A tray must exist for the refreshes to count replacements on it.
    ASSERT_TRUE(create_tray(app, TraySpec { "main-tray", {}, IconIsTemplate::Yes, {} }, {}).has_value());
    // The refresh is asked for without waiting and reads the application's flags when it runs.
    auto& auth = *get_managed_state<models::auth_state::AuthenticationState>(app);
    // The update flag is set first; apply_tray_state leaves it alone and each rebuilt menu must
    // show the update item.
    auth.with_lock([](auto& f) { f.update_available = true; });
    // Flags are in the order logged_in, offline, update_available. Offline sets the first two;
    // CheckForUpdate changes nothing and asks for no refresh, so the count stays at 1. Each
    // LoggedIn asks for a refresh even when the flags do not change (2, then 3), and LoggedOut
    // clears logged_in (4).
    struct Step {
        TrayState state;
        models::auth_state::AuthFlags flags;
        int menus;
    } steps[] = {
        { TrayState::Offline, { true, true, true }, 1 },
        { TrayState::CheckForUpdate, { true, true, true }, 1 },
        { TrayState::LoggedIn, { true, false, true }, 2 },
        { TrayState::LoggedIn, { true, false, true }, 3 },
        { TrayState::LoggedOut, { false, false, true }, 4 },
    };
    for (auto const& step : steps) {
        plugins::tauri_plugin_process_manager::apply_tray_state(step.state, auth, app);
        EXPECT_EQ(auth.snapshot(), step.flags);
        // The refresh is asynchronous, so the replacement count is polled until it matches rather
        // than read once.
        EXPECT_TRUE(test_support::eventually([&] {
            return running().headless().tray("main-tray")->menu_replacements == step.menus;
        })) << running().headless().tray("main-tray")->menu_replacements
            << " menus, " << step.menus << " expected";
    }
    auto menu = running().headless().tray("main-tray")->menu;
    // With update_available still set, "update" is third from the end, before the separator and
    // quit.
    EXPECT_EQ(menu.items[menu.items.size() - 3].id, "update");
}

// The GTK backend's status items, read and clicked the way an indicator host does: over the session bus, from a
// connection of its own (com.canonical.dbusmenu for the menu, org.kde.StatusNotifierItem for the icon).
#include "driver.hpp"

#include "platform/shell/gtk/gobject_ref.hpp"
#include "tests/support/tray_bus.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <png.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace platform::shell;
using namespace platform::shell::gtk;
using namespace platform::shell::gtk::testing;

namespace {

using test_support::labels_of;
using test_support::TrayBusClient;
using test_support::TrayMenuItem;

// Builds width*height pixels of four bytes each. For example, a 2x2 image yields 16 bytes of r, g,
// b, a repeated.
Image solid(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a)
{
    Image image { width, height, {} };
    for (std::uint32_t i = 0; i < width * height; ++i)
        image.rgba.insert(image.rgba.end(), { r, g, b, a });
    return image;
}

// Uses libpng's simplified API. Returns nullopt if the file cannot be opened or decoded, so a
// missing icon never compares equal to an Image.
std::optional<Image> read_png(const std::filesystem::path& path)
{
    png_image png {};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str()))
        return std::nullopt;
    // Set after the header is read, so the decoder converts any stored format to 8-bit RGBA.
    // PNG_IMAGE_SIZE then gives width*height*4 bytes.
    png.format = PNG_FORMAT_RGBA;
    Image image { png.width, png.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(png)) };
    // A stride of 0 means tightly packed rows, and no colormap is needed for RGBA output.
    if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr))
        return std::nullopt;
    return image;
}

MenuItem plain(std::string id, std::string text, bool enabled = true)
{
    return { MenuItem::Kind::Plain, std::move(id), std::move(text), enabled, false };
}
// Check items built here are always enabled.
MenuItem check(std::string id, std::string text, bool checked)
{
    return { MenuItem::Kind::Check, std::move(id), std::move(text), true, checked };
}
// Separators carry an empty id and empty text.
MenuItem separator()
{
    return { MenuItem::Kind::Separator, "", "", true, false };
}

// Clicks as the core sees them, with whether each arrived on the main thread.
struct Clicks {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen;
    bool all_on_main = true;

    void attach(GtkBackend& backend)
    {
        BackendCallbacks callbacks;
        // Captures backend by reference, so the callbacks must not be used after the backend is
        // gone.
        callbacks.on_menu_click = [this, &backend](const std::string& tray, const std::string& item) {
            std::lock_guard lock(mutex);
            // Stays false once any click arrives off the main thread.
            all_on_main = all_on_main && backend.is_main_thread();
            seen.emplace_back(tray, item);
        };
        backend.set_callbacks(std::move(callbacks));
    }
    // Returns a copy taken under the lock, so checks never see the vector while it is being
    // appended to.
    std::vector<std::pair<std::string, std::string>> snapshot()
    {
        std::lock_guard lock(mutex);
        return seen;
    }
};

// Returns the dbusmenu id of the first item with that label, or -1 if none matches.
int id_of(const std::vector<TrayMenuItem>& items, std::string_view label)
{
    for (const auto& item : items)
        if (item.label == label)
            return item.id;
    return -1;
}

class GtkTray : public ::testing::Test {
protected:
    // Each test gets its own backend in a fresh folder. The test fails here if no session bus is
    // reachable, and clicks are recorded from the start.
    void SetUp() override
    {
        backend = make_test_backend("bph-tray-test", dir.path());
        ASSERT_TRUE(backend);
        ASSERT_TRUE(bus.connected()) << "needs a session bus: run under dbus-run-session";
        clicks.attach(*backend);
    }

    // Reads the layout until its labels are `expected`.
    std::vector<TrayMenuItem> layout_when(
        Driver& driver, const std::string& tray_id, const std::vector<std::string>& expected)
    {
        std::vector<TrayMenuItem> last;
        // tray_export runs on the main thread. value_or(nullopt) merges an on_main result that
        // never arrived with an unknown tray, and both give an empty result.
        auto tray = driver.on_main([&] { return backend->tray_export(tray_id); }).value_or(std::nullopt);
        if (!tray)
            return last;
        // Polls the bus until the labels match. last keeps the final reading either way, so the
        // caller's assertion shows what was actually exported.
        driver.eventually([&] {
            last = bus.layout(tray->bus_name, tray->object_path).value_or(std::vector<TrayMenuItem> {});
            return labels_of(last) == expected;
        });
        return last;
    }

    TempDir dir;
    std::unique_ptr<GtkBackend> backend;
    TrayBusClient bus;
    Clicks clicks;
};

// Separators show as "---", matching the separator items at positions 1 and 5 of start_tray.
const std::vector<std::string> START_LABELS { "Initializing...", "---", "Open Bravik Print Helper", "Launch at Login",
    "Beta", "---", "Quit Bravik Print Helper" };

// A 2x2 template icon and seven items. status is disabled, auto_launch is checked, and beta is
// unchecked.
TraySpec start_tray()
{
    return { "main-tray", solid(2, 2, 10, 20, 30, 255), IconIsTemplate::Yes,
        Menu { { plain("status", "Initializing...", false), separator(), plain("main", "Open Bravik Print Helper"),
            check("auto_launch", "Launch at Login", true), check("beta", "Beta", false), separator(),
            plain("quit", "Quit Bravik Print Helper") } } };
}

}

TEST_F(GtkTray, MenuIsExportedOnTheSessionBusAndClicksReachTheCoreOnTheMainThread)
{
    bool in_time = drive(*backend, [&](Driver& driver) {
        // optional(true) requires both that on_main ran the call and that create_tray succeeded.
        ASSERT_EQ(driver.on_main([&] { return backend->create_tray(start_tray()).has_value(); }), std::optional(true));
        auto items = layout_when(driver, "main-tray", START_LABELS);
        ASSERT_EQ(labels_of(items), START_LABELS);
        auto tray = *driver.on_main([&] { return backend->tray_export("main-tray"); }).value();
        EXPECT_EQ(tray.indicator_id, "bph-tray-test");
        // The object path is derived from the indicator id with '-' turned into '_':
        // "bph-tray-test" becomes "bph_tray_test".
        EXPECT_EQ(tray.object_path, "/org/ayatana/NotificationItem/bph_tray_test");

        EXPECT_FALSE(items[0].enabled);
        EXPECT_EQ(items[1].type, "separator");
        EXPECT_TRUE(items[2].enabled);
        EXPECT_EQ(items[2].toggle_type, "");
        EXPECT_EQ(items[3].toggle_type, "checkmark");
        // For a checkmark item, toggle_state 1 means checked and 0 means unchecked.
        EXPECT_EQ(items[3].toggle_state, 1);
        EXPECT_EQ(items[4].toggle_type, "checkmark");
        EXPECT_EQ(items[4].toggle_state, 0);
        // Setting the check mark while building must not look like a click.
        EXPECT_TRUE(clicks.snapshot().empty());

        // Clicks are sent from the test's own bus connection, the way an indicator host sends
        // them.
        ASSERT_TRUE(bus.click(tray.bus_name, tray.object_path, id_of(items, "Open Bravik Print Helper")));
        ASSERT_TRUE(bus.click(tray.bus_name, tray.object_path, id_of(items, "Launch at Login")));
        // Waits for the first two clicks, so that after the next two sends the count can reach 3
        // only through quit. The final comparison then shows the disabled item added no click.
        EXPECT_TRUE(driver.eventually([&] { return clicks.snapshot().size() >= 2; }));
        // A disabled item is text only.
        ASSERT_TRUE(bus.click(tray.bus_name, tray.object_path, id_of(items, "Initializing...")));
        ASSERT_TRUE(bus.click(tray.bus_name, tray.object_path, id_of(items, "Quit Bravik Print Helper")));
        EXPECT_TRUE(driver.eventually([&] { return clicks.snapshot().size() >= 3; }));
    });
    ASSERT_TRUE(in_time);
    using Click = std::pair<std::string, std::string>;
    // Clicks must arrive in the order they were sent, tagged with the tray id and the item id.
    EXPECT_EQ(clicks.snapshot(),
        (std::vector<Click> { { "main-tray", "main" }, { "main-tray", "auto_launch" }, { "main-tray", "quit" } }));
    EXPECT_TRUE(clicks.all_on_main);
}

TEST_F(GtkTray, ReplacingTheMenuShowsOnlyTheNewItemsAndARefusedMenuKeepsTheOld)
{
    const std::vector<std::string> state_labels { "Connected", "---", "Log Out", "Update available" };
    BackendCallbacks callbacks;
    // Replaces the callbacks set in SetUp. The lock is taken directly because this handler writes
    // seen itself.
    callbacks.on_menu_click = [&](const std::string& tray, const std::string& item) {
        std::lock_guard lock(clicks.mutex);
        clicks.seen.emplace_back(tray, item);
        // What the core does on a click: build a new menu and replace the one that was clicked.
        if (item == "logout") {
            // Called from inside the click callback, which arrives on the main thread, so the menu
            // is replaced while the click is still being handled.
            EXPECT_TRUE(backend->set_tray_menu(
                tray, Menu { { plain("status", "Not Connected", false), separator(), plain("login", "Log In") } }));
        }
    };
    backend->set_callbacks(std::move(callbacks));

    bool in_time = drive(*backend, [&](Driver& driver) {
        ASSERT_EQ(driver.on_main([&] { return backend->create_tray(start_tray()).has_value(); }), std::optional(true));
        ASSERT_EQ(labels_of(layout_when(driver, "main-tray", START_LABELS)), START_LABELS);

        Menu state { { plain("status", "Connected", false), separator(), plain("logout", "Log Out"),
            plain("update", "Update available") } };
        ASSERT_EQ(driver.on_main([&] { return backend->set_tray_menu("main-tray", state).has_value(); }),
            std::optional(true));
        auto items = layout_when(driver, "main-tray", state_labels);
        ASSERT_EQ(labels_of(items), state_labels);

        // Refused: an item without id. The shown menu stays as it was.
        Menu broken { { plain("", "No id") } };
        auto refused = driver.on_main([&] { return backend->set_tray_menu("main-tray", broken); });
        ASSERT_TRUE(refused);
        EXPECT_FALSE(refused->has_value());
        // An unknown tray id is refused as well.
        auto unknown = driver.on_main([&] { return backend->set_tray_menu("no-such-tray", state); });
        ASSERT_TRUE(unknown);
        EXPECT_FALSE(unknown->has_value());
        auto tray = *driver.on_main([&] { return backend->tray_export("main-tray"); }).value();
        // Read once without polling: the menu shown must still be the state menu straight after
        // the refusals.
        EXPECT_EQ(labels_of(bus.layout(tray.bus_name, tray.object_path).value_or(std::vector<TrayMenuItem> {})),
            state_labels);

        ASSERT_TRUE(bus.click(tray.bus_name, tray.object_path, id_of(items, "Log Out")));
        // Waits for the menu that the logout click built.
        auto after = layout_when(driver, "main-tray", { "Not Connected", "---", "Log In" });
        ASSERT_EQ(labels_of(after), (std::vector<std::string> { "Not Connected", "---", "Log In" }));
        ASSERT_TRUE(bus.click(tray.bus_name, tray.object_path, id_of(after, "Log In")));
        // Two clicks are expected: logout, which rebuilt the menu, and login on the new menu.
        EXPECT_TRUE(driver.eventually([&] { return clicks.snapshot().size() >= 2; }));
    });
    ASSERT_TRUE(in_time);
    using Click = std::pair<std::string, std::string>;
    EXPECT_EQ(clicks.snapshot(), (std::vector<Click> { { "main-tray", "logout" }, { "main-tray", "login" } }));
}

// The icon is written as a PNG into the backend's 0700 runtime folder. Every change, even to
// identical pixels, gets a new file name and removes the old file. A refused image keeps the
// current one, and destroying the backend removes the folder.
TEST_F(GtkTray, IconIsAPngInAPrivateDirectoryWithANewNameOnEveryChange)
{
    std::filesystem::path runtime_dir;
    bool in_time = drive(*backend, [&](Driver& driver) {
        auto spec = start_tray();
        ASSERT_EQ(driver.on_main([&] { return backend->create_tray(spec).has_value(); }), std::optional(true));
        auto first = *driver.on_main([&] { return backend->tray_export("main-tray"); }).value();
        runtime_dir = driver.on_main([&] { return backend->runtime_dir(); }).value_or(std::filesystem::path {});
        ASSERT_FALSE(runtime_dir.empty());
        // The runtime folder sits directly inside the folder passed to make_test_backend.
        EXPECT_EQ(runtime_dir.parent_path(), dir.path());
        struct stat info { };
        ASSERT_EQ(::stat(runtime_dir.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_TRUE(first.icon_path.is_absolute());
        EXPECT_EQ(first.icon_path.parent_path(), runtime_dir);
        EXPECT_EQ(first.icon_is_template, IconIsTemplate::Yes);
        // Decoded pixel for pixel, the file must equal the icon that was passed in.
        EXPECT_EQ(read_png(first.icon_path), spec.icon);
        // The host sees the icon name as the file's absolute path.
        EXPECT_TRUE(driver.eventually(
            [&] { return bus.icon_name(first.bus_name, first.object_path) == first.icon_path.string(); }));

        auto connected = solid(3, 1, 0, 200, 0, 128);
        ASSERT_EQ(driver.on_main(
                      [&] { return backend->set_tray_icon("main-tray", connected, IconIsTemplate::No).has_value(); }),
            std::optional(true));
        auto second = *driver.on_main([&] { return backend->tray_export("main-tray"); }).value();
        EXPECT_NE(second.icon_path, first.icon_path);
        // The previous file is removed once the new one is in place.
        EXPECT_FALSE(std::filesystem::exists(first.icon_path));
        EXPECT_EQ(read_png(second.icon_path), connected);
        EXPECT_EQ(second.icon_is_template, IconIsTemplate::No);
        EXPECT_TRUE(driver.eventually(
            [&] { return bus.icon_name(second.bus_name, second.object_path) == second.icon_path.string(); }));

        // The same pixels again still get a new file, or the host would keep its cached image.
        ASSERT_EQ(driver.on_main(
                      [&] { return backend->set_tray_icon("main-tray", connected, IconIsTemplate::No).has_value(); }),
            std::optional(true));
        auto third = *driver.on_main([&] { return backend->tray_export("main-tray"); }).value();
        EXPECT_NE(third.icon_path, second.icon_path);

        // A 4x4 image needs 64 bytes, and 10 do not fit, so the icon is refused.
        Image broken { 4, 4, std::vector<std::uint8_t>(10, 0) };
        auto refused = driver.on_main([&] { return backend->set_tray_icon("main-tray", broken, IconIsTemplate::No); });
        ASSERT_TRUE(refused);
        EXPECT_FALSE(refused->has_value());
        auto kept = *driver.on_main([&] { return backend->tray_export("main-tray"); }).value();
        EXPECT_EQ(kept.icon_path, third.icon_path);
        EXPECT_EQ(read_png(kept.icon_path), connected);
        // Only the current icon remains in the folder.
        EXPECT_EQ(
            std::distance(std::filesystem::directory_iterator(runtime_dir), std::filesystem::directory_iterator {}), 1);
    });
    ASSERT_TRUE(in_time);
    // Destroying the backend must remove its runtime folder.
    backend.reset();
    EXPECT_FALSE(runtime_dir.empty());
    EXPECT_FALSE(std::filesystem::exists(runtime_dir));
}

// Whether the runtime folder was removed, replaced by a file, or replaced by a link, the next icon
// change must recreate a real 0700 folder at the same path.
TEST_F(GtkTray, AnIconChangeAfterTheFolderWentAwayMakesItAgain)
{
    auto elsewhere = dir.path() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    // elsewhere is itself a 0700 folder, so following the link would pass the mode check. The
    // emptiness check at the end catches that instead.
    std::filesystem::permissions(elsewhere, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> take_away;
    } cases[] = {
        { "removed", [](const std::filesystem::path& folder) { std::filesystem::remove_all(folder); } },
        { "a file in its place",
            [](const std::filesystem::path& folder) {
                std::filesystem::remove_all(folder);
                std::ofstream(folder) << "in the way";
            } },
        { "a link to another private folder in its place",
            [&](const std::filesystem::path& folder) {
                std::filesystem::remove_all(folder);
                std::filesystem::create_directory_symlink(elsewhere, folder);
            } },
    };
    bool in_time = drive(*backend, [&](Driver& driver) {
        ASSERT_EQ(driver.on_main([&] { return backend->create_tray(start_tray()).has_value(); }), std::optional(true));
        // Incremented per case, giving red values 1, 2 and 3, so each case writes a different
        // icon.
        std::uint8_t shade = 0;
        for (auto const& c : cases) {
            SCOPED_TRACE(c.what);
            auto folder = driver.on_main([&] { return backend->runtime_dir(); }).value_or(std::filesystem::path {});
            ASSERT_FALSE(folder.empty());
            c.take_away(folder);

            auto icon = solid(2, 1, ++shade, 0, 0, 255);
            auto changed
                = driver.on_main([&] { return backend->set_tray_icon("main-tray", icon, IconIsTemplate::No); });
            ASSERT_TRUE(changed);
            ASSERT_TRUE(changed->has_value()) << changed->error();
            auto tray = *driver.on_main([&] { return backend->tray_export("main-tray"); }).value();
            // The icon goes back into the same path, not into a new folder.
            EXPECT_EQ(tray.icon_path.parent_path(), folder);
            struct stat info { };
            // lstat makes the check fail if the path is still the link and not a real directory.
            ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_EQ(info.st_mode & 07777, 0700u);
            EXPECT_EQ(read_png(tray.icon_path), icon);
            EXPECT_TRUE(driver.eventually(
                [&] { return bus.icon_name(tray.bus_name, tray.object_path) == tray.icon_path.string(); }));
        }
    });
    ASSERT_TRUE(in_time);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << "a link was followed";
}

// Bad specs are refused without leaving a tray behind, a duplicate id is refused, and a second
// tray gets its own indicator id and menu.
TEST_F(GtkTray, CreationRefusesBadInputAndASecondTrayGetsItsOwnIndicator)
{
    bool in_time = drive(*backend, [&](Driver& driver) {
        struct Case {
            const char* what;
            TraySpec spec;
        };
        // The cases are an empty tray id, a menu item with no id, a 2x2 image with 3 bytes where
        // 16 are needed, and a 0x0 image.
        std::vector<Case> cases {
            { "empty id", { "", solid(1, 1, 0, 0, 0, 0), IconIsTemplate::No, {} } },
            { "item without id",
                { "bad-item", solid(1, 1, 0, 0, 0, 0), IconIsTemplate::No, Menu { { plain("", "x") } } } },
            { "pixels do not fit the size",
                { "bad-icon", Image { 2, 2, std::vector<std::uint8_t>(3, 0) }, IconIsTemplate::No, {} } },
            { "empty image", { "empty-icon", Image {}, IconIsTemplate::No, {} } },
        };
        for (const auto& c : cases) {
            auto result = driver.on_main([&] { return backend->create_tray(c.spec); });
            ASSERT_TRUE(result) << c.what;
            EXPECT_FALSE(result->has_value()) << c.what;
            // value_or(true) makes an on_main result that never arrived count as a failure.
            EXPECT_FALSE(driver.on_main([&] { return backend->tray_export(c.spec.id).has_value(); }).value_or(true))
                << c.what;
        }

        ASSERT_EQ(driver.on_main([&] { return backend->create_tray(start_tray()).has_value(); }), std::optional(true));
        // Same id as the tray just created, so it is refused.
        auto duplicate = driver.on_main([&] { return backend->create_tray(start_tray()); });
        ASSERT_TRUE(duplicate);
        EXPECT_FALSE(duplicate->has_value());

        TraySpec other { "other", solid(1, 1, 1, 2, 3, 4), IconIsTemplate::No, Menu { { plain("hello", "Hello") } } };
        ASSERT_EQ(driver.on_main([&] { return backend->create_tray(other).has_value(); }), std::optional(true));
        auto exported = *driver.on_main([&] { return backend->tray_export("other"); }).value();
        // "-other" is appended to the name, while the first tray's indicator id was the name
        // alone.
        EXPECT_EQ(exported.indicator_id, "bph-tray-test-other");
        EXPECT_EQ(labels_of(layout_when(driver, "other", { "Hello" })), std::vector<std::string> { "Hello" });
        EXPECT_EQ(labels_of(layout_when(driver, "main-tray", START_LABELS)), START_LABELS);
    });
    ASSERT_TRUE(in_time);
}

// Plain and check items need a non-empty id, and every item needs UTF-8 text. "caf\xC3" ends in
// the middle of a sequence, and "a\0b" holds a NUL; both must fail. Empty text is allowed.
TEST(GtkMenuItems, ValidationNeedsAnIdAndUtf8TextExceptForSeparators)
{
    TempDir dir;
    auto backend = make_test_backend("bph-tray-test", dir.path());
    ASSERT_TRUE(backend);
    struct Case {
        MenuItem item;
        bool valid;
    };
    std::vector<Case> cases {
        { plain("main", "Open"), true },
        { check("auto", "Launch at Login", true), true },
        { separator(), true },
        { plain("", "Open"), false },
        { check("", "Launch", false), false },
        { plain("bad", std::string("caf\xC3", 4)), false },
        { plain("nul", std::string("a\0b", 3)), false },
        { plain("empty-text", ""), true },
    };
    for (const auto& c : cases)
        EXPECT_EQ(backend->validate_menu_item(c.item).has_value(), c.valid)
            << "id '" << c.item.id << "' text '" << c.item.text << "'";
}

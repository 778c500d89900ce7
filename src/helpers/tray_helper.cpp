/*
 * Builds the tray's two menus through the shell and loads the tray icon from the resources
 * directory. `MenuAssembly` collects items in call order and hands them to the shell's menu
 * builder in `finish`, so each menu function only lists its items and returns what `finish` gives.
 * Icon loading reads the file's bytes, decodes them and falls back to a blank image on any
 * failure. `set_tray_icon` then finds the tray by `TRAY_ID` and logs its failures instead of
 * returning them.
 */
#include "src/helpers/tray_helper.hpp"

#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "src/helpers/launch_at_login.hpp"
#include "src/helpers/resource_helper.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace bravik_print_helper::helpers::tray_helper {

using namespace platform::shell;

namespace {

constexpr platform::log::Target LOG { "bravik_print_helper::helpers::tray_helper" };

// Collects items in order; the first item the shell fails to create ends the build with that error.
class MenuAssembly {
public:
    // Keeps only a reference to the handle, so an assembly must not outlive the `AppHandle` it was
    // given; each menu function uses it as a local within one call.
    explicit MenuAssembly(const AppHandle& app) : m_app(app) { }

    void add(std::expected<MenuItem, std::string> item)
    {
        // Once an error is stored, later items are dropped, so `finish` reports the first failure,
        // not the last.
        if (m_error)
            return;
        if (!item)
            m_error = item.error();
        else
            m_items.push_back(std::move(*item));
    }
    void item(const char* id, const char* text, bool enabled = true)
    {
        // After an error the shell is not even asked to create the item, so a menu that will not
        // be built costs no further shell calls.
        if (!m_error)
            add(create_menu_item(m_app, id, text, enabled));
    }
    void separator()
    {
        if (!m_error)
            add(create_menu_separator(m_app));
    }

    std::expected<Menu, std::string> finish()
    {
        if (m_error)
            return std::unexpected(*m_error);
        return build_menu(m_app, std::move(m_items));
    }

private:
    const AppHandle& m_app;
    std::vector<MenuItem> m_items;
    std::optional<std::string> m_error;
};

std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
    // Reads the stream to its end; the extra parentheses keep the line from parsing as a function
    // declaration. An empty file gives an empty vector, not an error.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only `bad()` counts as a read failure: reaching end of file also sets the fail bit, and that
    // must not reject a complete read.
    if (in.bad())
        return std::unexpected(fmt::format("cannot read {}", path.string()));
    return bytes;
}

}

bool development_mode_enabled()
{
    const char* value = std::getenv(DEVELOPMENT_MODE_VARIABLE);
    return value && platform::text::is_valid_utf8(value);
}

std::expected<Menu, std::string> build_initial_tray_menu(const AppHandle& app)
{
    MenuAssembly menu(app);
    // Disabled placeholder; `build_tray_menu` later replaces the whole menu with the real status.
    menu.item("status", "Initializing...", false);
    menu.separator();
    menu.item("main", "Open Bravik Print Helper");
    if (development_mode_enabled())
        menu.item("dev", "Developer Menu");
    menu.separator();
    menu.item("quit", "Quit Bravik Print Helper");
    return menu.finish();
}

MenuItem update_menu_item_builder()
{
    // `build_tray_menu` reads only `id`, `text` and `enabled` from this value and creates the real
    // item through the shell.
    return MenuItem { MenuItem::Kind::Plain, "update", "Update available", true, false };
}

std::expected<Menu, std::string> build_tray_menu(
    const AppHandle& app, bool logged_in, bool offline, bool update_available)
{
    MenuAssembly menu(app);
    // Offline takes precedence over login: offline = true with logged_in = true shows "Offline".
    menu.item("status", offline ? "Offline" : logged_in ? "Connected" : "Not Connected", false);
    menu.separator();
    if (logged_in)
        menu.item("logout", "Log Out");
    else
        menu.item("login", "Log In");
    menu.separator();
    menu.item("main", "Open Bravik Print Helper");
    // A failed query shows the mark off, without a record.
    bool launch_at_login = launch_at_login::is_enabled(app).value_or(false);
    // Added through `add` because `item` makes plain items only; a failure here still ends the
    // build like any other item.
    menu.add(create_check_menu_item(app, "auto_launch", "Launch at Login", true, launch_at_login));
    if (development_mode_enabled())
        menu.item("dev", "Developer Menu");
    if (update_available) {
        auto update = update_menu_item_builder();
        menu.add(create_menu_item(app, update.id, update.text, update.enabled));
    }
    menu.separator();
    menu.item("quit", "Quit Bravik Print Helper");
    return menu.finish();
}

Image fallback_tray_icon()
{
    // 16 × 16 pixels at four bytes each gives 1024 bytes, all zero.
    return Image { 16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0) };
}

Image load_tray_icon(bool disconnected)
{
    auto path = resource_helper::resources_dir() / "images"
        / (disconnected ? "disconnected-macos.png" : "connected-macos.png");
    auto bytes = read_whole_file(path);
    // A read error is carried into the same result as a decode error, so a single log line covers
    // both cases.
    std::expected<Image, std::string> image = bytes ? decode_icon_bytes(*bytes) : std::unexpected(bytes.error());
    if (image)
        return std::move(*image);
    LOG.error("Failed to read tray icon: {}", image.error());
    return fallback_tray_icon();
}

void set_tray_icon(const AppHandle& app, bool disconnected)
{
    auto image = load_tray_icon(disconnected);
    // The icon is loaded before the tray lookup, so a missing tray still costs a file read and
    // decode.
    auto tray = find_tray(app, TRAY_ID);
    if (!tray) {
        LOG.error("Tray 'main-tray' not found while setting icon");
        return;
    }
    // The failure is only logged; callers get no result to act on.
    if (auto set = set_icon_of_tray(*tray, std::move(image)); !set)
        LOG.error("Failed to set tray icon: {}", set.error());
}

}

#include "src/app.hpp"

#include "platform/log/log.hpp"
#include "src/helpers/launch_at_login.hpp"
#include "src/helpers/tray_helper.hpp"
#include "src/plugins/tauri_plugin_process_manager.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace bravik_print_helper {

using namespace platform::shell;

namespace {

constexpr platform::log::Target LOG { "bravik_print_helper" };

bool marker_exists(const std::filesystem::path& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void first_run_launch_at_login(const AppHandle& app, const std::filesystem::path& config_dir)
{
    // Anything but a clear "enabled" counts as disabled.
    if (!helpers::launch_at_login::is_enabled(app).value_or(false)) {
        if (auto enabled = helpers::launch_at_login::enable(app); enabled)
            LOG.info("AutoLaunch enabled on first run");
        else
            LOG.error("Failed to enable auto launch: {}", enabled.error());
    }
    std::error_code ignored;
    std::filesystem::create_directories(config_dir, ignored);
    auto marker = config_dir / "autolaunch.prefs";
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        LOG.error("Failed to create autolaunch.prefs: {}", std::strerror(errno));
        return;
    }
    ::close(fd);
}

}

std::expected<void, std::string> app_setup(const AppHandle& app)
{
    (void)set_activation_policy(app, ActivationPolicy::Accessory);

    auto menu = helpers::tray_helper::build_initial_tray_menu(app);
    if (!menu)
        return std::unexpected(menu.error());
    TraySpec spec { helpers::tray_helper::TRAY_ID, helpers::tray_helper::load_tray_icon(true), IconIsTemplate::Yes, std::move(*menu) };
    auto tray = create_tray(app, std::move(spec), [](const AppHandle&, const std::string&) { });
    if (!tray)
        return std::unexpected(tray.error());

    auto config_dir = resolve_app_config_dir(app);
    if (!config_dir)
        return std::unexpected(config_dir.error());
    if (!marker_exists(*config_dir / "autolaunch.prefs"))
        first_run_launch_at_login(app, *config_dir);
    return {};
}

void on_window_destroyed_handler(const AppHandle& app, const std::string& label, const WindowEvent& event)
{
    if (event.kind != WindowEventKind::Destroyed)
        return;
    std::size_t others = 0;
    for (auto const& window : list_webview_windows(app))
        others += window.label() != label;
    if (others == 0)
        (void)set_activation_policy(app, ActivationPolicy::Accessory);
}

void on_second_instance(const AppHandle& app, const std::vector<std::string>&, const std::string&)
{
    LOG.info("Second instance launched, focusing existing window");
    if (auto main = find_webview_window(app, "main"))
        (void)focus_window(*main);
}

}

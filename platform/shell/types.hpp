// Value types shared by the shell core and its backends. Plain data; no behaviour, no threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::shell {

// RGBA, 8 bits per channel, rows top to bottom.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
    bool operator==(const Image&) const = default;
};

enum class ActivationPolicy { Regular, Accessory };
enum class IconIsTemplate : bool { No = false, Yes = true };

struct MenuItem {
    enum class Kind { Plain, Check, Separator };
    Kind kind = Kind::Plain;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    bool operator==(const MenuItem&) const = default;
};

struct Menu {
    std::vector<MenuItem> items;
    bool operator==(const Menu&) const = default;
};

struct TraySpec {
    std::string id;
    Image icon;
    IconIsTemplate icon_is_template = IconIsTemplate::No;
    Menu menu;
};

struct WindowSpec {
    std::string label;
    // Path of the app scheme, "" or "/update"; the page loads app://localhost/<route>.
    std::string route;
    std::string title;
    double width = 800;
    double height = 600;
    bool resizable = false;
    bool focused = true;
};

// What the asset server answers for one app-scheme request.
struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::uint8_t> body;
};

// A reply to one page call: ok with a JSON value, or an error with a JSON value; both as JSON text.
using PageReply = std::function<void(bool ok, std::string json_text)>;

}

// Model: stateless.
#include "platform/shell/gtk/app_uri.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace platform::shell::gtk {

namespace {

// Both the bare origin and every path under it count as app addresses; route addresses are built
// by appending to it.
constexpr std::string_view APP_ORIGIN = "app://localhost";
// WebKit reads this allow list up to the nullptr that ends it, so the array must keep that
// terminator.
constexpr const char* APP_ORIGIN_PATTERNS[] = { "app://localhost/*", nullptr };

// Replies come back by call id; a call that is not a text is passed on as null, which the shell refuses as before.
constexpr std::string_view BRIDGE_SCRIPT = R"((() => {
  const pending = new Map();
  let next = 0;
  window.addEventListener("shell-channel-reply", (event) => {
    let reply;
    try { reply = JSON.parse(event.detail); } catch { return; }
    const resolve = pending.get(reply.id);
    if (!resolve) return;
    pending.delete(reply.id);
    resolve(reply.answer);
  });
  const ipc = Object.freeze({
    postMessage(message) {
      const id = ++next;
      return new Promise((resolve) => {
        pending.set(id, resolve);
        const detail = JSON.stringify({ id, text: typeof message === "string" ? message : null });
        window.dispatchEvent(new CustomEvent("shell-channel-call", { detail }));
      });
    },
  });
  Object.defineProperty(window, "webkit", { value: Object.freeze({ messageHandlers: Object.freeze({ ipc }) }) });
})();)";

// Runs in the channel world, where the real handler lives: each call event carries an id and the
// text, the text goes to the handler, and its value goes back as a reply event with the same id.
// When the handler's promise rejects, the reply is an {ok: false, error} object instead. Details
// that are not strings or not JSON are dropped.
constexpr std::string_view WORLD_SCRIPT = R"((() => {
  const channel = window.webkit.messageHandlers.ipc;
  const answer = (id, value) =>
    window.dispatchEvent(new CustomEvent("shell-channel-reply", { detail: JSON.stringify({ id, answer: value }) }));
  window.addEventListener("shell-channel-call", (event) => {
    if (typeof event.detail !== "string") return;
    let call;
    try { call = JSON.parse(event.detail); } catch { return; }
    channel.postMessage(call.text).then((value) => answer(call.id, value),
      (error) => answer(call.id, { ok: false, error: String(error) }));
  });
})();)";

}

bool is_app_uri(std::string_view uri)
{
    return uri == APP_ORIGIN || (uri.starts_with(APP_ORIGIN) && uri.substr(APP_ORIGIN.size()).starts_with('/'));
}

std::string app_uri_for_route(std::string_view route)
{
    std::string uri(APP_ORIGIN);
    if (!route.starts_with('/'))
        uri += '/';
    uri += route;
    return uri;
}

std::string window_label_script(std::string_view label)
{
    auto literal = nlohmann::json(std::string(label)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return fmt::format("window.__WINDOW_LABEL__ = {};", literal);
}

std::string_view channel_bridge_script()
{
    return BRIDGE_SCRIPT;
}

std::string_view channel_world_script()
{
    return WORLD_SCRIPT;
}

const char* const* app_origin_patterns()
{
    return APP_ORIGIN_PATTERNS;
}

}

// Page commands and their answers. The reply given to a PageCommand is already safe to call from any thread (the core
// wraps the backend's reply so it runs on the main thread); this file only makes sure it is called at most once.
#include "platform/shell/core.hpp"

#include <atomic>

#include <fmt/format.h>

namespace platform::shell {

PageCommand::PageCommand(std::string name, CommandPayload payload, std::string window_label, PageReply reply)
    : m_name(std::move(name))
    , m_payload(std::move(payload))
    , m_window_label(std::move(window_label))
    , m_reply(std::make_shared<ReplySlot>())
{
    m_reply->reply = std::move(reply);
}

PageCommand::~PageCommand() = default;

void PageCommand::answer(bool ok, const nlohmann::json& value)
{
    if (m_reply)
        m_reply->answer(ok, value);
    m_reply.reset();
}

void resolve_command(PageCommand&& command, const nlohmann::json& value)
{
    command.answer(true, value);
}

void resolve_command_with_json_text(PageCommand&& command, std::string json_text)
{
    if (command.m_reply)
        command.m_reply->answer_text(true, std::move(json_text));
    command.m_reply.reset();
}

void reject_command(PageCommand&& command, const nlohmann::json& value)
{
    command.answer(false, value);
}

void decline_command(PageCommand&& command)
{
    command.m_reply.reset();
}

std::expected<std::optional<std::string>, std::string> read_command_argument(
    const PageCommand& command, std::string_view key)
{
    auto invalid = [&](std::string_view reason) {
        return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, command.name(), reason));
    };
    if (std::holds_alternative<std::vector<std::uint8_t>>(command.payload()))
        return invalid(fmt::format(
            "command {} expected a value for key {} but the IPC call used a bytes payload", command.name(), key));
    auto const& payload = std::get<nlohmann::json>(command.payload());
    if (!payload.is_object())
        return std::optional<std::string> {};
    auto member = payload.find(std::string(key));
    if (member == payload.end() || member->is_null())
        return std::optional<std::string> {};
    if (!member->is_string())
        return invalid(fmt::format("invalid type: {}, expected a string", member->type_name()));
    return std::optional<std::string> { member->get<std::string>() };
}

}

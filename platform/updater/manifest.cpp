// Model: pure functions over values; nlohmann::json exceptions stay inside this file.
#include "platform/updater/manifest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace platform::updater {

namespace {

// Every parse failure below is reported with the InvalidManifest kind.
UpdaterError manifest_error(std::string details)
{
    return { UpdaterErrorKind::InvalidManifest, std::move(details) };
}

bool digits(std::string_view text, std::size_t from, std::size_t count)
{
    // A range running past the end fails rather than reading out of bounds.
    if (from + count > text.size())
        return false;
    for (std::size_t i = from; i < from + count; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// RFC 3339 date-time: 2024-05-01T12:00:00Z, with optional fraction and a numeric offset in place of Z.
bool is_rfc3339(std::string_view text)
{
    // The first 19 characters must have the fixed date and time shape, and a size above 19
    // guarantees a fraction or zone follows. Example: 2024-05-01T12:00:00.5+02:00 passes this
    // prefix, the fraction moves at to 21, and +02:00 is a six-character zone.
    if (!(digits(text, 0, 4) && text.size() > 19 && text[4] == '-' && digits(text, 5, 2) && text[7] == '-'
            && digits(text, 8, 2) && (text[10] == 'T' || text[10] == 't') && digits(text, 11, 2) && text[13] == ':'
            && digits(text, 14, 2) && text[16] == ':' && digits(text, 17, 2)))
        return false;
    std::size_t at = 19;
    // A dot needs at least one digit after it, so 12:00:00.Z is rejected.
    if (text[at] == '.') {
        std::size_t start = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        if (at == start)
            return false;
    }
    auto zone = text.substr(at);
    if (zone == "Z" || zone == "z")
        return true;
    return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2) && zone[3] == ':'
        && digits(zone, 4, 2);
}

// Absent and null both give an empty string, which callers treat as not given; any other
// non-string value is an error.
std::expected<std::string, UpdaterError> optional_string(const nlohmann::json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::string();
    if (!it->is_string())
        return std::unexpected(manifest_error(fmt::format("\"{}\" is not a string", key)));
    return it->get<std::string>();
}

// where prefixes messages with the object's position, such as "platforms.linux-x86_64: ", and is
// empty at top level. Unlike optional_string, null here counts as not a string.
std::expected<std::string, UpdaterError> required_string(
    const nlohmann::json& object, const char* key, std::string_view where)
{
    auto it = object.find(key);
    if (it == object.end())
        return std::unexpected(manifest_error(fmt::format("{}\"{}\" is missing", where, key)));
    if (!it->is_string())
        return std::unexpected(manifest_error(fmt::format("{}\"{}\" is not a string", where, key)));
    return it->get<std::string>();
}

}

std::string_view current_platform_key()
{
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
#error "no platform key for this architecture"
#endif
}

std::expected<ReleaseManifest, UpdaterError> parse_release_manifest(
    std::string_view json, std::string_view platform_key)
{
    // The non-throwing overload: malformed input yields a discarded value instead of an exception.
    nlohmann::json document = nlohmann::json::parse(json, nullptr, false);
    if (document.is_discarded())
        return std::unexpected(manifest_error("not a JSON document"));
    if (!document.is_object())
        return std::unexpected(manifest_error("not a JSON object"));

    ReleaseManifest manifest;
    auto version_text = required_string(document, "version", "");
    if (!version_text)
        return std::unexpected(version_text.error());
    auto version = semver::parse_semantic_version(*version_text);
    if (!version)
        return std::unexpected(manifest_error(version.error()));
    manifest.version_text = std::move(*version_text);
    manifest.version = std::move(*version);

    auto notes = optional_string(document, "notes");
    if (!notes)
        return std::unexpected(notes.error());
    manifest.notes = std::move(*notes);
    auto pub_date = optional_string(document, "pub_date");
    if (!pub_date)
        return std::unexpected(pub_date.error());
    // An empty pub_date is accepted as not given; a non-empty one must have the date-time shape.
    if (!pub_date->empty() && !is_rfc3339(*pub_date))
        return std::unexpected(
            manifest_error(fmt::format("\"pub_date\" {:?} is not an RFC 3339 date-time", *pub_date)));
    manifest.pub_date = std::move(*pub_date);

    auto platforms = document.find("platforms");
    if (platforms == document.end())
        return std::unexpected(manifest_error("\"platforms\" is missing"));
    if (!platforms->is_object())
        return std::unexpected(manifest_error("\"platforms\" is not an object"));
    // "platforms" is required, but an entry for this platform is not; without one, platform_entry
    // stays empty and the manifest still parses.
    auto entry = platforms->find(std::string(platform_key));
    if (entry != platforms->end()) {
        std::string where = fmt::format("platforms.{}: ", platform_key);
        if (!entry->is_object())
            return std::unexpected(manifest_error(where + "not an object"));
        auto url = required_string(*entry, "url", where);
        if (!url)
            return std::unexpected(url.error());
        auto signature = required_string(*entry, "signature", where);
        if (!signature)
            return std::unexpected(signature.error());
        manifest.platform_entry = ManifestPlatformEntry { std::move(*url), std::move(*signature) };
    }
    return manifest;
}

}

// Model: see url.hpp. One CURLU handle per call, freed on every path out.
#include "platform/updater/url.hpp"

#include "platform/http/curl_handles.hpp"

#include <curl/curl.h>

#include <memory>

namespace platform::updater {

namespace {

std::expected<std::string, std::string> url_part(CURLU* url, CURLUPart part)
{
    char* raw = nullptr;
    CURLUcode code = curl_url_get(url, part, &raw, 0);
    if (code != CURLUE_OK || raw == nullptr)
        return std::unexpected(std::string(curl_url_strerror(code)));
    platform::http::curl::Text text(raw);
    return std::string(text.get());
}

}

std::expected<ParsedUrl, std::string> parse_url(const std::string& text)
{
    platform::http::curl::UrlHandle url(curl_url());
    if (!url)
        return std::unexpected(std::string("out of memory"));
    // No default scheme: text that is not an absolute URL is refused, whatever its scheme.
    CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK)
        return std::unexpected(std::string(curl_url_strerror(code)));
    auto normalised = url_part(url.get(), CURLUPART_URL);
    if (!normalised)
        return std::unexpected(normalised.error());
    auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    if (!scheme)
        return std::unexpected(scheme.error());
    return ParsedUrl { std::move(*normalised), std::move(*scheme) };
}

}

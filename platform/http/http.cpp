// Model: see http.hpp. One CURL easy handle per HttpClient, reset before each request (a reset keeps the handle's live
// connections, which is what makes a kept client reuse its connection).
#include "platform/http/http.hpp"

#include "platform/log/guard.hpp"
#include "platform/text/utf8.hpp"

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/http/curl_handles.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

namespace platform::http {

namespace {

constexpr log::Target LOG { "platform::http" };

using curl::EasyHandle;
using curl::HeaderList;

enum class Method { Get, PostEmptyBody };

// A curl callback: no exception may cross it. Returning less than given makes curl fail the transfer, so the bytes
// past the cap are taken and dropped: the transfer runs to its end and the answer keeps its status.
size_t append_body(char* data, size_t size, size_t count, void* user) noexcept
{
    return log::guarded(
        LOG, "Keeping a response body",
        [&] {
            auto& body = *static_cast<std::string*>(user);
            size_t given = size * count;
            if (body.size() < MAX_RESPONSE_BODY_BYTES)
                body.append(data, std::min(given, MAX_RESPONSE_BODY_BYTES - body.size()));
            return given;
        },
        size_t { 0 });
}

// A header given with no value removes the one curl would add on its own.
HeaderList make_header_removals()
{
    curl_slist* list = nullptr;
    for (const char* header : { "Accept:", "Content-Type:", "Expect:" }) {
        curl_slist* extended = curl_slist_append(list, header);
        if (!extended) {
            curl_slist_free_all(list);
            return nullptr;
        }
        list = extended;
    }
    return HeaderList(list);
}

}

struct HttpClient::Handle {
    EasyHandle easy { curl_easy_init() };
    HeaderList header_removals { make_header_removals() };
    char error_buffer[CURL_ERROR_SIZE] {};

    HttpResult perform(Method method, std::string_view url, std::chrono::milliseconds time_limit)
    {
        if (!easy || !header_removals)
            return std::unexpected(HttpError { "cannot create an HTTP client" });
        CURL* handle = easy.get();
        curl_easy_reset(handle);
        error_buffer[0] = '\0';
        std::string target(url);
        HttpResponse response;

        curl_easy_setopt(handle, CURLOPT_URL, target.c_str());
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
        curl_easy_setopt(handle, CURLOPT_PROXY, "");
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_removals.get());
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response.body);
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit.count()));
        if (method == Method::PostEmptyBody) {
            curl_easy_setopt(handle, CURLOPT_POST, 1L);
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "");
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, 0L);
        } else {
            curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        }

        CURLcode code = curl_easy_perform(handle);
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        response.status = static_cast<int>(status);
        if (code == CURLE_OK)
            return response;

        HttpError error { error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code)) };
        // A final status arrived before the failure: that is an answer whose body broke off.
        if (status >= 200) {
            response.body_error = std::move(error);
            return response;
        }
        return std::unexpected(std::move(error));
    }
};

HttpClient::HttpClient() : m_handle(std::make_unique<Handle>()) { }

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

HttpResult HttpClient::get(std::string_view url, std::chrono::milliseconds time_limit)
{
    return m_handle->perform(Method::Get, url, time_limit);
}

HttpResult HttpClient::post_empty_body(std::string_view url, std::chrono::milliseconds time_limit)
{
    return m_handle->perform(Method::PostEmptyBody, url, time_limit);
}

std::expected<void, std::string> install_default_tls_crypto_provider()
{
    // libcurl's global state is process-wide by nature; this flag only tells a second installation apart.
    static std::atomic<bool> installed { false };
    if (installed.exchange(true))
        return std::unexpected(std::string("a TLS crypto provider is already installed"));
    if (CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
        return std::unexpected(fmt::format("cannot initialise libcurl: {}", curl_easy_strerror(code)));
    return {};
}

HttpResult http_get(std::string_view url)
{
    return HttpClient().get(url);
}

HttpResult http_post_empty_body(std::string_view url)
{
    return HttpClient().post_empty_body(url);
}

HttpResult http_post_empty_body_blocking(std::string_view url, std::chrono::milliseconds time_limit)
{
    return HttpClient().post_empty_body(url, time_limit);
}

std::expected<std::string, HttpError> http_response_text(const HttpResponse& response)
{
    if (response.body_error)
        return std::unexpected(*response.body_error);
    return text::decode_utf8_lossy(response.body);
}

std::string http_error_text(const HttpError& error)
{
    return error.text;
}

}

// HTTPS transfers for the updater: the manifest into memory, the archive into a file.
//
// Model: one curl easy handle per transfer, made and freed on the calling thread, which blocks until the transfer
// ends. Only https is spoken, for the first request and for every redirect; certificates are always checked.
#pragma once

#include "platform/updater/error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace platform::updater {

struct TransportSettings {
    // Replaces the system's trust store; set only by tests that run their own certificate authority.
    std::optional<std::filesystem::path> ca_file;
};

// What one transfer may take.
struct TransferLimits {
    // A larger body fails the transfer: InvalidManifest in memory, DownloadTooLarge into a file.
    std::uint64_t max_bytes = 0;
    // Into a file only: the transfer fails with InsufficientSpace rather than leave less than this free on the file's
    // file system.
    std::uint64_t min_free_bytes = 0;
    // Fewer bytes per second than this for `stall_seconds` fails the transfer with TransferStalled.
    long stall_bytes_per_second = 0;
    long stall_seconds = 0;
};

// The URL's scheme as the URL parser normalises it (lower case), or InvalidEndpoint when the text is not an absolute
// URL.
[[nodiscard]] std::expected<std::string, UpdaterError> url_scheme(const std::string& url);

[[nodiscard]] std::expected<std::string, UpdaterError> fetch_to_memory(
    const std::string& url, const TransportSettings& settings, const TransferLimits& limits);
// Writes the body to `fd` from its current offset.
[[nodiscard]] std::expected<void, UpdaterError> download_to_file(
    const std::string& url, const TransportSettings& settings, int fd, const TransferLimits& limits);

}

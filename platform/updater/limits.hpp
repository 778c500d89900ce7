// The bounds an installation keeps to, whatever the release server sends.
//
// Model: a plain value fixed when the updater is built; tests shrink it through `set_test_update_limits`.
#pragma once

#include <cstdint>

namespace platform::updater {

struct UpdateLimits {
    // The archive download stops with DownloadTooLarge once it would pass this size.
    std::uint64_t max_archive_bytes = std::uint64_t { 512 } << 20;
    // Unpacking stops with ReleaseTooLarge once the files' sizes would add up past this.
    std::uint64_t max_unpacked_bytes = std::uint64_t { 2 } << 30;
    // Downloading and unpacking stop with InsufficientSpace rather than leave less than this free beside the bundle.
    std::uint64_t min_free_bytes = std::uint64_t { 256 } << 20;
    // A transfer (manifest or archive) that moves fewer bytes per second than this for `stall_seconds` fails with
    // TransferStalled.
    long stall_bytes_per_second = 1024;
    long stall_seconds = 30;
};

}

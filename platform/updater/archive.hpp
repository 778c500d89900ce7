// Unpacking a release archive (tar, gzip-compressed) into a staging directory.
//
// Model: runs on the calling thread; reads the archive through a descriptor and writes only beneath the directory
// descriptor it is given. Nothing is ever written through a symbolic link, and an entry that could place anything
// outside the directory (absolute path, "..", a link whose target leaves it, a device file) fails the whole unpack.
#pragma once

#include "platform/updater/error.hpp"

#include <cstdint>
#include <expected>

namespace platform::updater {

struct UnpackLimits {
    // The regular files' sizes may add up to this; the entry that would pass it fails with ReleaseTooLarge.
    std::uint64_t max_unpacked_bytes = 0;
    // An entry whose data would leave less than this free on the staging directory's file system fails with
    // InsufficientSpace.
    std::uint64_t min_free_bytes = 0;
};

// `staging_fd` is an empty directory. On error the directory holds whatever was written before the refusal; the
// caller discards it. Nothing is written past the limits.
[[nodiscard]] std::expected<void, UpdaterError> unpack_release_archive(
    int archive_fd, int staging_fd, const UnpackLimits& limits);

}

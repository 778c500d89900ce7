// Unpacking a release archive (tar, gzip-compressed) into a staging directory.
//
// Model: runs on the calling thread; reads the archive through a descriptor and writes only beneath the directory
// descriptor it is given. Nothing is ever written through a symbolic link, and an entry that could place anything
// outside the directory (absolute path, "..", a link whose target leaves it, a device file) fails the whole unpack.
#pragma once

#include "platform/updater/error.hpp"

#include <expected>

namespace platform::updater {

// `staging_fd` is an empty directory. On error the directory holds whatever was written before the refusal; the
// caller discards it.
[[nodiscard]] std::expected<void, UpdaterError> unpack_release_archive(int archive_fd, int staging_fd);

}

// The shared owner of one file descriptor, under this module's name.
#pragma once

#include "platform/fd/unique_fd.hpp"

namespace platform::updater {

using FileDescriptor = platform::fd::UniqueFd;

}

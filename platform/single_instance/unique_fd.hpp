// The shared owner of one file descriptor, under this module's name.
#pragma once

#include "platform/fd/unique_fd.hpp"

namespace platform::single_instance {

using UniqueFd = platform::fd::UniqueFd;

}

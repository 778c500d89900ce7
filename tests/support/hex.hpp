// Test support: bytes as lower-case hex, the form in which the sidecar tests' child program takes raw output.
#pragma once

#include <string>
#include <string_view>

namespace test_support {

[[nodiscard]] std::string hex(std::string_view bytes);

}

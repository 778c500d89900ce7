// Checks shared by the page tests in the real web view.
#pragma once

#include "tests/support/webview_session.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace page_tests {

// Screenshots stay in the build tree; without the variable none is written.
inline std::filesystem::path screenshot_path(const std::string& name)
{
    const char* dir = std::getenv("BPH_SCREENSHOT_DIR");
    return dir && *dir ? std::filesystem::path(dir) / (name + ".png") : std::filesystem::path();
}

inline void expect_session_ran(const test_support::webview::SessionResult& result)
{
    ASSERT_TRUE(result.exit) << result.exit.error();
    EXPECT_EQ(*result.exit, 0);
    EXPECT_TRUE(result.finished) << "the script did not finish before the watchdog";
}

}

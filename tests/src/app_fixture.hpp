// Fixture for the application's modules: a temporary HOME, a private Resources directory beside the test binary
// (filled from packaging/ before every test), the captured log, and an application on the headless shell with the
// services main registers.
#pragma once

#include "tests/support/app_harness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

namespace test_support {

class AppFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the application with `builder` plus the managed state and services the modules look up.
    platform::shell::AppHandle start(platform::shell::AppBuilder builder = platform::shell::create_app_builder());
    RunningApp& running() { return *m_running; }
    [[nodiscard]] std::filesystem::path resources() const;
    [[nodiscard]] const TempHome& home() const { return *m_home; }

    // Restarts requested so far; a restart never starts a new process in tests.
    [[nodiscard]] int replacements() const { return m_replacements->load(); }

    void write_resource(const std::string& relative, const std::string& content);
    void remove_resource(const std::string& relative);

private:
    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<RunningApp> m_running;
    std::shared_ptr<std::atomic<int>> m_replacements = std::make_shared<std::atomic<int>>(0);
};

}

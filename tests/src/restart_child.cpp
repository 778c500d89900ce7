// A program for the restart test: runs an application on the headless shell, says "ready", waits until the file named
// by its first argument exists and then restarts itself through the shell. Gives up after 20 s (exit status 3).
#include "platform/shell/headless/headless.hpp"
#include "platform/shell/shell.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    std::filesystem::path trigger = argv[1];
    using namespace platform::shell;
    std::thread waiter;
    auto builder = create_app_builder();
    builder.set_setup_hook([&waiter, trigger](const AppHandle& app) -> std::expected<void, std::string> {
        waiter = std::thread([app, trigger] {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!std::filesystem::exists(trigger)) {
                if (std::chrono::steady_clock::now() > deadline)
                    return exit_application(app, 3);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            restart_application(app);
        });
        std::puts("ready");
        std::fflush(stdout);
        return {};
    });
    ShellConfig config;
    config.identifier = "test.bravik.restart";
    auto headless = std::make_shared<headless::Headless>();
    auto result = run_application(std::move(builder), std::move(config), headless->make_backend());
    if (waiter.joinable())
        waiter.join();
    return result ? *result : 101;
}

// A process that installs a release and can be stopped at a named moment, for the crash tests.
//
// Usage: updater_install_helper MANIFEST_URL CA_FILE PUBKEY_BASE64 BUNDLE_DIR CURRENT_VERSION
// With UPDATER_TEST_PAUSE_AT set to a step name it prints "paused <step>" on standard output when the installation
// reaches that step and then waits to be killed. Exit status 0 after an installation, 1 after an error.
#include "platform/updater/updater.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace platform::updater;

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s MANIFEST_URL CA_FILE PUBKEY_BASE64 BUNDLE_DIR CURRENT_VERSION\n", argv[0]);
        return 2;
    }
    const char* pause_at = std::getenv("UPDATER_TEST_PAUSE_AT");
    auto builder = create_updater_builder({ argv[1] }, argv[3]);
    set_test_certificate_authority_file(builder, argv[2]);
    set_install_step_observer(builder, [pause_at](InstallStep step) {
        if (pause_at == nullptr || install_step_name(step) != pause_at)
            return;
        std::printf("paused %s\n", pause_at);
        std::fflush(stdout);
        while (true)
            ::pause();
    });
    auto updater = finish_updater_builder(std::move(builder));
    if (!updater) {
        std::fprintf(stderr, "%s\n", updater_error_debug_text(updater.error()).c_str());
        return 1;
    }
    auto current = platform::semver::parse_semantic_version(argv[5]);
    if (!current) {
        std::fprintf(stderr, "%s\n", current.error().c_str());
        return 2;
    }
    ReleaseLayout layout { .main_executable = "bin/bravik-print-helper", .executables = { "lib/bph-webview-host" } };
    auto release = check_for_update(*updater, *current, layout.main_executable);
    if (!release || !*release) {
        std::fprintf(
            stderr, "no release: %s\n", release ? "none offered" : updater_error_debug_text(release.error()).c_str());
        return 1;
    }
    auto installed = download_and_install_update(*updater, **release, argv[4], layout);
    if (!installed) {
        std::fprintf(stderr, "%s\n", updater_error_debug_text(installed.error()).c_str());
        return 1;
    }
    std::printf("installed\n");
    return 0;
}

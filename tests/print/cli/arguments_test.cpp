// printer-probe's command line, run as the real program. CUPS_SERVER points at a socket nobody listens on, so
// "get-printers" has no scheduler to ask.
#include "tests/support/child_process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

// One invocation: the arguments after the program path, and the exact standard output expected for
// them.
struct Case {
    std::vector<std::string> arguments;
    std::string output;
};

}

TEST(PrinterProbeArguments, EveryInvocationAnswersOneLineAndStatusZero)
{
    // mkdtemp fills in the X's and creates the directory, leaving its path in `pattern`, so each
    // run starts from an empty directory of its own.
    char pattern[] = "/tmp/bph-probe-args.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path home = pattern;
    // HOME and the server root point into that empty directory, so no user or machine settings
    // reach the child; LPDEST and PRINTER are given bare, the form that clears a variable.
    const std::vector<std::string> environment = { "CUPS_SERVER=" + (home / "nobody.sock").string(),
        "CUPS_SERVERROOT=" + home.string(), "HOME=" + home.string(), "LPDEST", "PRINTER" };

    // Changed case, an empty word and a trailing space are all refused, while extra words after
    // get-printers are ignored; every case still exits with 0.
    const Case cases[] = {
        { {}, "No args provided. Exiting!\n" },
        { { "get-printers" }, "No printers available\n" },
        { { "get-printers", "more", "arguments" }, "No printers available\n" },
        { { "Get-Printers" }, "Unknown args! Exiting!\n" },
        { { "" }, "Unknown args! Exiting!\n" },
        { { "list" }, "Unknown args! Exiting!\n" },
        { { "get-printers " }, "Unknown args! Exiting!\n" },
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = { PRINTER_PROBE };
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        auto result = test_support::run_process(argv, environment);
        ASSERT_TRUE(result) << result.error();
        const std::string label = c.arguments.empty() ? "(none)" : "\"" + c.arguments.front() + "\"";
        EXPECT_EQ(result->standard_output, c.output) << label;
        EXPECT_EQ(result->standard_error, "") << label;
        EXPECT_EQ(result->exit_status, 0) << label;
    }
    std::filesystem::remove_all(home);
}

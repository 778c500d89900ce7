// Settings merge with all four files present and the update endpoint variable set: the time of one full read of
// every source, as every caller of the merge pays it (nothing is cached). Prints the median and the 99th percentile.
#include "src/helpers/resource_helper.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>

namespace resource_helper = bravik_print_helper::helpers::resource_helper;

namespace {

// Creates any missing parent directories first, so the Resources and config trees need no separate
// setup; the truncating open means the file holds exactly `content`.
void write_file(const std::filesystem::path& path, const std::string& content)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Each of the three client URLs carries `tag` in its host name, so the merged result shows which
// source won each field: the check in main expects the "user" tag for the API URL.
std::string settings_file(const std::string& tag)
{
    return "\xEF\xBB\xBF{\n"
           "  \"Logging\": {\n"
           "    \"LogLevel\": {\n"
           "      \"Default\": \"Information\",\n"
           "      \"Microsoft.AspNetCore\": \"Warning\"\n"
           "    }\n"
           "  },\n"
           "  \"AllowedHosts\": \"*\",\n"
           "  \"Client\": {\n"
           "    \"DerozOzazeApiUrl\": \"https://api."
        + tag
        + ".bravik.com\",\n"
          "    \"AuthenticationApiUri\": \"https://auth."
        + tag
        + ".bravik.com\",\n"
          "    \"UpdateEndpointUri\": \"https://download."
        + tag
        + ".bravik.com/Download/DerozOzaze/update.json\"\n"
          "  }\n"
          "}\n";
}

}

int main()
{
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must sit in a writable buffer,
    // here the string's own data.
    std::string pattern = (std::filesystem::temp_directory_path() / "bph-bench-settings-XXXXXX").string();
    std::filesystem::path root = mkdtemp(pattern.data());
    auto resources = root / "Resources";
    auto config = root / "config";
    // Three layered files under Resources plus one under config, each with its own tag; the
    // expected result has the config file's value beating all three Resources files.
    write_file(resources / "appsettings.json", settings_file("prod"));
    write_file(resources / "appsettings.Development.json", settings_file("dev"));
    write_file(resources / "appsettings.Debug.json", settings_file("debug"));
    write_file(config / "appsettings.Debug.json", settings_file("user"));
    // The variable overrides the update endpoint of every file, which is the second thing the
    // check below tests; the last argument replaces any value already set.
    setenv(resource_helper::UPDATE_ENDPOINT_VARIABLE, "https://download.env.bravik.com/update.json", 1);

    // Each call reads and merges every source again, so each timed sample covers the full cost of
    // one merge.
    auto once = [&] { return resource_helper::load_client_options_from(resources, config); };
    // One untimed merge is checked first, so the figures are never printed for a merge that gives
    // the wrong winners.
    auto check = once();
    if (check.DerozOzazeApiUrl != "https://api.user.bravik.com"
        || check.UpdateEndpointUri != "https://download.env.bravik.com/update.json") {
        fmt::print(stderr, "unexpected merge result\n");
        return 1;
    }

    constexpr int warm_up = 200;
    constexpr int runs = 5000;
    // Warm-up results are discarded, keeping the cost of the first reads out of the sorted
    // samples.
    for (int i = 0; i < warm_up; ++i)
        (void)once();
    std::vector<double> micros;
    micros.reserve(runs);
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto options = once();
        auto end = std::chrono::steady_clock::now();
        // The result is inspected inside the loop, so each timed merge's output is used; a missing
        // authentication URI ends the run with status 1.
        if (!options.AuthenticationApiUri)
            return 1;
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(micros.begin(), micros.end());
    // With 5000 sorted samples the median is index 2500 and the 99th percentile index 5000 * 99 /
    // 100 = 4950.
    double median = micros[runs / 2];
    double p99 = micros[runs * 99 / 100];
    fmt::print("settings merge, four files + variable, {} runs: median {:.1f} us, p99 {:.1f} us, max {:.1f} us "
               "(target: median under 1000 us) {}\n",
        runs, median, p99, micros.back(), median < 1000.0 ? "OK" : "OVER TARGET");
    std::filesystem::remove_all(root);
    return 0;
}

// Sizes of the embedded web interface and the time to answer the main script's request.
//
// Model: single-threaded; reads the table linked into the application and serves from it as the shell does.
// Targets: main script under 500 KB decoded; decode-and-serve of the main script under 5 ms median.
#include "platform/assets/embedded_assets.hpp"
#include "platform/assets/serve.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace platform::assets;

int main()
{
    // Runs the sizes report once over the whole table, then times the main script's request and a
    // single entry-page request.
    const EmbeddedAssetTable table = embedded_asset_table();
    std::size_t compressed = 0;
    std::size_t decoded = 0;
    const EmbeddedAsset* main_script = nullptr;
    std::size_t main_decoded = 0;
    // Adds up the stored lengths and the decoded sizes; an entry that cannot be decoded adds 0 to
    // the decoded total.
    for (const EmbeddedAsset& entry : table.entries()) {
        const auto bytes = table.get(entry.key);
        compressed += entry.length;
        decoded += bytes ? bytes->size() : 0;
        // The main script is the entry under "/assets/index-" ending in ".js"; if several match,
        // the last one in the table is used.
        if (entry.key.starts_with("/assets/index-") && entry.key.ends_with(".js")) {
            main_script = &entry;
            main_decoded = bytes ? bytes->size() : 0;
        }
    }
    fmt::print("table: {} files, {} bytes decoded, {} bytes compressed ({:.1f}%)\n", table.entries().size(), decoded,
        compressed, decoded ? 100.0 * static_cast<double>(compressed) / static_cast<double>(decoded) : 0.0);
    if (main_script == nullptr) {
        fmt::print("no main script in the table (built without the web interface?)\n");
        return 0;
    }
    fmt::print("main script {}: {} bytes decoded, {} bytes compressed (target: under 500 KB decoded: {})\n",
        main_script->key, main_decoded, main_script->length, main_decoded < 500 * 1000 ? "met" : "MISSED");

    constexpr int runs = 200;
    std::vector<double> times;
    times.reserve(runs);
    const std::string path(main_script->key);
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const AssetResponse response = serve_embedded_asset(table, path);
        const auto stop = std::chrono::steady_clock::now();
        // Any run that does not answer 200 with a JavaScript content type stops the benchmark with
        // exit status 1.
        if (response.status != 200 || response.content_type != "text/javascript") {
            fmt::print("serving {} failed: {} {}\n", path, response.status, response.content_type);
            return 1;
        }
        times.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    }
    std::sort(times.begin(), times.end());
    // With 200 sorted runs, the median is the upper middle value at index 100 and p90 is index
    // 180.
    const double median = times[runs / 2];
    fmt::print(
        "serve main script: median {:.3f} ms, p90 {:.3f} ms, min {:.3f} ms over {} runs (target under 5 ms: {})\n",
        median, times[runs * 9 / 10], times.front(), runs, median < 5.0 ? "met" : "MISSED");

    const auto start = std::chrono::steady_clock::now();
    // The entry page is timed once, not as a median, and its size is the length of the body
    // served.
    const AssetResponse entry_page = serve_embedded_asset(table, "/update");
    const auto stop = std::chrono::steady_clock::now();
    fmt::print("serve /update (entry page, {} bytes): {:.3f} ms\n", entry_page.body.size(),
        std::chrono::duration<double, std::milli>(stop - start).count());
    return 0;
}

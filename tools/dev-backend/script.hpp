// The development backend's script: what it answers, prints and when it exits. Parsing is pure; the server in
// main.cpp only carries the parsed script out. The format is described in README.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dev_backend {

constexpr int DEFAULT_PORT = 33420;

enum class Stream { Stdout, Stderr };

struct Output {
    Stream stream = Stream::Stdout;
    std::string bytes; // exactly what is written, line feed included when the directive adds one
    std::uint64_t repeat = 1; // `bytes` written this many times
    std::uint64_t per_second = 0; // repetitions a second; 0: as fast as the reader takes them
    bool operator==(const Output&) const = default;
};

struct Answer {
    int status = 200;
    std::string body;
    // When not zero, the body is this many bytes of 'x' instead, streamed as they are sent.
    std::uint64_t filler_bytes = 0;
    bool operator==(const Answer&) const = default;
};

// Method and path, e.g. {"POST", "/login"}.
using Route = std::pair<std::string, std::string>;

struct RouteBehaviour {
    std::vector<Answer> answers; // taken in turn, the last one repeating; none: 200 with an empty body
    std::chrono::milliseconds delay { 0 };
    std::vector<Output> outputs; // written when a request arrives, after the delay, before answering
    std::optional<int> exit_code; // exit without answering, after the outputs
};

struct TimedAction {
    std::chrono::milliseconds at { 0 };
    std::optional<Output> output;
    std::optional<int> exit_code;
};

struct EnvironmentDump {
    bool to_stdout = false;
    std::string file; // written whole or not at all
};

struct Script {
    std::optional<int> port;
    std::map<Route, RouteBehaviour> routes;
    std::vector<TimedAction> timeline; // in the order given; carried out by time, ties in that order
    std::vector<EnvironmentDump> environment_dumps;
};

// Parses script text (one directive per line). The error names the line: "line 3: ...".
[[nodiscard]] std::expected<Script, std::string> parse_script(std::string_view text);

// What the backend does with no script: the six paths of the backend's interface.
[[nodiscard]] Script default_script();

// The defaults with `user` laid over them: a route the user's script mentions takes only the user's lines; timed
// actions and environment dumps are added; the user's port wins.
[[nodiscard]] Script merge_scripts(Script defaults, Script user);

// Decodes \n \r \t \0 \\ and \xHH.
[[nodiscard]] std::expected<std::string, std::string> decode_escapes(std::string_view text);

}

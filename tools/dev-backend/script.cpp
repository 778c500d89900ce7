/*
 * Turns line-based script text into a Script. parse_script splits the text into lines, drops a
 * trailing carriage return, skips blank and # lines, and hands each remaining line to parse_line,
 * which dispatches on the first word. The helpers take words one at a time from a shared `rest`
 * view, so the order of the calls fixes the order of a directive's fields. Every failure is a
 * message string that parse_script prefixes with the line number. default_script parses a fixed
 * text, and merge_scripts lays a user's script over it.
 */
#include "script.hpp"

#include <charconv>

#include <fmt/format.h>

namespace dev_backend {

namespace {

// Splits off the next blank-separated word; `rest` keeps everything after the one blank that follows it.
std::string_view next_word(std::string_view& rest)
{
    // Only a single space separates words, so a tab stays inside a word and two spaces in a row
    // produce an empty word.
    std::size_t blank = rest.find(' ');
    std::string_view word = rest.substr(0, blank);
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    return word;
}

std::optional<long long> to_number(std::string_view word)
{
    long long value = 0;
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // Rejects an empty word, any trailing characters and values that overflow long long; a leading
    // minus parses and is left for the range check to reject.
    if (error != std::errc() || end != word.data() + word.size() || word.empty())
        return std::nullopt;
    return value;
}

std::expected<Route, std::string> read_route(std::string_view& rest)
{
    // Both words are taken before either is checked, so `rest` is already past the path when an
    // error is returned.
    std::string method(next_word(rest));
    std::string path(next_word(rest));
    if (method != "GET" && method != "POST")
        return std::unexpected(fmt::format("method must be GET or POST, not \"{}\"", method));
    if (!path.starts_with('/'))
        return std::unexpected(fmt::format("path must start with \"/\", not \"{}\"", path));
    return Route { method, path };
}

std::expected<long long, std::string> read_number(
    std::string_view& rest, std::string_view what, long long low, long long high)
{
    // The word is consumed even when it fails, and the message quotes it exactly as written.
    std::string_view word = next_word(rest);
    auto value = to_number(word);
    if (!value || *value < low || *value > high)
        return std::unexpected(fmt::format("{} must be a number from {} to {}, not \"{}\"", what, low, high, word));
    return *value;
}

std::expected<Output, std::string> read_output(std::string_view stream, std::string_view rest, bool add_line_feed)
{
    if (stream != "stdout" && stream != "stderr")
        return std::unexpected(fmt::format("stream must be stdout or stderr, not \"{}\"", stream));
    // The whole rest of the line is the text, inner blanks included, decoded before print's line
    // feed is added.
    auto bytes = decode_escapes(rest);
    if (!bytes)
        return std::unexpected(bytes.error());
    if (add_line_feed)
        bytes->push_back('\n');
    return Output { stream == "stdout" ? Stream::Stdout : Stream::Stderr, std::move(*bytes) };
}

// The start of every answering directive: "METHOD PATH STATUS".
std::expected<std::pair<Route, int>, std::string> read_route_and_status(std::string_view& rest)
{
    auto route = read_route(rest);
    if (!route)
        return std::unexpected(route.error());
    auto status = read_number(rest, "status", 100, 999);
    if (!status)
        return std::unexpected(status.error());
    return std::pair { std::move(*route), static_cast<int>(*status) };
}

// 24 * 3600 * 1000 = 86400000 ms, the longest delay or time accepted.
constexpr long long MAX_MS = 24LL * 3600 * 1000;
// 1 << 40 = 1099511627776, the limit for sizes, counts and rates.
constexpr long long MAX_REPEAT = 1LL << 40;

std::expected<void, std::string> expect_end(std::string_view rest)
{
    if (!rest.empty())
        return std::unexpected(fmt::format("unexpected \"{}\" at the end", rest));
    return {};
}

std::expected<void, std::string> parse_line(std::string_view line, Script& script)
{
    std::string_view rest = line;
    std::string_view directive = next_word(rest);

    if (directive == "port") {
        auto port = read_number(rest, "port", 0, 65535);
        if (!port)
            return std::unexpected(port.error());
        script.port = static_cast<int>(*port);
        return expect_end(rest);
    }
    if (directive == "answer") {
        auto answered = read_route_and_status(rest);
        if (!answered)
            return std::unexpected(answered.error());
        auto& [route, status] = *answered;
        auto body = decode_escapes(rest);
        if (!body)
            return std::unexpected(body.error());
        // An answer's body is everything after the status, so it takes no end check, and repeated
        // answer lines for one route queue up in order.
        script.routes[route].answers.push_back(Answer { status, std::move(*body) });
        return {};
    }
    if (directive == "sized") {
        auto answered = read_route_and_status(rest);
        if (!answered)
            return std::unexpected(answered.error());
        auto& [route, status] = *answered;
        // A sized answer needs at least one byte; the body string stays empty and the size goes
        // into filler_bytes.
        auto bytes = read_number(rest, "size", 1, MAX_REPEAT);
        if (!bytes)
            return std::unexpected(bytes.error());
        script.routes[route].answers.push_back(Answer { status, {}, static_cast<std::uint64_t>(*bytes) });
        return expect_end(rest);
    }
    if (directive == "delay") {
        auto route = read_route(rest);
        if (!route)
            return std::unexpected(route.error());
        auto ms = read_number(rest, "delay", 0, MAX_MS);
        if (!ms)
            return std::unexpected(ms.error());
        // A later delay line for the same route overrides an earlier one.
        script.routes[*route].delay = std::chrono::milliseconds(*ms);
        return expect_end(rest);
    }
    if (directive == "print" || directive == "write" || directive == "exit" || directive == "repeat") {
        // The trigger decides the target: "on" attaches the action to a route, while "at" puts it
        // on the timeline at that offset.
        std::string_view trigger = next_word(rest);
        std::optional<Route> route;
        std::chrono::milliseconds at { 0 };
        if (trigger == "on") {
            auto read = read_route(rest);
            if (!read)
                return std::unexpected(read.error());
            route = *read;
        } else if (trigger == "at") {
            auto ms = read_number(rest, "time", 0, MAX_MS);
            if (!ms)
                return std::unexpected(ms.error());
            at = std::chrono::milliseconds(*ms);
        } else {
            return std::unexpected(fmt::format("expected \"at <ms>\" or \"on <method> <path>\" after {}", directive));
        }

        if (directive == "exit") {
            auto code = read_number(rest, "exit code", 0, 255);
            if (!code)
                return std::unexpected(code.error());
            if (route)
                script.routes[*route].exit_code = static_cast<int>(*code);
            else
                script.timeline.push_back(TimedAction { at, std::nullopt, static_cast<int>(*code) });
            return expect_end(rest);
        }
        std::expected<Output, std::string> output;
        if (directive == "repeat") {
            // The stream word is only checked later in read_output, so "repeat needs a text" can
            // appear before a bad stream is reported.
            std::string_view stream = next_word(rest);
            auto count = read_number(rest, "count", 1, MAX_REPEAT);
            if (!count)
                return std::unexpected(count.error());
            auto rate = read_number(rest, "rate", 0, MAX_REPEAT);
            if (!rate)
                return std::unexpected(rate.error());
            // After the rate, nothing is left when the line ends there; for example "repeat at 0
            // stdout 5 10" fails here.
            if (rest.empty())
                return std::unexpected(std::string("repeat needs a text"));
            output = read_output(stream, rest, false);
            if (output) {
                output->repeat = static_cast<std::uint64_t>(*count);
                output->per_second = static_cast<std::uint64_t>(*rate);
            }
        } else {
            std::string_view stream = next_word(rest);
            output = read_output(stream, rest, directive == "print");
        }
        if (!output)
            return std::unexpected(output.error());
        if (route)
            script.routes[*route].outputs.push_back(std::move(*output));
        else
            script.timeline.push_back(TimedAction { at, std::move(*output), std::nullopt });
        return {};
    }
    if (directive == "env") {
        std::string_view target = next_word(rest);
        if (target == "stdout" && rest.empty()) {
            script.environment_dumps.push_back(EnvironmentDump { true, {} });
            return {};
        }
        // The file path is the rest of the line taken as written, blanks included, with no escape
        // decoding.
        if (target == "file" && !rest.empty()) {
            script.environment_dumps.push_back(EnvironmentDump { false, std::string(rest) });
            return {};
        }
        return std::unexpected(std::string("expected \"env stdout\" or \"env file <path>\""));
    }
    return std::unexpected(fmt::format("unknown directive \"{}\"", directive));
}

}

std::expected<std::string, std::string> decode_escapes(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out.push_back(text[i]);
            continue;
        }
        // A backslash as the last character has nothing to escape and fails.
        if (++i == text.size())
            return std::unexpected(std::string("a lone \\ at the end of the text"));
        switch (text[i]) {
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        case '0':
            out.push_back('\0');
            break;
        case '\\':
            out.push_back('\\');
            break;
        case 'x': {
            unsigned value = 0;
            // substr yields fewer than two characters near the end of the text, so the size check
            // turns "\x4" into an error rather than a one-digit value.
            std::string_view digits = text.substr(i + 1, 2);
            auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
            if (digits.size() != 2 || error != std::errc() || end != digits.data() + 2)
                return std::unexpected(std::string("\\x needs two hexadecimal digits"));
            out.push_back(static_cast<char>(value));
            // Skips the two digits; the loop's own increment then moves past the last one.
            i += 2;
            break;
        }
        default:
            return std::unexpected(fmt::format("unknown escape \\{}", text[i]));
        }
    }
    return out;
}

std::expected<Script, std::string> parse_script(std::string_view text)
{
    Script script;
    int number = 0;
    while (!text.empty()) {
        // Every line is counted, blank and comment lines included, so the numbers in error
        // messages match the text as it was written.
        ++number;
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Lines ending in CR LF parse the same as lines ending in LF.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line[first] == '#')
            continue;
        // Parsing stops at the first bad line, and no partial script is returned.
        if (auto parsed = parse_line(line.substr(first), script); !parsed)
            return std::unexpected(fmt::format("line {}: {}", number, parsed.error()));
    }
    return script;
}

Script default_script()
{
    auto parsed = parse_script(R"(answer POST /login 200
print on POST /login stdout Bravik::Status::LoggedIn
answer GET /login-url 200 https://example.com/bravik/dev-login
answer POST /logout 200
print on POST /logout stdout Bravik::Status::LoggedOut
exit on POST /shutdown 0
answer GET /ping 200
answer POST /reconnect 200
)");
    // If the fixed text ever fails to parse, an empty Script is returned instead of an error.
    return parsed ? std::move(*parsed) : Script {};
}

Script merge_scripts(Script defaults, Script user)
{
    for (auto& [route, behaviour] : user.routes)
        defaults.routes.insert_or_assign(route, std::move(behaviour));
    // The user's actions come after the defaults, so a stable sort by time puts a default action
    // first when two share a time.
    defaults.timeline.insert(defaults.timeline.end(), user.timeline.begin(), user.timeline.end());
    defaults.environment_dumps.insert(
        defaults.environment_dumps.end(), user.environment_dumps.begin(), user.environment_dumps.end());
    if (user.port)
        defaults.port = user.port;
    return defaults;
}

}

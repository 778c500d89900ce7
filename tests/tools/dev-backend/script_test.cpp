/*
 * Checks the script parser and the two script helpers: each test feeds text to parse_script, or
 * takes default_script and merge_scripts, and compares the resulting routes, timeline, environment
 * dumps and port against values built from the header's structs, whose defaulted equality lets
 * whole vectors be compared at once.
 */
#include "script.hpp"

#include <gtest/gtest.h>

using namespace dev_backend;
using namespace std::chrono_literals;

TEST(DevBackendScript, ParsesEveryDirective)
{
    // Both answers for GET /ping collect in order, and the second has an empty body because
    // nothing follows its status; the env file path keeps its inner blank because everything after
    // "file" is taken as it stands.
    auto script = parse_script(R"(# a comment

port 0
answer GET /ping 503 warming up
answer GET /ping 200
answer POST /login 401 Unauthorized\x21
sized GET /big 503 1073741824
delay GET /login-url 250
print on POST /login stderr tried\tto log in
write on POST /login stdout no line feed\r
exit on POST /shutdown 7
print at 100 stdout Bravik::Status::LoggedIn
write at 0 stderr raw\0bytes
exit at 900 3
env stdout
env file /tmp/some file.txt
)");
    ASSERT_TRUE(script) << script.error();
    EXPECT_EQ(script->port, 0);

    const auto& ping = script->routes.at({ "GET", "/ping" });
    EXPECT_EQ(ping.answers, (std::vector<Answer> { { 503, "warming up" }, { 200, "" } }));
    const auto& login = script->routes.at({ "POST", "/login" });
    EXPECT_EQ(login.answers, (std::vector<Answer> { { 401, "Unauthorized!" } }));
    // print appends a line feed and write does not, so only the first output ends in \n; the \t
    // and \r escapes arrive decoded.
    EXPECT_EQ(login.outputs,
        (std::vector<Output> { { Stream::Stderr, "tried\tto log in\n" }, { Stream::Stdout, "no line feed\r" } }));
    EXPECT_EQ(script->routes.at({ "GET", "/big" }).answers, (std::vector<Answer> { { 503, "", 1073741824 } }));
    EXPECT_EQ(script->routes.at({ "GET", "/login-url" }).delay, 250ms);
    EXPECT_EQ(script->routes.at({ "POST", "/shutdown" }).exit_code, 7);

    // Timed actions stay in the order the script gives them, since sorting by time happens only in
    // main, so index 2 is the exit at 900 ms.
    ASSERT_EQ(script->timeline.size(), 3u);
    EXPECT_EQ(script->timeline[0].at, 100ms);
    EXPECT_EQ(script->timeline[0].output, (Output { Stream::Stdout, "Bravik::Status::LoggedIn\n" }));
    // An explicit length of 9 is needed because a C string would stop at the \0 byte.
    EXPECT_EQ(script->timeline[1].output, (Output { Stream::Stderr, std::string("raw\0bytes", 9) }));
    EXPECT_EQ(script->timeline[2].exit_code, 3);
    EXPECT_EQ(script->timeline[2].at, 900ms);

    ASSERT_EQ(script->environment_dumps.size(), 2u);
    EXPECT_TRUE(script->environment_dumps[0].to_stdout);
    EXPECT_EQ(script->environment_dumps[1].file, "/tmp/some file.txt");
}

TEST(DevBackendScript, ErrorsNameTheLine)
{
    // Each case pairs one bad script with its exact message; lines are counted from 1 and blank
    // lines count, as the second case shows.
    const std::pair<const char*, const char*> cases[] = {
        { "launch now", "line 1: unknown directive \"launch\"" },
        { "\nanswer PUT /x 200", "line 2: method must be GET or POST, not \"PUT\"" },
        { "answer GET x 200", "line 1: path must start with \"/\", not \"x\"" },
        { "answer GET /x 99", "line 1: status must be a number from 100 to 999, not \"99\"" },
        { "port 70000", "line 1: port must be a number from 0 to 65535, not \"70000\"" },
        { "exit at 10 256", "line 1: exit code must be a number from 0 to 255, not \"256\"" },
        { "exit at 10 3 later", "line 1: unexpected \"later\" at the end" },
        { "print soon stdout x", "line 1: expected \"at <ms>\" or \"on <method> <path>\" after print" },
        { "print at 0 stdin x", "line 1: stream must be stdout or stderr, not \"stdin\"" },
        { "print at 0 stdout bad \\q", "line 1: unknown escape \\q" },
        { "print at 0 stdout \\x4", "line 1: \\x needs two hexadecimal digits" },
        { "env file", "line 1: expected \"env stdout\" or \"env file <path>\"" },
        { "repeat at 0 stdout 0 0 x", "line 1: count must be a number from 1 to 1099511627776, not \"0\"" },
        { "repeat at 0 stdout 5 fast x", "line 1: rate must be a number from 0 to 1099511627776, not \"fast\"" },
        { "repeat at 0 stdout 5 10", "line 1: repeat needs a text" },
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        auto script = parse_script(text);
        ASSERT_FALSE(script);
        EXPECT_EQ(script.error(), error);
    }
}

TEST(DevBackendScript, RepeatWritesItsTextManyTimesAtARate)
{
    // repeat never adds a line feed, so the first text is exactly four bytes, written 50000 times
    // at 10000 a second; the second is one byte, 400 times, unpaced.
    auto script = parse_script("repeat on POST /flood stdout 50000 10000 a\\nb\\n\nrepeat at 5 stderr 400 0 x");
    ASSERT_TRUE(script) << script.error();
    EXPECT_EQ(script->routes.at({ "POST", "/flood" }).outputs,
        (std::vector<Output> { { Stream::Stdout, "a\nb\n", 50000, 10000 } }));
    ASSERT_EQ(script->timeline.size(), 1u);
    EXPECT_EQ(script->timeline[0].output, (Output { Stream::Stderr, "x", 400, 0 }));
}

TEST(DevBackendScript, DefaultsServeTheSixPaths)
{
    Script defaults = default_script();
    EXPECT_EQ(defaults.routes.size(), 6u);
    EXPECT_EQ(defaults.routes.at({ "POST", "/login" }).outputs,
        (std::vector<Output> { { Stream::Stdout, "Bravik::Status::LoggedIn\n" } }));
    EXPECT_EQ(defaults.routes.at({ "POST", "/logout" }).outputs,
        (std::vector<Output> { { Stream::Stdout, "Bravik::Status::LoggedOut\n" } }));
    EXPECT_EQ(defaults.routes.at({ "POST", "/shutdown" }).exit_code, 0);
    EXPECT_EQ(defaults.routes.at({ "GET", "/login-url" }).answers.at(0).status, 200);
    EXPECT_TRUE(defaults.routes.contains({ "GET", "/ping" }));
    EXPECT_TRUE(defaults.routes.contains({ "POST", "/reconnect" }));
}

TEST(DevBackendScript, ScriptedRouteDropsItsDefaults)
{
    auto user = parse_script("answer POST /login 401 no\nprint at 0 stdout hi\nport 0");
    ASSERT_TRUE(user);
    // Only POST /login appears in the user's script, so its whole behaviour is replaced and its
    // default print output goes, while /logout keeps its own.
    Script merged = merge_scripts(default_script(), *user);
    const auto& login = merged.routes.at({ "POST", "/login" });
    EXPECT_EQ(login.answers, (std::vector<Answer> { { 401, "no" } }));
    EXPECT_TRUE(login.outputs.empty());
    EXPECT_EQ(merged.routes.at({ "POST", "/logout" }).outputs.size(), 1u);
    EXPECT_EQ(merged.timeline.size(), 1u);
    // The user's port 0 is a set value, not an absent one, so it still reaches the merged script.
    EXPECT_EQ(merged.port, 0);
}

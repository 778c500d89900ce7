// The settings files: the reader's rules, the merge order of the sources, the writer's layout, and bad files.
#include "src/helpers/resource_helper.hpp"
#include "tests/src/app_fixture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_records.hpp"

#include "platform/log/capture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace bravik_print_helper::helpers::resource_helper;
using platform::log::CapturedRecord;
using platform::log::Level;

namespace {

using test_support::captured_records_of;
using test_support::read_file;
using test_support::write_file;

// Every record check filters by this target, so records from other code never count.
constexpr const char* TARGET = "bravik_print_helper::helpers::resource_helper";
// config_dir() resolves the directory for this identifier and dereferences the result, assuming it
// resolves. It is the same user config directory that load_client_options reads in the running
// app.
constexpr const char* IDENTIFIER = "test.bravik.helper";

std::filesystem::path config_dir()
{
    return *platform::shell::app_config_dir_for(IDENTIFIER);
}

// The values every merge starts from. "unchanged" is this value, and it is the expected result
// whenever a file is skipped or contributes nothing.
ClientOptions base()
{
    return { "base-api", "base-auth", "base-update" };
}

class SettingsFiles : public test_support::AppFixture {
protected:
    // The update-endpoint variable overrides file values and the settings resource would join a
    // merge, so both are cleared before each test. The scratch directory lies inside the fixture's
    // temporary home.
    void SetUp() override
    {
        AppFixture::SetUp();
        unsetenv(UPDATE_ENDPOINT_VARIABLE);
        remove_resource(std::string(SETTINGS_FILE));
        m_scratch = std::filesystem::path(home().path()) / "scratch";
        std::filesystem::create_directories(m_scratch);
    }
    void TearDown() override
    {
        unsetenv(UPDATE_ENDPOINT_VARIABLE);
        AppFixture::TearDown();
    }
    std::filesystem::path m_scratch;
};

}

// Every rule of the reader, seen through one file merged over earlier values.
TEST_F(SettingsFiles, ReaderRulesAsSeenByTheMerge)
{
    // The byte-order mark, used both where the reader removes it and where it must survive.
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        std::string name;
        std::string content;
        ClientOptions expected;
        const char* record_prefix; // nullptr: no record
        const char* detail = ""; // part of the record's text
    };
    const ClientOptions unchanged = base();
    // Accepted files first, then files that fail to parse ("Error parsing"), then files that are
    // not UTF-8 ("Error reading"). Any error drops the whole file, even one inside an unknown
    // member. null or a missing member keeps the earlier value, while "" replaces it. Names are
    // case-sensitive. Arrays fill fields by position: Client takes DerozOzazeApiUrl,
    // AuthenticationApiUri and UpdateEndpointUri, and the root takes Client, AllowedHosts and
    // Logging.
    const Case cases[] = {
        { "empty text is a value", R"({"Client":{"DerozOzazeApiUrl":""}})", { "", "base-auth", "base-update" },
            nullptr },
        { "null leaves the value", R"({"Client":{"DerozOzazeApiUrl":null,"UpdateEndpointUri":"u"}})",
            { "base-api", "base-auth", "u" }, nullptr },
        { "missing leaves the value", R"({"Client":{"AuthenticationApiUri":"a"}})", { "base-api", "a", "base-update" },
            nullptr },
        { "empty Client", R"({"Client":{}})", unchanged, nullptr },
        { "null Client", R"({"Client":null})", unchanged, nullptr },
        { "no Client", R"({"AllowedHosts":"*","Logging":{"LogLevel":{"Default":"Information"}}})", unchanged, nullptr },
        { "null sections and texts",
            R"({"Client":{"DerozOzazeApiUrl":"x"},"AllowedHosts":null,"Logging":{"LogLevel":null}})",
            { "x", "base-auth", "base-update" }, nullptr },
        { "lower-case client is another name", R"({"client":{"DerozOzazeApiUrl":"x"}})", unchanged, nullptr },
        { "lower-case member is another name", R"({"Client":{"derozOzazeApiUrl":"x"}})", unchanged, nullptr },
        { "unknown members of any shape",
            R"({"Other":{"deep":[1,-2.5e3,true,false,null,{"a":"b"},[]]},"Client":{"X":[{}],"DerozOzazeApiUrl":"x"}})",
            { "x", "base-auth", "base-update" }, nullptr },
        { "escapes decoded", R"({"Client":{"DerozOzazeApiUrl":"x\u00e9\ud83d\ude00\/\n"}})",
            { "x\xC3\xA9\xF0\x9F\x98\x80/\n", "base-auth", "base-update" }, nullptr },
        { "tiny numbers are zero", R"({"Other":[1e-400,-0.0001e-999,0e99999],"Client":{"DerozOzazeApiUrl":"x"}})",
            { "x", "base-auth", "base-update" }, nullptr },
        { "positional Client", R"({"Client":["a","b","c"]})", { "a", "b", "c" }, nullptr },
        { "positional Client with null", R"({"Client":["a",null,""]})", { "a", "base-auth", "" }, nullptr },
        { "positional root", R"([{"UpdateEndpointUri":"u"},"*",[{"Default":"x"}]])", { "base-api", "base-auth", "u" },
            nullptr },
        { "positional root, nulls", "[null,null,null]", unchanged, nullptr },
        { "leading byte-order mark", bom + R"({"Client":{"DerozOzazeApiUrl":"x"}})",
            { "x", "base-auth", "base-update" }, nullptr },
        { "byte-order mark inside a value", "{\"Client\":{\"DerozOzazeApiUrl\":\"a" + bom + "b\"}}",
            { "ab", "base-auth", "base-update" }, nullptr },
        { "byte-order marks between tokens", bom + "{" + bom + "\"Client\":{\"DerozOzazeApiUrl\":\"x\"}}" + bom,
            { "x", "base-auth", "base-update" }, nullptr },
        { "Unicode white space around",
            "\xC2\xA0\xE3\x80\x80\t {\"Client\":{\"DerozOzazeApiUrl\":\"x\"}}\n\xE2\x80\xA8\xC2\x85",
            { "x", "base-auth", "base-update" }, nullptr },

        { "empty file", "", unchanged, "Error parsing ", "EOF while parsing a value" },
        { "only white space", " \n\t\r\n\xC2\xA0", unchanged, "Error parsing ", "EOF while parsing a value" },
        { "only a byte-order mark", bom, unchanged, "Error parsing ", "EOF while parsing" },
        { "white space is trimmed before the mark is removed", bom + "\xC2\xA0{}", unchanged, "Error parsing ",
            "expected value" },
        { "line comment", R"({"Client":{"DerozOzazeApiUrl":"x"}} // note)", unchanged, "Error parsing ",
            "trailing characters" },
        { "block comment", R"(/* note */ {"Client":{"DerozOzazeApiUrl":"x"}})", unchanged, "Error parsing ",
            "expected value" },
        { "trailing comma in Client", R"({"Client":{"DerozOzazeApiUrl":"x",}})", unchanged, "Error parsing ",
            "trailing comma" },
        { "syntax error inside Logging",
            R"({"Client":{"DerozOzazeApiUrl":"x"},"Logging":{"LogLevel":{"Default":"Information",}}})", unchanged,
            "Error parsing ", "trailing comma" },
        { "syntax error in an unknown member", R"({"Client":{"DerozOzazeApiUrl":"x"},"Other":[1,2,]})", unchanged,
            "Error parsing ", "trailing comma" },
        { "number beyond a double's range", R"({"Client":{"DerozOzazeApiUrl":"x"},"Other":[1e308,-1.5e309]})",
            unchanged, "Error parsing ", "number out of range" },
        { "malformed number in an unknown member", R"({"Client":{"DerozOzazeApiUrl":"x"},"Other":01})", unchanged,
            "Error parsing ", "invalid number" },
        { "second document", R"({"Client":{"DerozOzazeApiUrl":"x"}} {})", unchanged, "Error parsing ",
            "trailing characters" },
        { "unterminated", R"({"Client":{"DerozOzazeApiUrl":"x"})", unchanged, "Error parsing ",
            "EOF while parsing an object" },
        { "single quotes", R"({'Client':{}})", unchanged, "Error parsing ", "key must be a string" },
        { "raw control character in a string", "{\"Client\":{\"DerozOzazeApiUrl\":\"a\x01\"}}", unchanged,
            "Error parsing ", "control character" },
        { "lone surrogate escape", R"({"Client":{"DerozOzazeApiUrl":"\ud800"}})", unchanged, "Error parsing ",
            "surrogate" },
        { "unknown escape", R"({"Client":{"DerozOzazeApiUrl":"\x41"}})", unchanged, "Error parsing ",
            "invalid escape" },
        { "LogLevel value a number", R"({"Client":{"DerozOzazeApiUrl":"x"},"Logging":{"LogLevel":{"Default":5}}})",
            unchanged, "Error parsing ", "invalid type: integer `5`, expected a string" },
        { "LogLevel not a map", R"({"Client":{"DerozOzazeApiUrl":"x"},"Logging":{"LogLevel":["a"]}})", unchanged,
            "Error parsing ", "invalid type: sequence, expected a map" },
        { "text a number", R"({"Client":{"DerozOzazeApiUrl":5}})", unchanged, "Error parsing ",
            "invalid type: integer `5`, expected a string" },
        { "text a boolean", R"({"Client":{"AuthenticationApiUri":true}})", unchanged, "Error parsing ",
            "invalid type: boolean `true`, expected a string" },
        { "AllowedHosts an array", R"({"Client":{"DerozOzazeApiUrl":"x"},"AllowedHosts":["*"]})", unchanged,
            "Error parsing ", "invalid type: sequence, expected a string" },
        { "Client a string", R"({"Client":"x"})", unchanged, "Error parsing ",
            "invalid type: string \"x\", expected struct ClientOptions" },
        { "Logging a number", R"({"Client":{"DerozOzazeApiUrl":"x"},"Logging":1.5})", unchanged, "Error parsing ",
            "invalid type: floating point `1.5`, expected struct LoggingOptions" },
        { "root a number", "5", unchanged, "Error parsing ", "invalid type: integer `5`, expected struct AppSettings" },
        { "root null", "null", unchanged, "Error parsing ", "invalid type: null, expected struct AppSettings" },
        { "two Client members", R"({"Client":{"DerozOzazeApiUrl":"x"},"Client":{"DerozOzazeApiUrl":"y"}})", unchanged,
            "Error parsing ", "duplicate field `Client`" },
        { "two Client members, the first null", R"({"Client":null,"Client":{"DerozOzazeApiUrl":"y"}})", unchanged,
            "Error parsing ", "duplicate field `Client`" },
        { "two members inside Client", R"({"Client":{"DerozOzazeApiUrl":"x","DerozOzazeApiUrl":"y"}})", unchanged,
            "Error parsing ", "duplicate field `DerozOzazeApiUrl`" },
        { "two members of another name", R"({"Client":{"DerozOzazeApiUrl":"x"},"Other":1,"Other":2})", unchanged,
            "Error parsing ", "duplicate field `Other`" },
        { "positional Client too short", R"({"Client":["a","b"]})", unchanged, "Error parsing ",
            "invalid length 2, expected struct ClientOptions with 3 elements" },
        { "positional Client too long", R"({"Client":["a","b","c","d"]})", unchanged, "Error parsing ",
            "invalid length 4" },
        { "positional root too short", R"([{"DerozOzazeApiUrl":"x"}])", unchanged, "Error parsing ",
            "invalid length 1, expected struct AppSettings with 3 elements" },
        { "positional Logging empty", R"({"Client":{"DerozOzazeApiUrl":"x"},"Logging":[]})", unchanged,
            "Error parsing ", "invalid length 0, expected struct LoggingOptions with 1 element" },
        { "NUL byte", std::string("{\"Client\":{}}\0", 14), unchanged, "Error parsing ", "trailing characters" },

        { "UTF-16 with its mark", std::string("\xFF\xFE{\0}\0", 6), unchanged, "Error reading ", "valid UTF-8" },
        { "Latin-1 byte in a value", "{\"Client\":{\"DerozOzazeApiUrl\":\"caf\xE9\"}}", unchanged, "Error reading ",
            "valid UTF-8" },
        { "binary", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16), unchanged, "Error reading ", "valid UTF-8" },
    };
    // Each case rewrites the same path, clears the records and merges over base(). A skipped file
    // must return base() exactly and leave exactly one Error record.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = m_scratch / "appsettings.json";
        write_file(path, c.content);
        platform::log::clear_captured_records();
        EXPECT_EQ(merge_settings_file(path, base()), c.expected);
        auto logged = captured_records_of(TARGET);
        if (!c.record_prefix) {
            EXPECT_TRUE(logged.empty()) << logged.front().message;
            continue;
        }
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].level, Level::Error);
        // The record begins with its prefix, then the full path, then ": ", followed by the
        // reader's own detail text.
        EXPECT_TRUE(logged[0].message.starts_with(c.record_prefix + path.string() + ": ")) << logged[0].message;
        EXPECT_NE(logged[0].message.find(c.detail), std::string::npos) << logged[0].message;
    }
}

TEST_F(SettingsFiles, ParseErrorsPointIntoTheFileAsWritten)
{
    // Leading lines and a byte-order mark are cleaned away before reading; the position still counts them.
    auto error = parse_settings_text("\xEF\xBB\xBF\n\n{\n  \"Client\": 5\n}\n");
    ASSERT_FALSE(error.has_value());
    EXPECT_EQ(error.error(), "invalid type: integer `5`, expected struct ClientOptions at line 4 column 13");

    auto duplicate = read_app_settings("{\"Client\":{},\n \"Client\":{}}");
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_EQ(duplicate.error(), "duplicate field `Client` at line 2 column 2");
}

// A full file fills all three sections. A null UpdateEndpointUri reads as nullopt, while the empty
// AuthenticationApiUri stays "".
TEST_F(SettingsFiles, ReadsEverySectionOfAFullFile)
{
    auto settings = read_app_settings(
        R"({"Logging":{"LogLevel":{"Default":"Information","Microsoft":"Warning"}},"AllowedHosts":"*",
        "Client":{"DerozOzazeApiUrl":"https://api.test","AuthenticationApiUri":"","UpdateEndpointUri":null}})");
    ASSERT_TRUE(settings.has_value()) << settings.error();
    AppSettings expected;
    expected.Client = ClientOptions { "https://api.test", "", std::nullopt };
    expected.AllowedHosts = "*";
    expected.Logging = LoggingOptions { std::map<std::string, std::string> {
        { "Default", "Information" }, { "Microsoft", "Warning" } } };
    EXPECT_EQ(*settings, expected);
}

// A missing file, a file in a missing directory and a dangling symlink are all skipped silently.
// Only paths that exist produce a record.
TEST_F(SettingsFiles, MissingFileIsSkippedWithoutARecord)
{
    EXPECT_EQ(merge_settings_file(m_scratch / "nothing-here.json", base()), base());
    EXPECT_EQ(merge_settings_file(m_scratch / "no-dir" / "appsettings.json", base()), base());
    std::filesystem::create_symlink(m_scratch / "missing-target", m_scratch / "dangling.json");
    EXPECT_EQ(merge_settings_file(m_scratch / "dangling.json", base()), base());
    EXPECT_TRUE(captured_records_of(TARGET).empty());
}

// Paths that exist but hold no readable settings text: one Error record each, the earlier values stand, no hang.
TEST_F(SettingsFiles, UnreadablePathsAreLoggedAndSkipped)
{
    // Four kinds of path that exist but are not regular files. Each must give its exact record and
    // leave base() unchanged. The fifo case also checks that reading does not block waiting for a
    // writer.
    auto directory = m_scratch / "dir.json";
    std::filesystem::create_directories(directory / "inner");

    auto fifo = m_scratch / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);

    // A socket cannot be opened as a file, not even by root.
    auto socket_path = m_scratch / "socket.json";
    // The socket is bound so that the path exists as a socket node. Opening it then fails with
    // ENXIO, whose text the case expects.
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    struct Case {
        std::filesystem::path path;
        std::string expected;
    } cases[] = {
        { directory, "Error reading " + directory.string() + ": Is a directory" },
        { fifo, "Error reading " + fifo.string() + ": not a regular file" },
        { socket_path, "Error opening " + socket_path.string() + ": No such device or address" },
        { "/dev/zero", "Error reading /dev/zero: not a regular file" },
    };
    for (auto const& c : cases) {
        platform::log::clear_captured_records();
        EXPECT_EQ(merge_settings_file(c.path, base()), base());
        EXPECT_EQ(captured_records_of(TARGET), (std::vector<CapturedRecord> { { Level::Error, TARGET, c.expected } }));
    }
    ::close(sock);
}

TEST_F(SettingsFiles, HugeFiles)
{
    // 10 << 20 is 10,485,760 bytes, large enough that holding recursion or a copy per level would
    // show.
    const std::size_t ten_mib = 10u << 20;
    auto path = m_scratch / "appsettings.json";

    // Well-formed: the large unknown member is read past and the Client values apply.
    std::string big = R"({"Other":")" + std::string(ten_mib, 'a') + R"(","Client":{"DerozOzazeApiUrl":"x"}})";
    write_file(path, big);
    EXPECT_EQ(merge_settings_file(path, base()), (ClientOptions { "x", "base-auth", "base-update" }));
    EXPECT_TRUE(captured_records_of(TARGET).empty());

    // Nested ten million levels deep, still well-formed: no stack is spent on depth.
    std::string deep = R"({"Client":{"DerozOzazeApiUrl":"y"},"Other":)" + std::string(ten_mib / 2, '[')
        + std::string(ten_mib / 2, ']') + "}";
    write_file(path, deep);
    EXPECT_EQ(merge_settings_file(path, base()), (ClientOptions { "y", "base-auth", "base-update" }));
    EXPECT_TRUE(captured_records_of(TARGET).empty());

    // Unbalanced: rejected as a whole.
    write_file(path, R"({"Client":{"DerozOzazeApiUrl":"z"},"Other":)" + std::string(ten_mib, '['));
    // Unclosed nesting makes the whole file fail at end of input, so base() stands.
    EXPECT_EQ(merge_settings_file(path, base()), base());
    auto logged = captured_records_of(TARGET);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].message.starts_with("Error parsing " + path.string() + ": EOF while parsing"))
        << logged[0].message.substr(0, 200);

    // Ten million levels where a text belongs: refused as a whole, without recursion either.
    platform::log::clear_captured_records();
    // Deep nesting in the first positional Client slot is refused as soon as an array appears
    // where a string is needed.
    write_file(
        path, R"({"Client":[)" + std::string(ten_mib / 2, '[') + std::string(ten_mib / 2, ']') + R"(,null,null]})");
    EXPECT_EQ(merge_settings_file(path, base()), base());
    logged = captured_records_of(TARGET);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(
        logged[0].message.starts_with("Error parsing " + path.string() + ": invalid type: sequence, expected a string"))
        << logged[0].message.substr(0, 200);

    // A 10 MiB value where a record belongs: the record stays short.
    platform::log::clear_captured_records();
    // A 10 MiB string where a struct belongs must not be copied whole into the record. The record
    // must stay under 400 bytes and still name the expected struct.
    write_file(path, R"({"Client":")" + std::string(ten_mib, 'b') + R"("})");
    EXPECT_EQ(merge_settings_file(path, base()), base());
    logged = captured_records_of(TARGET);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_LT(logged[0].message.size(), 400u);
    EXPECT_NE(logged[0].message.find("expected struct ClientOptions"), std::string::npos);
}

// The size limit is judged before reading: a sparse file of any size costs nothing to refuse.
TEST_F(SettingsFiles, FilesOverTheSizeLimitAreRefusedUnread)
{
    // truncate grows an empty file to the exact size as a sparse file. At exactly the limit the
    // file is read whole and fails as JSON, since NUL is not a value. One byte more is refused by
    // size. ru_maxrss counts KiB on Linux, so 16 * 1024 bounds the growth in peak memory to 16
    // MiB.
    auto path = m_scratch / "appsettings.json";
    struct Case {
        std::uintmax_t size;
        std::string expected_prefix;
    } cases[] = {
        // Read whole (all NUL bytes, so not JSON).
        { SETTINGS_FILE_SIZE_LIMIT, "Error parsing " + path.string() + ": expected value" },
        { SETTINGS_FILE_SIZE_LIMIT + 1,
            fmt::format("Error reading {}: file too large: {} bytes, the limit is {} bytes", path.string(),
                SETTINGS_FILE_SIZE_LIMIT + 1, SETTINGS_FILE_SIZE_LIMIT) },
        { 1ull << 30,
            fmt::format("Error reading {}: file too large: 1073741824 bytes, the limit is {} bytes", path.string(),
                SETTINGS_FILE_SIZE_LIMIT) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.size);
        write_file(path, "");
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.size)), 0);
        platform::log::clear_captured_records();
        rusage before {};
        ::getrusage(RUSAGE_SELF, &before);
        EXPECT_EQ(merge_settings_file(path, base()), base());
        rusage after {};
        ::getrusage(RUSAGE_SELF, &after);
        auto logged = captured_records_of(TARGET);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].level, Level::Error);
        EXPECT_TRUE(logged[0].message.starts_with(c.expected_prefix)) << logged[0].message;
        // Memory is checked only for refused sizes. A file at the limit is read, so its cost is
        // allowed.
        if (c.size > SETTINGS_FILE_SIZE_LIMIT) {
            EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024)
                << "peak resident memory grew by more than 16 MiB (KiB)";
        }
    }
}

// The four files and the variable, in order, value by value, through the running application's directories.
TEST_F(SettingsFiles, MergeOrderOfAllSources)
{
    // Sources are merged in this order: the resource appsettings.json, then .Development, then
    // .Debug, then the user's config appsettings.Debug.json, then the variable. For example, api
    // goes api-1, is kept by null, then becomes api-4. auth-2 from Development survives because
    // later files omit it. update runs from update-1 through update-4.
    auto app = start();
    write_resource("appsettings.json",
        R"({"Client":{"DerozOzazeApiUrl":"api-1","AuthenticationApiUri":"auth-1","UpdateEndpointUri":"update-1"}})");
    write_resource("appsettings.Development.json",
        R"({"Client":{"AuthenticationApiUri":"auth-2","UpdateEndpointUri":"update-2"}})");
    write_resource("appsettings.Debug.json", R"({"Client":{"DerozOzazeApiUrl":null,"UpdateEndpointUri":"update-3"}})");
    write_file(config_dir() / "appsettings.Debug.json",
        R"({"Client":{"DerozOzazeApiUrl":"api-4","UpdateEndpointUri":"update-4"}})");

    EXPECT_EQ(load_client_options(app), (ClientOptions { "api-4", "auth-2", "update-4" }));

    // The user override wins over the legacy one value by value; without it the legacy one shows.
    std::filesystem::remove(config_dir() / "appsettings.Debug.json");
    // Without the user file, the .Debug resource's update-3 shows. Its null for the API leaves
    // api-1 in place.
    EXPECT_EQ(load_client_options(app), (ClientOptions { "api-1", "auth-2", "update-3" }));

    // A broken later file costs only its own contribution.
    write_file(config_dir() / "appsettings.Debug.json", R"({"Client":{"DerozOzazeApiUrl":"api-4"},)");
    platform::log::clear_captured_records();
    // The truncated user file is dropped whole: its api-4 is ignored, the earlier values stand,
    // and one parse record names its path.
    EXPECT_EQ(load_client_options(app), (ClientOptions { "api-1", "auth-2", "update-3" }));
    ASSERT_EQ(captured_records_of(TARGET).size(), 1u);
    EXPECT_TRUE(captured_records_of(TARGET)[0].message.starts_with(
        "Error parsing " + (config_dir() / "appsettings.Debug.json").string()));

    // Nothing is cached: the same bad file is reported on every read.
    platform::log::clear_captured_records();
    (void)load_client_options(app);
    EXPECT_EQ(captured_records_of(TARGET).size(), 1u);

    // The variable wins over every file, also when empty; its record is at Debug.
    write_file(config_dir() / "appsettings.Debug.json", R"({"Client":{"UpdateEndpointUri":"update-4"}})");
    // The variable replaces UpdateEndpointUri whatever the files say and logs one Debug record
    // with the value.
    setenv(UPDATE_ENDPOINT_VARIABLE, "https://env.example/update.json", 1);
    platform::log::clear_captured_records();
    EXPECT_EQ(load_client_options(app), (ClientOptions { "api-1", "auth-2", "https://env.example/update.json" }));
    EXPECT_EQ(captured_records_of(TARGET),
        (std::vector<CapturedRecord> {
            { Level::Debug, TARGET, "DerozOzaze__UpdateEndpointUri env override: https://env.example/update.json" } }));

    // An empty value still overrides, giving "" rather than update-4.
    setenv(UPDATE_ENDPOINT_VARIABLE, "", 1);
    EXPECT_EQ(load_client_options(app).UpdateEndpointUri, std::optional<std::string>(""));

    // A value that is not valid Unicode is no override.
    setenv(UPDATE_ENDPOINT_VARIABLE, "bad\xFF", 1);
    platform::log::clear_captured_records();
    EXPECT_EQ(load_client_options(app).UpdateEndpointUri, std::optional<std::string>("update-4"));
    EXPECT_TRUE(captured_records_of(TARGET).empty());
}

// With no resources, no user file and no variable, every field is nullopt and no record is made.
// Loading does not create the user override file.
TEST_F(SettingsFiles, NoSourcesGiveNoValues)
{
    auto app = start();
    EXPECT_EQ(load_client_options(app), ClientOptions {});
    EXPECT_FALSE(std::filesystem::exists(config_dir() / "appsettings.Debug.json"));
    EXPECT_TRUE(captured_records_of(TARGET).empty());
}

// The writer always emits Client, even when empty, indents by two spaces per level, omits nullopt
// fields and ends without a newline. An empty string is written as "".
TEST_F(SettingsFiles, WriterLayout)
{
    auto path = m_scratch / "appsettings.Debug.json";
    ASSERT_TRUE(write_settings_file(path, std::nullopt, std::nullopt, std::nullopt).has_value());
    EXPECT_EQ(read_file(path), "{\n  \"Client\": {}\n}");

    ASSERT_TRUE(write_settings_file(path, "https://api.dev", "https://auth.dev", "https://update.dev").has_value());
    EXPECT_EQ(read_file(path),
        "{\n"
        "  \"Client\": {\n"
        "    \"DerozOzazeApiUrl\": \"https://api.dev\",\n"
        "    \"AuthenticationApiUri\": \"https://auth.dev\",\n"
        "    \"UpdateEndpointUri\": \"https://update.dev\"\n"
        "  }\n"
        "}");

    ASSERT_TRUE(write_settings_file(path, std::nullopt, "", std::nullopt).has_value());
    EXPECT_EQ(read_file(path), "{\n  \"Client\": {\n    \"AuthenticationApiUri\": \"\"\n  }\n}");

    // Only what JSON requires is escaped; everything else is written as UTF-8.
    ASSERT_TRUE(write_settings_file(
        path, "q\"b\\s/\n\r\t\b\f\x01\x1F\x7F caf\xC3\xA9 \xF0\x9F\x98\x80", std::nullopt, std::nullopt)
                    .has_value());
    EXPECT_EQ(read_file(path),
        "{\n  \"Client\": {\n    \"DerozOzazeApiUrl\": \"q\\\"b\\\\s/\\n\\r\\t\\b\\f\\u0001\\u001f\x7F caf\xC3\xA9 "
        "\xF0\x9F\x98\x80\"\n  }\n}");
    EXPECT_EQ(merge_settings_file(path, {}).DerozOzazeApiUrl,
        std::optional<std::string>("q\"b\\s/\n\r\t\b\f\x01\x1F\x7F caf\xC3\xA9 \xF0\x9F\x98\x80"));
}

// Sections are written in the order Client, AllowedHosts, Logging, and absent sections or fields
// are left out. An empty AppSettings gives "{}". Logging without a LogLevel gives an empty object.
// Reading the text back yields an equal AppSettings.
TEST_F(SettingsFiles, SerializesEverySection)
{
    AppSettings settings;
    settings.Client = ClientOptions { "a", std::nullopt, "c" };
    settings.AllowedHosts = "*";
    settings.Logging = LoggingOptions { std::map<std::string, std::string> {
        { "Default", "Information" }, { "Microsoft", "Warning" } } };
    auto text = serialize_app_settings(settings);
    EXPECT_EQ(text,
        "{\n"
        "  \"Client\": {\n"
        "    \"DerozOzazeApiUrl\": \"a\",\n"
        "    \"UpdateEndpointUri\": \"c\"\n"
        "  },\n"
        "  \"AllowedHosts\": \"*\",\n"
        "  \"Logging\": {\n"
        "    \"LogLevel\": {\n"
        "      \"Default\": \"Information\",\n"
        "      \"Microsoft\": \"Warning\"\n"
        "    }\n"
        "  }\n"
        "}");
    EXPECT_EQ(read_app_settings(text), settings);

    EXPECT_EQ(serialize_app_settings(AppSettings {}), "{}");
    AppSettings empty_logging;
    empty_logging.Logging = LoggingOptions {};
    EXPECT_EQ(serialize_app_settings(empty_logging), "{\n  \"Logging\": {}\n}");
}

// Rewriting replaces the whole file: the old Client values, AllowedHosts, Logging and unknown
// members are all gone.
TEST_F(SettingsFiles, RewritingKeepsOnlyTheClientSection)
{
    auto path = m_scratch / "appsettings.Debug.json";
    write_file(path,
        R"({"Client":{"DerozOzazeApiUrl":"old","UpdateEndpointUri":"old"},"AllowedHosts":"*","Logging":{"LogLevel":{"Default":"Debug"}},"Extra":[1]})");
    ASSERT_TRUE(write_settings_file(path, std::nullopt, "auth", std::nullopt).has_value());
    EXPECT_EQ(read_file(path), "{\n  \"Client\": {\n    \"AuthenticationApiUri\": \"auth\"\n  }\n}");
}

TEST_F(SettingsFiles, WriterKeepsModeAndLinksAndLeavesNoTemporaryFiles)
{
    auto path = m_scratch / "appsettings.Debug.json";
    // umask can only be read by setting it, so it is set to 0 and immediately restored.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // A new file gets 0666 minus the umask. A rewrite keeps a mode that was set later, such as
    // 0600.
    ASSERT_TRUE(write_settings_file(path, "a", std::nullopt, std::nullopt).has_value());
    struct stat status { };
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0666 & ~mask);

    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(write_settings_file(path, "b", std::nullopt, std::nullopt).has_value());
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    auto real = m_scratch / "real.json";
    auto link = m_scratch / "link.json";
    write_file(real, "{}");
    std::filesystem::create_symlink(real, link);
    // Writing through a symlink updates the link's target and leaves the link itself in place.
    ASSERT_TRUE(write_settings_file(link, "c", std::nullopt, std::nullopt).has_value());
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(merge_settings_file(real, {}).DerozOzazeApiUrl, std::optional<std::string>("c"));

    // Only the three files written by the test remain, so no temporary file is left behind by any
    // of the writes.
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(m_scratch))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> { "appsettings.Debug.json", "link.json", "real.json" }));
}

// Errors read "failed to create <path>: <system error>". The directory and its contents are left
// as they were, and no temporary file remains.
TEST_F(SettingsFiles, WriterErrors)
{
    // A directory in the file's place cannot be replaced.
    auto directory = m_scratch / "appsettings.Debug.json";
    std::filesystem::create_directories(directory / "inner");
    auto result = write_settings_file(directory, "a", std::nullopt, std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "failed to create " + directory.string() + ": Is a directory");
    EXPECT_TRUE(std::filesystem::exists(directory / "inner"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_scratch), {}), 1);

    auto in_missing_dir = m_scratch / "missing" / "appsettings.Debug.json";
    result = write_settings_file(in_missing_dir, "a", std::nullopt, std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "failed to create " + in_missing_dir.string() + ": No such file or directory");
}

// A write that fails halfway (here: the file size limit) leaves the old override as it was.
TEST_F(SettingsFiles, FailedWriteLeavesTheOldFileWhole)
{
    auto path = m_scratch / "appsettings.Debug.json";
    const std::string old_content = "{\n  \"Client\": {\n    \"DerozOzazeApiUrl\": \"old\"\n  }\n}";
    write_file(path, old_content);

    // Runs in a forked child, so the file size limit and the ignored signal affect only that
    // child.
    auto child = test_support::run_forked([&] {
        // With SIGXFSZ ignored, going past RLIMIT_FSIZE makes the write fail with EFBIG instead of
        // ending the child. 200 bytes exceeds the 16-byte limit.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit { 16, 16 };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto written = write_settings_file(path, std::string(200, 'x'), std::nullopt, std::nullopt);
        std::fputs(written ? "ok" : written.error().c_str(), stdout);
        return 0;
    });
    ASSERT_TRUE(child) << child.error();
    auto const& reported = child->standard_output;

    // The error names the failed write. The old content is intact, and the single directory entry
    // shows no temporary file remains.
    EXPECT_EQ(reported, "failed to write " + path.string() + ": File too large");
    EXPECT_EQ(read_file(path), old_content);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_scratch), {}), 1);
}

TEST_F(SettingsFiles, CleaningTrimsWhiteSpaceAndRemovesEveryMark)
{
    // The white space at both ends is trimmed, and the mark between x and y is removed, leaving
    // "xy".
    EXPECT_EQ(clean_settings_text("\xE2\x80\x83 x\xEF\xBB\xBFy \xE3\x80\x80"), "xy");
    // The trim stops at a mark (not white space), so white space behind it stays and is left to the JSON reader.
    EXPECT_EQ(clean_settings_text(" \xEF\xBB\xBF\xC2\xA0{}"), "\xC2\xA0{}");
    // U+200B (zero width space) is not White_Space and stays.
    EXPECT_EQ(clean_settings_text("\xE2\x80\x8B{}"), "\xE2\x80\x8B{}");
}

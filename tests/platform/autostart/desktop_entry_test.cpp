/*
 * Tests the desktop entry helpers. They turn a program path into an Exec value and read the
 * program back from one, read the keys of the [Desktop Entry] group, and escape string values.
 * Each writer case is also read back, so the writer and reader must agree.
 */
#include "platform/autostart/desktop_entry.hpp"

#include <gtest/gtest.h>

using namespace platform::autostart;

TEST(DesktopEntryExec, QuotesAndEscapesProgramPaths)
{
    // Expected texts are exactly what follows "Exec=" in the file.
    struct Case {
        const char* path;
        const char* exec;
    } cases[] = {
        { "/opt/bravik/bin/app", "/opt/bravik/bin/app" },
        { "/opt/My App/bin/app", R"("/opt/My App/bin/app")" },
        { R"(/opt/say "hi"/app)", R"("/opt/say \\"hi\\"/app")" },
        { R"(/opt/back\slash/app)", R"("/opt/back\\\\slash/app")" },
        { "/opt/$HOME/app", R"("/opt/\\$HOME/app")" },
        { "/opt/tick`s/app", R"("/opt/tick\\`s/app")" },
        { "/opt/it's/app", R"("/opt/it's/app")" },
        { "/opt/100%/app", "/opt/100%%/app" },
        { "/opt/50% off/app", R"("/opt/50%% off/app")" },
        { "/opt/a~b;c&d|e*f?g#h(i)<j>/app", R"("/opt/a~b;c&d|e*f?g#h(i)<j>/app")" },
        { "/opt/Ünïcødé/打印/app", "/opt/Ünïcødé/打印/app" },
        { "/opt/new\nline/app", R"("/opt/new\nline/app")" },
        { "/opt/tab\there/app", R"("/opt/tab\there/app")" },
        { "/opt/a=b/app", "/opt/a=b/app" },
    };
    for (auto const& c : cases) {
        auto exec = exec_value_for_program(c.path);
        ASSERT_TRUE(exec) << c.path << ": " << exec.error();
        EXPECT_EQ(*exec, c.exec) << c.path;
        EXPECT_EQ(program_of_exec_value(*exec), c.path) << "reading back " << *exec;
    }
}

// The following are refused: byte sequences that are not valid UTF-8, control characters, and the
// empty path.
TEST(DesktopEntryExec, RefusesPathsADesktopEntryCannotCarry)
{
    for (std::string path :
        { std::string("/opt/\xff\xfe/app"), std::string("/opt/\xc3/app"), std::string("/opt/\xed\xa0\x80/app"),
            std::string("/opt/bell\x07/app"), std::string("/opt/del\x7f/app"), std::string() })
        EXPECT_FALSE(exec_value_for_program(path)) << path;
}

// The program is the first argument, and leading spaces are skipped. An unterminated quote, or a
// value that is empty or blank, gives nullopt.
TEST(DesktopEntryExec, ReadsTheProgramOfEntriesWrittenByOthers)
{
    struct Case {
        const char* exec;
        std::optional<std::string> program;
    } cases[] = {
        { "/usr/bin/app --minimized %U", "/usr/bin/app" }, { R"("/opt/My App/app" --flag)", "/opt/My App/app" },
        { R"(  /usr/bin/app)", "/usr/bin/app" }, { R"("/opt/unterminated)", std::nullopt }, { "", std::nullopt },
        { "   ", std::nullopt },
        { R"(/opt/a\sb)", "/opt/a" }, // "\s" is a space in the string layer, which ends an unquoted argument
    };
    for (auto const& c : cases)
        EXPECT_EQ(program_of_exec_value(c.exec), c.program) << c.exec;
}

// Only keys of the [Desktop Entry] group are returned. Spaces around '=' and a trailing "\r" are
// dropped, and the first of two duplicate keys wins. Localised keys keep their bracket suffix.
// Text without that group gives nullopt.
TEST(DesktopEntryGroup, ReadsOnlyTheDesktopEntryGroup)
{
    auto group = read_desktop_entry_group("# comment\n"
                                          "[Desktop Entry]\n"
                                          "Type = Application\n"
                                          "Name[de]=Druckhelfer\n"
                                          "Exec=/usr/bin/app\r\n"
                                          "Exec=/usr/bin/second\n"
                                          "\n"
                                          "[Desktop Action quit]\n"
                                          "Hidden=true\n");
    ASSERT_TRUE(group);
    EXPECT_EQ(group->at("Type"), "Application");
    EXPECT_EQ(group->at("Exec"), "/usr/bin/app");
    EXPECT_EQ(group->at("Name[de]"), "Druckhelfer");
    EXPECT_FALSE(group->contains("Hidden"));
    EXPECT_FALSE(read_desktop_entry_group("[Other]\nType=Application\n"));
    EXPECT_FALSE(read_desktop_entry_group(""));
}

// A leading space becomes "\s", a backslash is doubled, and a newline becomes "\n". A control
// character is refused.
TEST(DesktopEntryString, EscapesNames)
{
    EXPECT_EQ(escape_string_value("Bravik Print Helper"), "Bravik Print Helper");
    EXPECT_EQ(escape_string_value(" lead\\tail\n"), "\\slead\\\\tail\\n");
    EXPECT_FALSE(escape_string_value("bad\x01"));
}

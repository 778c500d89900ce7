// Model: pure functions over values.
#include "platform/semver/semver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace platform::semver {

namespace {

// The empty string counts as not digits, so an empty identifier is never numeric.
bool is_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c)
{
    // Uses explicit ASCII ranges, which do not depend on the locale.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view part, std::string_view what)
{
    if (!is_digits(part))
        return std::unexpected(fmt::format("{} \"{}\" is not a number", what, part));
    // Example: "01" is rejected but "0" is accepted.
    if (part.size() > 1 && part.front() == '0')
        return std::unexpected(fmt::format("{} \"{}\" has a leading zero", what, part));
    std::uint64_t value = 0;
    // The digits are already checked, so only a value above UINT64_MAX can fail here. For example,
    // "18446744073709551616" gives result_out_of_range.
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc() || end != part.data() + part.size())
        return std::unexpected(fmt::format("{} \"{}\" is too large", what, part));
    return value;
}

std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view text, bool numeric_rules)
{
    std::vector<std::string> identifiers;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        // On the last identifier the length is npos, so substr takes the rest of the text.
        auto identifier = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Catches empty input, leading or trailing dots, and "a..b".
        if (identifier.empty())
            return std::unexpected(std::string("empty identifier"));
        if (!std::all_of(identifier.begin(), identifier.end(), is_identifier_char))
            return std::unexpected(
                fmt::format("identifier \"{}\" has a character other than [0-9A-Za-z-]", identifier));
        // Only pre-release identifiers use numeric_rules, so build metadata such as "001" is
        // allowed.
        if (numeric_rules && is_digits(identifier) && identifier.size() > 1 && identifier.front() == '0')
            return std::unexpected(fmt::format("numeric identifier \"{}\" has a leading zero", identifier));
        identifiers.emplace_back(identifier);
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return identifiers;
}

std::strong_ordering compare_identifiers(const std::string& a, const std::string& b)
{
    bool a_numeric = is_digits(a);
    bool b_numeric = is_digits(b);
    // Example: "9" < "10" because it is shorter, and "12" < "13" by text.
    if (a_numeric && b_numeric) {
        // No leading zeros, so the longer number is the larger one; equal lengths compare as text.
        if (a.size() != b.size())
            return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    // A numeric identifier sorts below an alphanumeric one, so "1" < "alpha".
    if (a_numeric != b_numeric)
        return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    // Alphanumeric identifiers compare byte by byte in ASCII order, so "B" < "a".
    return a.compare(b) <=> 0;
}

std::string join(const std::vector<std::string>& identifiers)
{
    return fmt::format("{}", fmt::join(identifiers, "."));
}

}

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text)
{
    // Every error message carries the whole input text as well as the specific reason.
    auto fail = [&](const std::string& why) {
        return std::unexpected(fmt::format("invalid semantic version \"{}\": {}", text, why));
    };
    SemanticVersion version;
    std::string_view core = text;
    // Build metadata is split off first because it may contain '-', as in "1.0.0+build-5". Any
    // later '+' fails the identifier character check.
    auto plus = core.find('+');
    if (plus != std::string_view::npos) {
        auto build = parse_identifiers(core.substr(plus + 1), false);
        if (!build)
            return fail("build metadata: " + build.error());
        version.build = std::move(*build);
        core = core.substr(0, plus);
    }
    // The split is at the first '-' of what remains, and later dashes stay inside identifiers.
    // Example: "1.0.0-rc-1" gives pre_release ["rc-1"].
    auto dash = core.find('-');
    if (dash != std::string_view::npos) {
        auto pre = parse_identifiers(core.substr(dash + 1), true);
        if (!pre)
            return fail("pre-release: " + pre.error());
        version.pre_release = std::move(*pre);
        core = core.substr(0, dash);
    }
    std::uint64_t* fields[] = { &version.major, &version.minor, &version.patch };
    std::string_view names[] = { "major", "minor", "patch" };
    for (int i = 0; i < 3; ++i) {
        auto dot = core.find('.');
        bool last = i == 2;
        if (last != (dot == std::string_view::npos))
            return fail("expected MAJOR.MINOR.PATCH");
        // On the last part dot is npos, so the whole remainder is parsed as patch.
        auto number = parse_number(core.substr(0, dot), names[i]);
        if (!number)
            return fail(number.error());
        *fields[i] = *number;
        if (!last)
            core = core.substr(dot + 1);
    }
    return version;
}

std::strong_ordering compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b)
{
    if (auto c = a.major <=> b.major; c != 0)
        return c;
    if (auto c = a.minor <=> b.minor; c != 0)
        return c;
    if (auto c = a.patch <=> b.patch; c != 0)
        return c;
    // Build metadata is never consulted, so "1.0.0+a" equals "1.0.0+b".
    if (a.pre_release.empty() && b.pre_release.empty())
        return std::strong_ordering::equal;
    // A release sorts after its pre-releases, so "1.0.0" > "1.0.0-rc.1".
    if (a.pre_release.empty())
        return std::strong_ordering::greater;
    if (b.pre_release.empty())
        return std::strong_ordering::less;
    std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < common; ++i)
        if (auto c = compare_identifiers(a.pre_release[i], b.pre_release[i]); c != 0)
            return c;
    // When all shared identifiers are equal, the longer list wins, so "alpha" < "alpha.1".
    return a.pre_release.size() <=> b.pre_release.size();
}

std::string format_semantic_version(const SemanticVersion& version)
{
    // Build metadata is written back even though comparison ignores it, so a parsed version
    // formats to its input text.
    std::string text = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
    if (!version.pre_release.empty())
        text += "-" + join(version.pre_release);
    if (!version.build.empty())
        text += "+" + join(version.build);
    return text;
}

}

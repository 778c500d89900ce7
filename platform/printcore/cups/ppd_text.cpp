// PPD size keywords from the PPD text. See ppd_text.hpp.
#include "platform/printcore/cups/ppd_text.hpp"

#include <charconv>
#include <cmath>
#include <vector>

namespace platform::printcore::cups {

namespace {

// libcups keeps a size name in 41 bytes with the terminator.
constexpr std::size_t kMaxSizeName = 40;
// Longer lines are not size keywords of any real PPD; they are skipped rather than read.
constexpr std::size_t kMaxLine = 4096;

// Only spaces and tabs count as blanks here; read splits the text at carriage returns and line
// feeds before any line reaches this.
bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Keys keep at most the first 40 bytes and fold ASCII capitals to lower case, so "Letter" and
// "LETTER" share one entry, and two names alike in their first 40 bytes land on the same key.
std::string size_key(std::string_view name)
{
    std::string key(name.substr(0, kMaxSizeName));
    for (char& c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return key;
}

// Exactly N finite numbers separated by blanks.
template<std::size_t N>
std::optional<std::array<double, N>> numbers(std::string_view value)
{
    // With N = 2, "612 792" gives {612, 792}; "612 792 0" fails at the third number; "612,792" and
    // "612pt" fail because the number is not followed by a blank or the end; an empty or all-blank
    // value fails the count check at the end.
    std::array<double, N> out {};
    std::size_t count = 0;
    const char* p = value.data();
    const char* const end = value.data() + value.size();
    while (true) {
        while (p < end && is_blank(*p))
            ++p;
        if (p == end)
            break;
        if (count == N)
            return std::nullopt;
        double number = 0;
        const auto [next, error] = std::from_chars(p, end, number, std::chars_format::general);
        // from_chars reports an out-of-range value such as "1e400" as an error; "inf" and "nan" do
        // parse, so isfinite is what turns them away.
        if (error != std::errc() || !std::isfinite(number) || (next < end && !is_blank(*next)))
            return std::nullopt;
        out[count++] = number;
        p = next;
    }
    if (count != N)
        return std::nullopt;
    return out;
}

// The views point into the line being parsed and are only valid while the text passed to read is
// alive.
struct KeywordLine {
    std::string_view keyword;
    std::string_view option;
    std::string_view value;
};

// "*Keyword Option/Translation: "value"" with the value on the same line; anything else is no such line.
std::optional<KeywordLine> split_line(std::string_view line)
{
    if (line.size() < 2 || line[0] != '*')
        return std::nullopt;
    std::size_t i = 1;
    while (i < line.size() && !is_blank(line[i]) && line[i] != ':')
        ++i;
    KeywordLine out;
    // For *PaperDimension Letter/US Letter: "612 792" this gives keyword "PaperDimension"; the
    // option becomes "Letter", and the value becomes "612 792".
    out.keyword = line.substr(1, i - 1);
    while (i < line.size() && is_blank(line[i]))
        ++i;
    const std::size_t option_start = i;
    // The option stops at '/' so the translation is not part of the size name.
    while (i < line.size() && !is_blank(line[i]) && line[i] != ':' && line[i] != '/')
        ++i;
    out.option = line.substr(option_start, i - option_start);
    // Main keywords without an option, such as *DefaultPageSize: Letter, have no quoted size value
    // and end here.
    if (out.option.empty())
        return std::nullopt;
    // The colon is searched for past the option, so the translation text between them is skipped.
    const std::size_t colon = line.find(':', i);
    if (colon == std::string_view::npos)
        return std::nullopt;
    i = colon + 1;
    while (i < line.size() && is_blank(line[i]))
        ++i;
    if (i == line.size() || line[i] != '"')
        return std::nullopt;
    // Both quotes must be on this line, so a value spread over several lines is not read; anything
    // after the closing quote is ignored.
    const std::size_t close = line.find('"', i + 1);
    if (close == std::string_view::npos)
        return std::nullopt;
    out.value = line.substr(i + 1, close - i - 1);
    return out;
}

}

PpdSizeTable PpdSizeTable::read(std::string_view text)
{
    PpdSizeTable table;
    std::size_t start = 0;
    while (start < text.size()) {
        // A "\r\n" pair yields an empty line between the two characters, which the '*' test below
        // skips.
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.size() > kMaxLine || !line.starts_with('*'))
            continue;
        const std::optional<KeywordLine> parsed = split_line(line);
        if (!parsed)
            continue;
        if (parsed->keyword == "PaperDimension") {
            // operator[] creates the entry on first sight; a later valid line replaces only this
            // field, and a malformed one leaves an earlier value in place.
            if (auto value = numbers<2>(parsed->value))
                table.m_sizes[size_key(parsed->option)].dimension = value;
        } else if (parsed->keyword == "ImageableArea") {
            if (auto value = numbers<4>(parsed->value))
                table.m_sizes[size_key(parsed->option)].imageable_area = value;
        }
    }
    return table;
}

const PpdSizeNumbers* PpdSizeTable::find(std::string_view size_name) const
{
    const auto found = m_sizes.find(size_key(size_name));
    return found == m_sizes.end() ? nullptr : &found->second;
}

std::optional<std::string> read_ppd_text(cups_file_t& file, std::size_t limit)
{
    // The rewind comes first so the text starts at the file's beginning whatever was read before.
    if (cupsFileRewind(&file) != 0)
        return std::nullopt;
    std::string text;
    std::vector<char> chunk(64 * 1024);
    while (true) {
        const ssize_t got = cupsFileRead(&file, chunk.data(), chunk.size());
        // libcups answers -1 at the end of the file as well as on an error.
        if (got <= 0 && cupsFileEOF(&file))
            break;
        // A read error, or a chunk that would push the text past `limit`, ends the read; the check
        // comes before the append, so no more than `limit` bytes are ever held.
        if (got <= 0 || text.size() + static_cast<std::size_t>(got) > limit) {
            (void)cupsFileRewind(&file);
            return std::nullopt;
        }
        text.append(chunk.data(), static_cast<std::size_t>(got));
    }
    if (cupsFileRewind(&file) != 0)
        return std::nullopt;
    return text;
}

}

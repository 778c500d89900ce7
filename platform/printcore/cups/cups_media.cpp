// Papers and resolutions from PPD files and IPP media collections. Stateless.
#include "platform/printcore/cups/cups_media.hpp"

#include "platform/printcore/cups/paper_ids.hpp"

#include <cups/pwg.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace platform::printcore::cups {

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0.
size_t utf8_sequence_length(std::string_view s, size_t i)
{
    // No bounds check here; callers keep i below the size, and the check below covers the
    // continuation bytes.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    std::uint32_t code = 0;
    // Lead bytes 110xxxxx, 1110xxxx and 11110xxx start 2, 3 and 4 byte sequences. A stray
    // continuation byte or a lead of F8 to FF returns 0.
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string is invalid.
    if (i + length > s.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        // Each continuation byte 10xxxxxx adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr std::uint32_t smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
    // Rejects overlong forms (C0 80 decodes to 0, below the 0x80 minimum for two bytes), code
    // points above U+10FFFF and UTF-16 surrogates.
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

bool is_utf8(std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        const size_t length = utf8_sequence_length(s, i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

double hundredths_mm_to_points(int value)
{
    // 2540 hundredths of a millimetre make one inch of 72 points: 21000 (210 mm) gives about
    // 595.28 points.
    return value * 72.0 / 2540.0;
}

// The PPD text's numbers where they are the ones libcups read (the same after rounding to float), else libcups'.
template<std::size_t N>
std::array<double, N> exact_or_float(
    const std::optional<std::array<double, N>>& exact, const std::array<float, N>& read)
{
    // out holds libcups' floats widened to double, the result when the text disagrees or is
    // absent.
    std::array<double, N> out {};
    bool agree = exact.has_value();
    for (std::size_t i = 0; i < N; ++i) {
        out[i] = read[i];
        // With no exact numbers, agree is already false and && skips the dereference of *exact.
        agree = agree && static_cast<float>((*exact)[i]) == read[i];
    }
    // The text's value is used only if every number rounds to the float libcups read; 595.276 in
    // the text is kept instead of the widened float, which differs in the low digits.
    return agree ? *exact : out;
}

int collection_integer(ipp_t* collection, const char* name)
{
    ipp_attribute_t* attribute = ippFindAttribute(collection, name, IPP_TAG_INTEGER);
    // A missing attribute, or one that is not a plain integer such as a range, gives 0, which
    // callers treat as absent.
    return attribute ? ippGetInteger(attribute, 0) : 0;
}

}

std::string to_utf8(std::string_view bytes)
{
    // Valid UTF-8 is returned unchanged. Otherwise every byte is read as Latin-1, even the valid
    // parts: 0xE9 becomes C3 A9.
    if (is_utf8(bytes))
        return std::string(bytes);
    std::string out;
    // Each input byte becomes at most two output bytes.
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::vector<PMPaper> papers_from_ppd(ppd_file_t& ppd, const std::string& printer_id, const PpdSizeTable& text)
{
    std::vector<PpdSize> sizes;
    std::vector<PMPaperMargins> margins;
    for (int i = 0; i < ppd.num_sizes; ++i) {
        const ppd_size_t& size = ppd.sizes[i];
        // The name is a fixed-size array; strnlen stops at its end when no terminator is present.
        const std::string_view raw_name(size.name, strnlen(size.name, sizeof size.name));
        // "Custom" stands for the PPD's variable size range, not a paper; a size without dimensions is no paper.
        if (raw_name == "Custom" || !(size.width > 0) || !(size.length > 0))
            continue;
        // Null when the PPD text has no entry for this name; libcups' floats are then used.
        const PpdSizeNumbers* numbers = text.find(raw_name);
        const std::array<float, 2> dimension = { size.width, size.length };
        const std::array<double, 2> exact_dimension
            = exact_or_float(numbers ? numbers->dimension : std::nullopt, dimension);
        PMPaperMargins paper_margins;
        // No imageable area for the size: the whole sheet is printable.
        if (size.right > size.left && size.top > size.bottom) {
            const std::array<float, 4> area = { size.left, size.bottom, size.right, size.top };
            const auto [left, bottom, right, top]
                = exact_or_float(numbers ? numbers->imageable_area : std::nullopt, area);
            paper_margins.left = left;
            paper_margins.bottom = bottom;
            // The imageable area's right and top are coordinates, so the margin is the distance to
            // the sheet edge. Width 612 with right 594 gives 18, and an area past the edge gives
            // 0.
            paper_margins.right = std::max(0.0, exact_dimension[0] - right);
            paper_margins.top = std::max(0.0, exact_dimension[1] - top);
        }
        sizes.push_back({ to_utf8(raw_name), exact_dimension[0], exact_dimension[1] });
        margins.push_back(paper_margins);
    }
    // The ids are indexed in step with sizes, which is why sizes and margins are kept in parallel
    // vectors.
    const std::vector<std::string> ids = paper_ids_for_ppd_sizes(sizes);
    std::vector<PMPaper> papers;
    papers.reserve(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        Paper paper;
        paper.ppd_name = std::move(sizes[i].ppd_name);
        paper.id = ids[i];
        paper.printer_id = printer_id;
        paper.width = sizes[i].width;
        paper.height = sizes[i].height;
        paper.margins = margins[i];
        papers.push_back(std::make_shared<const Paper>(std::move(paper)));
    }
    return papers;
}

std::optional<PMResolution> parse_resolution(std::string_view choice)
{
    const std::string text(choice);
    int x = 0, y = 0, consumed = 0;
    char units[8] = {};
    const int length = static_cast<int>(text.size());
    // The first form is "<x>x<y><unit>", as in "600x300dpi". %n must equal the whole length, so
    // trailing text rejects the choice; the unit is up to seven lowercase letters.
    const bool both = std::sscanf(text.c_str(), "%dx%d%7[a-z]%n", &x, &y, units, &consumed) == 3 && consumed == length;
    if (!both) {
        consumed = 0;
        // The second form is "<n><unit>": "300dpi" gives x = y = 300.
        if (std::sscanf(text.c_str(), "%d%7[a-z]%n", &x, units, &consumed) != 2 || consumed != length)
            return std::nullopt;
        y = x;
    }
    if (x <= 0 || y <= 0)
        return std::nullopt;
    const std::string_view unit(units);
    if (unit == "dpi")
        return PMResolution { double(x), double(y) };
    // Dots per centimetre times 2.54 gives dots per inch: 118dpcm becomes 299.72 dpi.
    if (unit == "dpcm")
        return PMResolution { x * 2.54, y * 2.54 };
    return std::nullopt;
}

std::optional<std::vector<PMResolution>> resolutions_from_ppd(ppd_file_t& ppd)
{
    ppd_option_t* option = ppdFindOption(&ppd, "Resolution");
    // No Resolution option, or no choice that parses, gives none rather than an empty list.
    if (!option)
        return std::nullopt;
    std::vector<PMResolution> resolutions;
    for (int i = 0; i < option->num_choices; ++i)
        if (auto resolution = parse_resolution(option->choices[i].choice))
            resolutions.push_back(*resolution);
    if (resolutions.empty())
        return std::nullopt;
    return resolutions;
}

std::vector<PMPaper> papers_from_media_col_database(ipp_attribute_t* database, const std::string& printer_id)
{
    std::vector<PMPaper> papers;
    // A missing attribute, or one that is not a collection, gives an empty list.
    if (!database || ippGetValueTag(database) != IPP_TAG_BEGIN_COLLECTION)
        return papers;
    std::set<std::string> seen;
    for (int i = 0; i < ippGetCount(database); ++i) {
        ipp_t* media = ippGetCollection(database, i);
        ipp_attribute_t* size_attribute
            = media ? ippFindAttribute(media, "media-size", IPP_TAG_BEGIN_COLLECTION) : nullptr;
        ipp_t* size = size_attribute ? ippGetCollection(size_attribute, 0) : nullptr;
        if (!size)
            continue;
        // Custom size ranges come as rangeOfInteger and are not one paper.
        const int width = collection_integer(size, "x-dimension");
        const int height = collection_integer(size, "y-dimension");
        // Zero also means the dimension is absent or is a range.
        if (width <= 0 || height <= 0)
            continue;
        std::string id;
        std::string ppd_name;
        // IPP_TAG_ZERO matches the name whatever its value tag.
        if (ipp_attribute_t* name = ippFindAttribute(media, "media-size-name", IPP_TAG_ZERO)) {
            if (const char* text = ippGetString(name, 0, nullptr))
                id = to_utf8(text);
        }
        // With a name, the PWG table is searched by that name; without one, it is searched by
        // dimensions, which may find no entry.
        pwg_media_t* known = id.empty() ? pwgMediaForSize(width, height) : pwgMediaForPWG(id.c_str());
        if (id.empty()) {
            char keyword[256];
            if (known && known->pwg)
                id = known->pwg;
            else if (pwgFormatSizeName(keyword, sizeof keyword, "custom", nullptr, width, height, nullptr))
                id = keyword;
            else
                continue;
        }
        // The PPD name comes from the known PWG entry when it has one; otherwise it is the id.
        ppd_name = known && known->ppd ? known->ppd : id;
        // The first entry for an id wins. Later entries with the same id, such as the same size
        // listed with other margins, are skipped.
        if (!seen.insert(id).second)
            continue;
        Paper paper;
        paper.id = id;
        paper.ppd_name = ppd_name;
        paper.printer_id = printer_id;
        paper.width = hundredths_mm_to_points(width);
        paper.height = hundredths_mm_to_points(height);
        // Margins absent from the collection count as zero.
        paper.margins.top = hundredths_mm_to_points(collection_integer(media, "media-top-margin"));
        paper.margins.left = hundredths_mm_to_points(collection_integer(media, "media-left-margin"));
        paper.margins.bottom = hundredths_mm_to_points(collection_integer(media, "media-bottom-margin"));
        paper.margins.right = hundredths_mm_to_points(collection_integer(media, "media-right-margin"));
        papers.push_back(std::make_shared<const Paper>(std::move(paper)));
    }
    return papers;
}

}

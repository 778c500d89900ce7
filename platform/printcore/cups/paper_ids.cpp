// Paper IDs of PPD sizes. See paper_ids.hpp, and cups_server.hpp for the rule.
#include "platform/printcore/cups/paper_ids.hpp"

#include <cups/cups.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>

namespace platform::printcore::cups {

namespace {

int points_to_hundredths_mm(double points)
{
    return static_cast<int>(std::lround(points * 2540.0 / 72.0));
}

// The keyword in the characters a PWG name may hold: lower-case letters, digits and single hyphens.
std::string pwg_name_part(std::string_view ppd_name)
{
    std::string part;
    for (unsigned char c : ppd_name) {
        if (c >= 'A' && c <= 'Z')
            part += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            part += static_cast<char>(c);
        else if (part.empty() || part.back() != '-')
            part += '-';
    }
    while (!part.empty() && part.back() == '-')
        part.pop_back();
    while (!part.empty() && part.front() == '-')
        part.erase(part.begin());
    return part;
}

// "Letter.Fullbleed", "8x10.FB", "A4.Duplex": a keyword with a suffix after a dot. A dot inside a number
// ("3.5x5") is no suffix.
bool is_variant(std::string_view ppd_name)
{
    for (std::size_t i = 0; i + 1 < ppd_name.size(); ++i) {
        const char next = ppd_name[i + 1];
        if (ppd_name[i] == '.' && ((next >= 'A' && next <= 'Z') || (next >= 'a' && next <= 'z')))
            return true;
    }
    return false;
}

bool near(int a, int b)
{
    return std::abs(a - b) <= kSameSizeTolerance;
}

// libcups also reads names such as "8x10.FB" as a size, so the standard size a keyword names is only taken when the
// paper has it.
std::optional<std::string> standard_name(std::string_view ppd_name, int width, int height)
{
    if (is_variant(ppd_name))
        return std::nullopt;
    const std::string name(ppd_name);
    const pwg_media_t* media = pwgMediaForPPD(name.c_str());
    if (!media || !media->pwg)
        return std::nullopt;
    const bool same = (near(width, media->width) && near(height, media->length))
        || (near(width, media->length) && near(height, media->width));
    if (!same)
        return std::nullopt;
    return std::string(media->pwg);
}

std::string custom_name(const std::string& part, int width, int height)
{
    char keyword[256];
    if (width > 0 && height > 0) {
        if (!part.empty() && pwgFormatSizeName(keyword, sizeof keyword, "custom", part.c_str(), width, height, nullptr))
            return keyword;
        if (pwgFormatSizeName(keyword, sizeof keyword, "custom", nullptr, width, height, nullptr))
            return keyword;
    }
    return "custom_" + (part.empty() ? std::string("unnamed") : part);
}

}

std::string pwg_id_for_ppd_size(std::string_view ppd_name, double width_points, double height_points)
{
    const PpdSize alone[] = { { std::string(ppd_name), width_points, height_points } };
    return paper_ids_for_ppd_sizes(alone).front();
}

std::vector<std::string> paper_ids_for_ppd_sizes(std::span<const PpdSize> sizes)
{
    std::vector<std::string> ids;
    ids.reserve(sizes.size());
    std::set<std::string> taken;
    for (const PpdSize& size : sizes) {
        const int width = points_to_hundredths_mm(size.width);
        const int height = points_to_hundredths_mm(size.height);
        if (std::optional<std::string> standard = standard_name(size.ppd_name, width, height);
            standard && taken.insert(*standard).second) {
            ids.push_back(std::move(*standard));
            continue;
        }
        const std::string part = pwg_name_part(size.ppd_name);
        std::string id = custom_name(part, width, height);
        for (int counter = 2; !taken.insert(id).second; ++counter)
            id = custom_name(
                (part.empty() ? std::string("size") : part) + "-" + std::to_string(counter), width, height);
        ids.push_back(std::move(id));
    }
    return ids;
}

}

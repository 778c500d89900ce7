// Paper IDs of PPD sizes. See paper_ids.hpp, and cups_server.hpp for the rule.
#include "platform/printcore/cups/paper_ids.hpp"

#include <cups/cups.h>

#include <algorithm>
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
// ("3.5x5") is no suffix. Gives the keyword before the suffix, or nothing for a plain keyword.
std::optional<std::string_view> variant_base(std::string_view ppd_name)
{
    for (std::size_t i = 0; i + 1 < ppd_name.size(); ++i) {
        const char next = ppd_name[i + 1];
        if (ppd_name[i] == '.' && ((next >= 'A' && next <= 'Z') || (next >= 'a' && next <= 'z')))
            return ppd_name.substr(0, i);
    }
    return std::nullopt;
}

bool near(int a, int b)
{
    return std::abs(a - b) <= kSameSizeTolerance;
}

// A PWG name with its size in hundredths of a millimetre. A copy: libcups keeps a size it parsed from a keyword
// ("62x29mm") in a per-thread buffer that its next call overwrites.
struct StandardSize {
    std::string name;
    int width = 0;
    int length = 0;
};

bool same_size(int width, int height, const StandardSize& standard)
{
    return (near(width, standard.width) && near(height, standard.length))
        || (near(width, standard.length) && near(height, standard.width));
}

// libcups also reads names such as "8x10.FB" as a size, and as another PWG name than its base keyword's
// ("oe_8x10in_8x10in"), so a variant is looked up by its base keyword; and the standard size a keyword names is
// only taken when the paper has it.
std::optional<StandardSize> standard_size(std::string_view ppd_name, int width, int height)
{
    const std::string keyword(variant_base(ppd_name).value_or(ppd_name));
    const pwg_media_t* media = pwgMediaForPPD(keyword.c_str());
    if (!media || !media->pwg)
        return std::nullopt;
    StandardSize standard { media->pwg, media->width, media->length };
    if (!same_size(width, height, standard))
        return std::nullopt;
    return standard;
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
    struct Paper {
        int width = 0;
        int height = 0;
        bool variant = false;
        std::optional<StandardSize> standard;
    };
    std::vector<Paper> papers;
    papers.reserve(sizes.size());
    for (const PpdSize& size : sizes) {
        Paper& paper = papers.emplace_back();
        paper.width = points_to_hundredths_mm(size.width);
        paper.height = points_to_hundredths_mm(size.height);
        paper.variant = variant_base(size.ppd_name).has_value();
        paper.standard = standard_size(size.ppd_name, paper.width, paper.height);
    }
    // A borderless or duplex variant is the same paper as a plain size it shares, and the plain one is the paper
    // the standard name means; a variant stands for its size only where the printer has no plain paper of it
    // (driverless queues list nothing but ".Borderless" sizes).
    const auto plain_paper_has = [&](const StandardSize& standard) {
        return std::ranges::any_of(papers,
            [&](const Paper& paper) { return !paper.variant && same_size(paper.width, paper.height, standard); });
    };

    std::vector<std::string> ids;
    ids.reserve(sizes.size());
    std::set<std::string> taken;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const Paper& paper = papers[i];
        if (paper.standard && !(paper.variant && plain_paper_has(*paper.standard))
            && taken.insert(paper.standard->name).second) {
            ids.push_back(paper.standard->name);
            continue;
        }
        const std::string part = pwg_name_part(sizes[i].ppd_name);
        std::string id = custom_name(part, paper.width, paper.height);
        for (int counter = 2; !taken.insert(id).second; ++counter)
            id = custom_name(
                (part.empty() ? std::string("size") : part) + "-" + std::to_string(counter), paper.width, paper.height);
        ids.push_back(std::move(id));
    }
    return ids;
}

}

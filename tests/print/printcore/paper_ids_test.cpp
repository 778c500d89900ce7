// The paper ID rule for PPD sizes, as tables of one printer's sizes and the IDs they get.
#include "platform/printcore/cups/paper_ids.hpp"

#include <gtest/gtest.h>

using namespace platform::printcore::cups;

namespace {

// One table row: a printer's PPD sizes in list order and the IDs expected for them, index for
// index; what is streamed into any failure so that the row can be found.
struct Case {
    const char* what;
    // Each size is a keyword with width and height in points. The rule is given the whole list at
    // once, because a size's ID can depend on other sizes before or after it.
    std::vector<PpdSize> sizes;
    std::vector<std::string> ids;
};

}

// Outside the standard sizes, IDs are custom_, then the keyword in lower case with other
// characters as '-', then the size. In these rows, 501 x 709 pt becomes 176.74 x 250.12 mm, whole
// or half inches are written in inches (612 x 792 pt as 8.5x11in), and a size with no dimensions
// gets no size part.
TEST(PaperIds, StandardNamesOnlyForTheStandardSizeAndOnlyOnce)
{
    const Case cases[] = {
        { "standard keyword at its size", { { "Letter", 612, 792 }, { "A4", 595, 842 } },
            { "na_letter_8.5x11in", "iso_a4_210x297mm" } },
        { "either orientation", { { "A4", 842, 595 } }, { "iso_a4_210x297mm" } },
        // 598 pt is 0.96 mm wider than A4, 599 pt 1.31 mm.
        { "within 1 mm", { { "A4", 598, 842 } }, { "iso_a4_210x297mm" } },
        { "beyond 1 mm", { { "A4", 599, 842 } }, { "custom_a4_211.31x297.04mm" } },
        { "keyword of another size", { { "B5", 501, 709 }, { "Postcard", 295.68, 433.92 } },
            { "custom_b5_176.74x250.12mm", "custom_postcard_104.31x153.08mm" } },
        { "keyword libcups reads as a size", { { "8x10", 576, 720 }, { "3.5x5", 252, 360 } },
            { "na_govt-letter_8x10in", "oe_photo-l_3.5x5in" } },
        { "variants take the standard name only of their own size and only without a plain paper of it",
            { { "Letter.Fullbleed", 612, 792 }, { "Letter", 612, 792 }, { "8x10.FB", 589, 731 },
                { "A4.Duplex", 595, 842 }, { "4x6.Borderless", 288, 432 } },
            { "custom_letter-fullbleed_8.5x11in", "na_letter_8.5x11in", "custom_8x10-fb_207.79x257.88mm",
                "iso_a4_210x297mm", "na_index-4x6_4x6in" } },
        { "the first keyword for a standard size keeps it", { { "5x13", 360, 936 }, { "5x13in", 360, 936 } },
            { "oe_5x13in_5x13in", "custom_5x13in_5x13in" } },
        { "no dimensions", { { "Zero", 0, 0 } }, { "custom_zero" } },
    };
    // Every row is checked, so one failing row does not hide the rest.
    for (const Case& c : cases)
        EXPECT_EQ(paper_ids_for_ppd_sizes(c.sizes), c.ids) << c.what;
}

// A variant keyword carries a dot suffix, as in Letter.Fullbleed. It gets the standard name only
// when no plain paper of its size, in either orientation, is anywhere in the list, whatever the
// order. Only the first variant of a size gets it. A variant's custom ID keeps the suffix:
// A4.Borderless at 595 x 842 pt becomes a4-borderless at 209.9 x 297.04 mm.
TEST(PaperIds, PlainPapersHaveTheStandardNameBeforeVariants)
{
    const Case cases[] = {
        { "plain before variant", { { "Letter", 612, 792 }, { "Letter.Fullbleed", 612, 792 } },
            { "na_letter_8.5x11in", "custom_letter-fullbleed_8.5x11in" } },
        { "variant before plain", { { "Letter.Fullbleed", 612, 792 }, { "Letter", 612, 792 } },
            { "custom_letter-fullbleed_8.5x11in", "na_letter_8.5x11in" } },
        { "plain paper in the other orientation", { { "A4.Borderless", 595, 842 }, { "A4", 842, 595 } },
            { "custom_a4-borderless_209.9x297.04mm", "iso_a4_210x297mm" } },
        // The plain paper has no standard name of its own, and still the variant leaves it alone.
        { "plain paper of that size under a custom keyword",
            { { "4x6.Borderless", 288, 432 }, { "w288h432", 288, 432 } },
            { "custom_4x6-borderless_4x6in", "custom_w288h432_4x6in" } },
        { "plain papers of other sizes", { { "Letter", 612, 792 }, { "A4.Borderless", 595, 842 } },
            { "na_letter_8.5x11in", "iso_a4_210x297mm" } },
        { "two variants of one size", { { "4x6.Borderless", 288, 432 }, { "4x6.Fullbleed", 288, 432 } },
            { "na_index-4x6_4x6in", "custom_4x6-fullbleed_4x6in" } },
        // As lpadmin -m everywhere writes them for a printer without margins; "62x29mm" is a size libcups parses.
        { "borderless sizes only",
            { { "100x150mm.Borderless", 283.464566929134, 425.196850393701 }, { "4x6.Borderless", 288, 432 },
                { "62x29mm.Borderless", 175.748031496063, 82.204724409449 } },
            { "om_small-photo_100x150mm", "na_index-4x6_4x6in", "om_62x29mm_62x29mm" } },
    };
    for (const Case& c : cases)
        EXPECT_EQ(paper_ids_for_ppd_sizes(c.sizes), c.ids) << c.what;
}

// A taken custom ID gets -2, -3 and so on after its keyword part. The count skips names that a
// keyword already produces: A-b-2 meets the a-b-2 given to the second row and becomes a-b-2-2. A
// keyword with no letters or digits is named after its size, and its repeat becomes size-2. Only a
// clash of the whole ID counts: the same keyword part at 433 pt instead of 432 pt gets no counter.
TEST(PaperIds, TakenCustomNamesGetACounter)
{
    const Case cases[] = {
        { "same keyword part and size",
            { { "Photo_4x6", 288, 432 }, { "Photo-4x6", 288, 432 }, { "Photo.4x6", 288, 432 } },
            { "custom_photo-4x6_4x6in", "custom_photo-4x6-2_4x6in", "custom_photo-4x6-3_4x6in" } },
        { "a counter name that a keyword already has", { { "A_b", 144, 72 }, { "A-b", 144, 72 }, { "A-b-2", 144, 72 } },
            { "custom_a-b_2x1in", "custom_a-b-2_2x1in", "custom_a-b-2-2_2x1in" } },
        { "keywords without letters or digits", { { "---", 144, 72 }, { "***", 144, 72 } },
            { "custom_2x1in_2x1in", "custom_size-2_2x1in" } },
        { "same keyword part, other size", { { "Photo_4x6", 288, 432 }, { "Photo-4x6", 288, 433 } },
            { "custom_photo-4x6_4x6in", "custom_photo-4x6_101.6x152.75mm" } },
    };
    for (const Case& c : cases)
        EXPECT_EQ(paper_ids_for_ppd_sizes(c.sizes), c.ids) << c.what;
}

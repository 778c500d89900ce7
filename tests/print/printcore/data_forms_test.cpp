// The data forms of print settings and page formats: exact round trips and refused data.
#include "platform/printcore/fake/fake_printcore.hpp"
#include "platform/printcore/print_objects.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace platform::printcore;

namespace {

// Every field that the data form writes is changed from what a new object has, so a round trip
// that drops or resets a field shows as a difference; the job name has quotes, a backslash and
// non-ASCII bytes that need escaping.
PMPrintSettings changed_settings()
{
    PMPrintSettings s;
    EXPECT_EQ(PMCreatePrintSettings(s), kPMNoError);
    EXPECT_EQ(PMSetFirstPage(s, 2, kPMUnlocked), kPMNoError);
    EXPECT_EQ(PMSetLastPage(s, 9, kPMUnlocked), kPMNoError);
    EXPECT_EQ(PMSetPageRange(s, 2, 9), kPMNoError);
    EXPECT_EQ(PMSetCopies(s, 4, kPMUnlocked), kPMNoError);
    EXPECT_EQ(PMSetCollate(s, 0), kPMNoError);
    EXPECT_EQ(PMSetDuplex(s, kPMDuplexTumble), kPMNoError);
    EXPECT_EQ(PMPrintSettingsSetJobName(s, "Rechnung \"7\" \\ \xE2\x82\xAC"), kPMNoError);
    return s;
}

// A custom label paper with four different margins, a fractional scale and reverse landscape, so
// each value is checked on its own on the way back.
PMPageFormat changed_format()
{
    PMPageFormat f;
    EXPECT_EQ(PMCreatePageFormatWithPMPaper(
                  f, fake::make_paper("custom_w288h432_4x6in", "w288h432", 288, 432, "Label", { 6, 4, 4.5, 4.25 })),
        kPMNoError);
    EXPECT_EQ(PMSetOrientation(f, kPMReverseLandscape, kPMUnlocked), kPMNoError);
    EXPECT_EQ(PMSetScale(f, 72.5), kPMNoError);
    return f;
}

// EXPECT rather than ASSERT, so one failing run reports every field that differs.
void expect_same_settings(const PrintSettings& a, const PrintSettings& b)
{
    EXPECT_EQ(a.first_page, b.first_page);
    EXPECT_EQ(a.last_page, b.last_page);
    EXPECT_EQ(a.range_min, b.range_min);
    EXPECT_EQ(a.range_max, b.range_max);
    EXPECT_EQ(a.copies, b.copies);
    EXPECT_EQ(a.collate, b.collate);
    EXPECT_EQ(a.duplex, b.duplex);
    EXPECT_EQ(a.job_name, b.job_name);
}

void expect_same_format(const PageFormat& a, const PageFormat& b)
{
    EXPECT_EQ(a.printer_id, b.printer_id);
    EXPECT_EQ(a.orientation, b.orientation);
    EXPECT_EQ(a.scale, b.scale);
    // ASSERT, because both papers are dereferenced below; on failure it returns only from this
    // helper.
    ASSERT_TRUE(a.paper && b.paper);
    EXPECT_EQ(a.paper->id, b.paper->id);
    EXPECT_EQ(a.paper->ppd_name, b.paper->ppd_name);
    EXPECT_EQ(a.paper->printer_id, b.paper->printer_id);
    EXPECT_EQ(a.paper->width, b.paper->width);
    EXPECT_EQ(a.paper->height, b.paper->height);
    EXPECT_EQ(a.paper->margins, b.paper->margins);
}

// Copies the text into Data byte for byte, with no terminator.
Data bytes(std::string_view text)
{
    return Data(text.begin(), text.end());
}

}

// Four runs: each data form with a new object and with a changed one. All fields must match, and
// the different pointer shows that reading builds a new object.
TEST(DataForms, BothFormsReadBackExactlyWhatWasWritten)
{
    for (PMDataFormat form : { kPMDataFormatXMLDefault, kPMDataFormatXMLMinimal }) {
        for (bool fresh : { true, false }) {
            PMPrintSettings settings;
            PMPageFormat format;
            if (fresh) {
                ASSERT_EQ(PMCreatePrintSettings(settings), kPMNoError);
                ASSERT_EQ(PMCreatePageFormat(format), kPMNoError);
            } else {
                settings = changed_settings();
                format = changed_format();
            }
            Data settings_data, format_data;
            ASSERT_EQ(PMPrintSettingsCreateDataRepresentation(settings, settings_data, form), kPMNoError);
            ASSERT_EQ(PMPageFormatCreateDataRepresentation(format, format_data, form), kPMNoError);
            PMPrintSettings settings_back;
            PMPageFormat format_back;
            ASSERT_EQ(PMPrintSettingsCreateWithDataRepresentation(settings_data, settings_back), kPMNoError);
            ASSERT_EQ(PMPageFormatCreateWithDataRepresentation(format_data, format_back), kPMNoError);
            // Adds the form and the kind of object to every failure message from the helpers
            // below.
            SCOPED_TRACE(testing::Message() << "form " << form << (fresh ? " new" : " changed"));
            expect_same_settings(*settings_back, *settings);
            expect_same_format(*format_back, *format);
            EXPECT_NE(settings_back, settings); // a new object
        }
    }
}

// The minimal form writes only the keys that differ from a new object, so a new object gives just
// the form key, which is shorter than the default form.
TEST(DataForms, MinimalFormLeavesOutWhatANewObjectHas)
{
    PMPrintSettings fresh;
    ASSERT_EQ(PMCreatePrintSettings(fresh), kPMNoError);
    Data minimal, full;
    ASSERT_EQ(PMPrintSettingsCreateDataRepresentation(fresh, minimal, kPMDataFormatXMLMinimal), kPMNoError);
    ASSERT_EQ(PMPrintSettingsCreateDataRepresentation(fresh, full, kPMDataFormatXMLDefault), kPMNoError);
    EXPECT_LT(minimal.size(), full.size());
    EXPECT_EQ(std::string(minimal.begin(), minimal.end()), R"({"form":"print-settings"})");
}

// A null object, a format number outside the two known forms, a job name that is not UTF-8 and a
// NaN scale each give an error. data starts as {'x'}, and the last check shows that a failing call
// leaves the output untouched.
TEST(DataForms, RefusesNullObjectsUnknownFormsAndUnwritableValues)
{
    Data data = { 'x' };
    EXPECT_EQ(PMPrintSettingsCreateDataRepresentation(nullptr, data, kPMDataFormatXMLMinimal), kPMInvalidParameter);
    EXPECT_EQ(PMPageFormatCreateDataRepresentation(nullptr, data, kPMDataFormatXMLDefault), kPMInvalidParameter);
    PMPrintSettings settings = changed_settings();
    EXPECT_EQ(
        PMPrintSettingsCreateDataRepresentation(settings, data, static_cast<PMDataFormat>(2)), kPMInvalidParameter);
    // Set straight on the field, without PMPrintSettingsSetJobName.
    settings->job_name = "not \xFF UTF-8";
    EXPECT_EQ(
        PMPrintSettingsCreateDataRepresentation(settings, data, kPMDataFormatXMLMinimal), kPMInvalidPrintSettings);
    PMPageFormat format = changed_format();
    format->scale = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(PMPageFormatCreateDataRepresentation(format, data, kPMDataFormatXMLDefault), kPMInvalidPageFormat);
    EXPECT_EQ(data, Data { 'x' });
}

// Each settings case must give kPMInvalidPrintSettings and leave out empty. The cases are empty or
// non-object data, page format data, and copies that are 0, negative, a string or 2^32 =
// 4294967296. The rest are a range with min above max, an unknown duplex, collate written as the
// number 1, and a job name that is not a string.
TEST(DataForms, DataThatIsNotTheFormIsRefused)
{
    Data page_format_data;
    ASSERT_EQ(
        PMPageFormatCreateDataRepresentation(changed_format(), page_format_data, kPMDataFormatXMLDefault), kPMNoError);
    const Data settings_cases[] = {
        {},
        bytes("not json"),
        bytes("[]"),
        page_format_data, // another form
        bytes(R"({"form":"print-settings","copies":0})"),
        bytes(R"({"form":"print-settings","copies":-3})"),
        bytes(R"({"form":"print-settings","copies":"3"})"),
        bytes(R"({"form":"print-settings","copies":4294967296})"),
        bytes(R"({"form":"print-settings","rangeMin":5,"rangeMax":2})"),
        bytes(R"({"form":"print-settings","duplex":9})"),
        bytes(R"({"form":"print-settings","collate":1})"),
        bytes(R"({"form":"print-settings","jobName":7})"),
    };
    for (const Data& data : settings_cases) {
        PMPrintSettings out;
        EXPECT_EQ(PMPrintSettingsCreateWithDataRepresentation(data, out), kPMInvalidPrintSettings)
            << std::string(data.begin(), data.end());
        EXPECT_FALSE(out);
    }
    // A page format needs a paper with a positive width and height; a zero scale, an unknown
    // orientation, an empty margins array and a numeric id are refused. The last call shows the
    // smallest accepted data, with only the form and a paper size.
    const char* format_cases[] = {
        R"({"form":"page-format"})",
        R"({"form":"page-format","paper":{"width":0,"height":10}})",
        R"({"form":"page-format","paper":{"width":10}})",
        R"({"form":"page-format","paper":{"width":10,"height":10},"scale":0})",
        R"({"form":"page-format","paper":{"width":10,"height":10},"orientation":7})",
        R"({"form":"page-format","paper":{"width":10,"height":10,"margins":[]}})",
        R"({"form":"page-format","paper":{"width":10,"height":10,"id":3}})",
    };
    for (const char* text : format_cases) {
        PMPageFormat out;
        EXPECT_EQ(PMPageFormatCreateWithDataRepresentation(bytes(text), out), kPMInvalidPageFormat) << text;
    }
    PMPageFormat smallest;
    EXPECT_EQ(PMPageFormatCreateWithDataRepresentation(
                  bytes(R"({"form":"page-format","paper":{"width":10,"height":20}})"), smallest),
        kPMNoError);
}

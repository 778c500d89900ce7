// Data forms of print settings and page formats: a JSON object naming its form, read back field by field with the
// same checks the setters make. Stateless.
#include "platform/printcore/print_objects.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace platform::printcore {

namespace {

using nlohmann::json;

// Every encoding stores one of these under "form", and decoded refuses data whose "form" names the
// other kind.
constexpr const char* kSettingsForm = "print-settings";
constexpr const char* kPageFormatForm = "page-format";

bool known_format(PMDataFormat format)
{
    return format == kPMDataFormatXMLDefault || format == kPMDataFormatXMLMinimal;
}

// Strict: a text that is not UTF-8 fails rather than being altered, so a load always reads what was saved.
std::optional<Data> encoded(const json& object)
{
    // dump(-1) writes compact JSON, and with ensure_ascii off, non-ASCII text is kept as UTF-8;
    // the strict handler throws on invalid UTF-8, which becomes an empty result.
    try {
        const std::string text = object.dump(-1, ' ', false, json::error_handler_t::strict);
        return Data(text.begin(), text.end());
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

std::optional<json> decoded(const Data& data, const char* form)
{
    // Parsing without exceptions yields a discarded value on a syntax error; it is not an object,
    // so broken data fails like data of the wrong form.
    json object = json::parse(data.begin(), data.end(), nullptr, false);
    // A missing "form" reads as null, which never equals a form name.
    if (!object.is_object() || object.value("form", json()) != form)
        return std::nullopt;
    return object;
}

// A missing key succeeds and leaves `out` as it was, so the caller's default-constructed value
// stands; a key of the wrong JSON type fails the whole read.
template<typename T>
bool read_field(const json& object, const char* key, T& out)
{
    const auto found = object.find(key);
    if (found == object.end())
        return true; // the minimal form leaves out what a new object has
    // Any JSON number is accepted for a double, integers included.
    if constexpr (std::is_same_v<T, double>) {
        if (!found->is_number())
            return false;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!found->is_string())
            return false;
    } else if constexpr (std::is_same_v<T, Boolean>) {
        if (!found->is_boolean())
            return false;
        // Booleans are stored as JSON true/false and read back as 1 or 0.
        out = found->template get<bool>() ? 1 : 0;
        return true;
    } else {
        // Integer fields take only non-negative JSON integers within T's range: for a UInt32, -1,
        // 2.5 and 4294967296 are each refused.
        if (!found->is_number_unsigned() || found->template get<std::uint64_t>() > std::numeric_limits<T>::max())
            return false;
    }
    out = found->template get<T>();
    return true;
}

bool read_optional_text(const json& object, const char* key, std::optional<std::string>& out)
{
    const auto found = object.find(key);
    if (found == object.end())
        return true;
    if (!found->is_string())
        return false;
    out = found->get<std::string>();
    return true;
}

json margins_object(const PMPaperMargins& m)
{
    return { { "top", m.top }, { "left", m.left }, { "bottom", m.bottom }, { "right", m.right } };
}

bool finite(const PMPaperMargins& m)
{
    return std::isfinite(m.top) && std::isfinite(m.left) && std::isfinite(m.bottom) && std::isfinite(m.right);
}

}

OSStatus PMPrintSettingsCreateDataRepresentation(const PMPrintSettings& printSettings, Data& data, PMDataFormat format)
{
    if (!printSettings || !known_format(format))
        return kPMInvalidParameter;
    const PrintSettings& s = *printSettings;
    // A default-constructed settings object supplies the values the minimal form compares against
    // and leaves out.
    const PrintSettings fresh;
    const bool all = format == kPMDataFormatXMLDefault;
    json object = { { "form", kSettingsForm } };
    const auto put = [&](const char* key, auto value, auto start) {
        if (all || value != start)
            object[key] = value;
    };
    put("firstPage", s.first_page, fresh.first_page);
    put("lastPage", s.last_page, fresh.last_page);
    put("rangeMin", s.range_min, fresh.range_min);
    put("rangeMax", s.range_max, fresh.range_max);
    put("copies", s.copies, fresh.copies);
    // Collate is compared and written as a bool, matching the boolean check read_field makes for a
    // Boolean.
    put("collate", s.collate != 0, fresh.collate != 0);
    put("duplex", s.duplex, fresh.duplex);
    // The job name is written whenever it is set, in both formats.
    if (s.job_name)
        object["jobName"] = *s.job_name;
    // Encoding fails only on text that is not UTF-8, here the job name; `data` is then left
    // untouched.
    std::optional<Data> bytes = encoded(object);
    if (!bytes)
        return kPMInvalidPrintSettings;
    data = std::move(*bytes);
    return kPMNoError;
}

OSStatus PMPrintSettingsCreateWithDataRepresentation(const Data& data, PMPrintSettings& printSettings)
{
    const std::optional<json> object = decoded(data, kSettingsForm);
    if (!object)
        return kPMInvalidPrintSettings;
    PMPrintSettings made;
    (void)PMCreatePrintSettings(made);
    PrintSettings read;
    const bool ok = read_field(*object, "firstPage", read.first_page) && read_field(*object, "lastPage", read.last_page)
        && read_field(*object, "rangeMin", read.range_min) && read_field(*object, "rangeMax", read.range_max)
        && read_field(*object, "copies", read.copies) && read_field(*object, "collate", read.collate)
        && read_field(*object, "duplex", read.duplex) && read_optional_text(*object, "jobName", read.job_name);
    // Each field goes through its setter, so a stored copies of 0, a first page of 0 or a range of
    // 3 to 2 fails the load just as a direct call would; `printSettings` is written only on
    // success.
    if (!ok || PMSetFirstPage(made, read.first_page, kPMUnlocked) != kPMNoError
        || PMSetLastPage(made, read.last_page, kPMUnlocked) != kPMNoError
        || PMSetPageRange(made, read.range_min, read.range_max) != kPMNoError
        || PMSetCopies(made, read.copies, kPMUnlocked) != kPMNoError || PMSetCollate(made, read.collate) != kPMNoError
        || PMSetDuplex(made, read.duplex) != kPMNoError)
        return kPMInvalidPrintSettings;
    // Set directly so that an absent name stays absent, which the setter, taking a string, cannot
    // express.
    made->job_name = read.job_name;
    printSettings = std::move(made);
    return kPMNoError;
}

OSStatus PMPageFormatCreateDataRepresentation(const PMPageFormat& pageFormat, Data& data, PMDataFormat format)
{
    if (!pageFormat || !known_format(format))
        return kPMInvalidParameter;
    const PageFormat& f = *pageFormat;
    // nlohmann writes NaN and infinities as null, which the reader would refuse, so such a format
    // is refused here instead.
    if (!f.paper || !std::isfinite(f.scale) || !std::isfinite(f.paper->width) || !std::isfinite(f.paper->height)
        || !finite(f.paper->margins))
        return kPMInvalidPageFormat;
    const bool all = format == kPMDataFormatXMLDefault;
    json paper = { { "width", f.paper->width }, { "height", f.paper->height } };
    // In the minimal form, margins equal to a default PMPaperMargins are left out; on loading, a
    // missing "margins" is read as an empty object.
    if (all || f.paper->margins != PMPaperMargins {})
        paper["margins"] = margins_object(f.paper->margins);
    if (f.paper->id)
        paper["id"] = *f.paper->id;
    if (f.paper->ppd_name)
        paper["ppdName"] = *f.paper->ppd_name;
    if (f.paper->printer_id)
        paper["printerID"] = *f.paper->printer_id;
    json object = { { "form", kPageFormatForm }, { "paper", std::move(paper) } };
    if (f.printer_id)
        object["printerID"] = *f.printer_id;
    if (all || f.orientation != kPMPortrait)
        object["orientation"] = f.orientation;
    if (all || f.scale != 100.0)
        object["scale"] = f.scale;
    std::optional<Data> bytes = encoded(object);
    if (!bytes)
        return kPMInvalidPageFormat;
    data = std::move(*bytes);
    return kPMNoError;
}

OSStatus PMPageFormatCreateWithDataRepresentation(const Data& data, PMPageFormat& pageFormat)
{
    const std::optional<json> object = decoded(data, kPageFormatForm);
    if (!object)
        return kPMInvalidPageFormat;
    const auto paper_object = object->find("paper");
    if (paper_object == object->end() || !paper_object->is_object())
        return kPMInvalidPageFormat;
    Paper paper;
    PMPaperMargins& m = paper.margins;
    // An absent "margins" becomes an empty object, so every margin keeps the value of a default
    // Paper.
    const json margins = paper_object->value("margins", json::object());
    // Width and height must be present because read_field accepts a missing key; a size of zero or
    // below is refused.
    if (!paper_object->contains("width") || !paper_object->contains("height") || !margins.is_object()
        || !read_field(*paper_object, "width", paper.width) || !read_field(*paper_object, "height", paper.height)
        || !read_field(margins, "top", m.top) || !read_field(margins, "left", m.left)
        || !read_field(margins, "bottom", m.bottom) || !read_field(margins, "right", m.right)
        || !read_optional_text(*paper_object, "id", paper.id)
        || !read_optional_text(*paper_object, "ppdName", paper.ppd_name)
        || !read_optional_text(*paper_object, "printerID", paper.printer_id) || !(paper.width > 0)
        || !(paper.height > 0))
        return kPMInvalidPageFormat;

    PageFormat read;
    if (!read_optional_text(*object, "printerID", read.printer_id)
        || !read_field(*object, "orientation", read.orientation) || !read_field(*object, "scale", read.scale))
        return kPMInvalidPageFormat;
    PMPageFormat made;
    if (PMCreatePageFormatWithPMPaper(made, std::make_shared<const Paper>(std::move(paper))) != kPMNoError
        || PMSetOrientation(made, read.orientation, kPMUnlocked) != kPMNoError
        || PMSetScale(made, read.scale) != kPMNoError)
        return kPMInvalidPageFormat;
    // This replaces the printer ID that PMCreatePageFormatWithPMPaper copied from the paper, so
    // the loaded format carries the saved top-level "printerID".
    made->printer_id = read.printer_id;
    pageFormat = std::move(made);
    return kPMNoError;
}

}

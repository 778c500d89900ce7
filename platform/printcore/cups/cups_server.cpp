// The CUPS server and its printers. See cups_server.hpp for the mapping and the model.
#include "platform/printcore/cups/cups_server.hpp"

#include "platform/fd/unique_fd.hpp"
#include "platform/log/log.hpp"
#include "platform/printcore/cups/cups_media.hpp"

#include <strings.h>
#include <sys/mman.h>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace platform::printcore::cups {

namespace {

constexpr platform::log::Target LOG { "platform::printcore" };

// Packs the four characters big-endian into an OSType, so the first character lands in bits 24 to
// 31. Each character goes through uint8_t so that a char with its top bit set cannot sign-extend
// into the higher bytes.
constexpr OSType four_char_code(const char (&code)[5])
{
    return (OSType(std::uint8_t(code[0])) << 24) | (OSType(std::uint8_t(code[1])) << 16)
        | (OSType(std::uint8_t(code[2])) << 8) | OSType(std::uint8_t(code[3]));
}

// These are asked for by every listing and every look-up. read_attribute reads exactly these
// names, so a name added here also needs a branch there.
const char* const kQueueAttributes[] = {
    "printer-name",
    "printer-info",
    "printer-make-and-model",
    "printer-state",
    "printer-type",
    "printer-is-temporary",
    "document-format-supported",
    "printer-resolution-supported",
};

// Names the calling user through cupsUser and asks only for the listed attributes. `count` must
// equal the number of entries in `attributes`.
IppPtr new_request(ipp_op_t operation, const char* const* attributes, int count)
{
    IppPtr request(ippNewRequest(operation));
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddStrings(
        request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", count, nullptr, attributes);
    return request;
}

// Addresses the queue on localhost at libcups' IPP port. HTTP_URI_CODING_ALL percent-encodes the
// queue name in the path.
IppPtr printer_attributes_request(const std::string& queue, const char* const* attributes, int count)
{
    IppPtr request = new_request(IPP_OP_GET_PRINTER_ATTRIBUTES, attributes, count);
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(
        HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s", queue.c_str());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    return request;
}

// cupsDoRequest takes the request; the response is ours.
IppPtr send(IppPtr request)
{
    // Releasing the request keeps IppPtr from freeing what libcups already frees. A failed
    // exchange gives a null response, and cupsLastError then holds the reason.
    return IppPtr(cupsDoRequest(CUPS_HTTP_DEFAULT, request.release(), "/"));
}

// Large enough for any driver's PPD with all its translations; a larger one keeps libcups' numbers.
constexpr std::size_t kMaxPpdText = 32 * 1024 * 1024;

struct QueuePpd {
    // Null when the PPD was not fetched or could not be parsed.
    PpdPtr ppd;
    // The size numbers of its text; empty when the text could not be read.
    PpdSizeTable sizes;
};

// The queue's PPD as the scheduler serves it; none for a queue without one or when it cannot be read. Fetched over
// the connection rather than from the local file system so that it is always the scheduler's own copy.
QueuePpd fetch_ppd(const std::string& queue)
{
    // The download goes into an anonymous in-memory file, so nothing touches the disk. MFD_CLOEXEC
    // keeps the descriptor out of child processes.
    platform::fd::UniqueFd fd(memfd_create("ppd", MFD_CLOEXEC));
    if (fd.get() < 0)
        return {};
    // libcups encodes the resource itself.
    const std::string resource = "/printers/" + queue + ".ppd";
    const http_status_t status = cupsGetFd(CUPS_HTTP_DEFAULT, resource.c_str(), fd.get());
    if (status != HTTP_STATUS_OK) {
        // A queue without a PPD answers 404, which is normal, so only other statuses are logged.
        if (status != HTTP_STATUS_NOT_FOUND)
            LOG.debug("PPD of {} not read: HTTP {}", queue, static_cast<int>(status));
        return {};
    }
    // cupsGetFd leaves the offset at the end of the written data. Without the rewind, every later
    // read would start at the end and find nothing.
    if (::lseek(fd.get(), 0, SEEK_SET) != 0)
        return {};
    CupsFilePtr file(cupsFileOpenFd(fd.get(), "r"));
    if (!file)
        return {};
    // The CUPS file owns the descriptor now.
    (void)fd.release();
    QueuePpd result;
    // A failed text read leaves `sizes` empty, but the PPD is still parsed from the same open
    // file.
    if (std::optional<std::string> text = read_ppd_text(*file, kMaxPpdText))
        result.sizes = PpdSizeTable::read(*text);
    else
        LOG.debug("PPD text of {} not read; sizes keep libcups' precision", queue);
    result.ppd.reset(ppdOpen2(file.get()));
    if (!result.ppd)
        LOG.debug("PPD of {} cannot be parsed", queue);
    return result;
}

// Queue names are case-insensitive in CUPS.
bool same_queue(std::string_view a, std::string_view b)
{
    // Comparing lengths first makes strncasecmp cover both whole strings: "Office" matches
    // "office", but not "Office2".
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> user_default_name()
{
    // A null name and instance ask for the user's default destination. The result is null when
    // none is set.
    DestPtr dest(cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr));
    if (!dest || !dest->name)
        return std::nullopt;
    return to_utf8(dest->name);
}

class CupsPrinter final : public PrinterObject {
public:
    // A default state known from a listing is kept. Passing nullopt defers the question to the
    // first is_default() call.
    CupsPrinter(QueueAttributes queue, std::optional<bool> is_default)
        : m_queue(std::move(queue))
        , m_is_default(is_default)
    {
    }

    std::optional<std::string> id() override { return m_queue.name; }

    std::optional<std::string> name() override
    {
        // An empty "printer-info" falls back to the queue name, just as a missing one does.
        if (m_queue.info && !m_queue.info->empty())
            return m_queue.info;
        return m_queue.name;
    }

    OSStatus make_and_model(std::optional<std::string>& out) override
    {
        if (!m_queue.make_and_model)
            return kPMGeneralError;
        out = m_queue.make_and_model;
        return kPMNoError;
    }

    OSStatus resolution_count(UInt32& count) override
    {
        const std::vector<PMResolution>* list = resolutions();
        if (!list)
            return kPMNotImplemented;
        count = static_cast<UInt32>(list->size());
        return kPMNoError;
    }

    OSStatus indexed_resolution(UInt32 index, PMResolution& out) override
    {
        const std::vector<PMResolution>* list = resolutions();
        if (!list)
            return kPMNotImplemented;
        // Indices are 1-based: with three resolutions, 1 to 3 are valid, while 0 and 4 give
        // kPMValueOutOfRange.
        if (index < 1 || index > list->size())
            return kPMValueOutOfRange;
        out = (*list)[index - 1];
        return kPMNoError;
    }

    OSStatus state(PMPrinterState& out) override
    {
        if (!m_queue.state)
            return kPMGeneralError;
        out = *m_queue.state;
        return kPMNoError;
    }

    Boolean is_default() override
    {
        // The answer is computed once and cached, so a later change of the user's default is not
        // seen by this object.
        if (!m_is_default) {
            const std::optional<std::string> default_name = user_default_name();
            m_is_default = default_name && same_queue(*default_name, m_queue.name);
        }
        return *m_is_default ? 1 : 0;
    }

    Boolean is_favorite() override
    {
        // Both conditions must hold: not discovered by the scheduler and not temporary.
        return (m_queue.type & CUPS_PRINTER_DISCOVERED) == 0 && !m_queue.temporary ? 1 : 0;
    }

    // The first call fetches the queue's PPD.
    Boolean is_postscript_capable() override { return driver().postscript ? 1 : 0; }

    OSStatus is_remote(Boolean& out) override
    {
        out = (m_queue.type & CUPS_PRINTER_REMOTE) != 0 ? 1 : 0;
        return kPMNoError;
    }

    OSStatus driver_creator(OSType& out) override
    {
        // The choice depends on whether a PPD was actually parsed, not on any queue attribute.
        out = driver().has_ppd ? four_char_code("CUPS") : four_char_code("IPP ");
        return kPMNoError;
    }

    OSStatus mime_types(std::optional<std::vector<std::string>>& out) override
    {
        if (!m_queue.document_formats)
            return kPMGeneralError;
        out = m_queue.document_formats;
        return kPMNoError;
    }

    OSStatus paper_list(std::optional<std::vector<PMPaper>>& out) override
    {
        // When neither the PPD nor the media database gave sizes, the result is an empty list,
        // still with kPMNoError.
        out = driver().papers;
        return kPMNoError;
    }

private:
    // What the queue's driver tells about it. `resolutions` stays empty without a PPD, or when the
    // PPD has no Resolution option.
    struct Driver {
        bool has_ppd = false;
        bool postscript = false;
        std::vector<PMPaper> papers;
        std::optional<std::vector<PMResolution>> resolutions;
    };

    // The load runs once per printer. A Driver that found nothing is cached too, so a failed fetch
    // is not retried.
    const Driver& driver()
    {
        if (!m_driver)
            m_driver = load_driver();
        return *m_driver;
    }

    Driver load_driver() const
    {
        Driver driver;
        if (QueuePpd fetched = fetch_ppd(m_queue.name); fetched.ppd) {
            ppd_file_t& ppd = *fetched.ppd;
            driver.has_ppd = true;
            // A PPD with no cupsFilter entries sends jobs unconverted, so the printer reads
            // PostScript itself.
            driver.postscript = ppd.num_filters == 0;
            driver.papers = papers_from_ppd(ppd, m_queue.name, fetched.sizes);
            driver.resolutions = resolutions_from_ppd(ppd);
            return driver;
        }
        // Reached without a parsed PPD, whether the queue has none or its PPD failed to load or
        // parse. Only papers come from IPP here; resolutions stay unset, so resolutions() falls
        // back to the queue's own list.
        const char* const wanted[] = { "media-col-database" };
        IppPtr response = send(printer_attributes_request(m_queue.name, wanted, 1));
        // Status codes up to IPP_STATUS_OK_EVENTS_COMPLETE are the successful ones. Any other
        // status, or no response, leaves `papers` empty.
        if (response && ippGetStatusCode(response.get()) <= IPP_STATUS_OK_EVENTS_COMPLETE)
            driver.papers = papers_from_media_col_database(
                ippFindAttribute(response.get(), "media-col-database", IPP_TAG_BEGIN_COLLECTION), m_queue.name);
        return driver;
    }

    const std::vector<PMResolution>* resolutions()
    {
        // The PPD's Resolution choices take precedence over "printer-resolution-supported", even
        // when the PPD lists no choices.
        if (const Driver& d = driver(); d.resolutions)
            return &*d.resolutions;
        if (!m_queue.resolutions.empty())
            return &m_queue.resolutions;
        return nullptr;
    }

    QueueAttributes m_queue;
    std::optional<bool> m_is_default;
    std::optional<Driver> m_driver;
};

// Asks the scheduler about this one queue. The result is null for an empty name, a failed request,
// or an answer that is not exactly one queue of that name, compared case-insensitively.
PMPrinter look_up(const std::string& queue, std::optional<bool> is_default)
{
    if (queue.empty())
        return nullptr;
    IppPtr response = send(printer_attributes_request(queue, kQueueAttributes, std::size(kQueueAttributes)));
    if (!response || ippGetStatusCode(response.get()) > IPP_STATUS_OK_EVENTS_COMPLETE)
        return nullptr;
    std::vector<QueueAttributes> queues = queues_from_response(response.get());
    if (queues.size() != 1 || !same_queue(queues.front().name, queue))
        return nullptr;
    return std::make_shared<CupsPrinter>(std::move(queues.front()), is_default);
}

std::optional<std::string> text_value(ipp_attribute_t* attribute)
{
    // Reads only the first value of the attribute. The result is empty when that value is not a
    // string.
    const char* text = ippGetString(attribute, 0, nullptr);
    return text ? std::optional(to_utf8(text)) : std::nullopt;
}

void read_attribute(QueueAttributes& queue, ipp_attribute_t* attribute)
{
    // Each branch checks the value tag as well as the name. An attribute of an unexpected type is
    // therefore ignored, and its field keeps its default.
    const std::string_view name = ippGetName(attribute);
    const ipp_tag_t tag = ippGetValueTag(attribute);
    if (name == "printer-name" && tag == IPP_TAG_NAME) {
        queue.name = text_value(attribute).value_or("");
    } else if (name == "printer-info" && tag == IPP_TAG_TEXT) {
        queue.info = text_value(attribute);
    } else if (name == "printer-make-and-model" && tag == IPP_TAG_TEXT) {
        queue.make_and_model = text_value(attribute);
    } else if (name == "printer-state" && tag == IPP_TAG_ENUM) {
        queue.state = static_cast<PMPrinterState>(ippGetInteger(attribute, 0));
    } else if (name == "printer-type" && tag == IPP_TAG_ENUM) {
        queue.type = static_cast<std::uint32_t>(ippGetInteger(attribute, 0));
    } else if (name == "printer-is-temporary" && tag == IPP_TAG_BOOLEAN) {
        queue.temporary = ippGetBoolean(attribute, 0) != 0;
    } else if (name == "document-format-supported" && tag == IPP_TAG_MIMETYPE) {
        std::vector<std::string> formats;
        for (int i = 0; i < ippGetCount(attribute); ++i)
            if (const char* text = ippGetString(attribute, i, nullptr))
                formats.push_back(to_utf8(text));
        queue.document_formats = std::move(formats);
    } else if (name == "printer-resolution-supported" && tag == IPP_TAG_RESOLUTION) {
        for (int i = 0; i < ippGetCount(attribute); ++i) {
            int y = 0;
            ipp_res_t units = IPP_RES_PER_INCH;
            const int x = ippGetResolution(attribute, i, &y, &units);
            // Dots per centimetre are turned into dots per inch: 118 dpcm gives 118 × 2.54 =
            // 299.72 dpi.
            const double factor = units == IPP_RES_PER_CM ? 2.54 : 1.0;
            // Entries with a zero or negative side are dropped.
            if (x > 0 && y > 0)
                queue.resolutions.push_back({ x * factor, y * factor });
        }
    }
}

}

std::vector<QueueAttributes> queues_from_response(ipp_t* response)
{
    std::vector<QueueAttributes> queues;
    if (!response)
        return queues;
    // ippFirstAttribute and ippNextAttribute move a cursor kept inside the response. Nothing else
    // may walk the same response while this loop runs.
    ipp_attribute_t* attribute = ippFirstAttribute(response);
    while (attribute) {
        // Skips the operation group and any separators until a printer group begins. libcups ends
        // each group with a separator of another group tag, and that is what stops the inner loop.
        while (attribute && ippGetGroupTag(attribute) != IPP_TAG_PRINTER)
            attribute = ippNextAttribute(response);
        if (!attribute)
            break;
        QueueAttributes queue;
        for (; attribute && ippGetGroupTag(attribute) == IPP_TAG_PRINTER; attribute = ippNextAttribute(response))
            if (ippGetName(attribute))
                read_attribute(queue, attribute);
        // A group with no usable "printer-name" yields no queue.
        if (!queue.name.empty())
            queues.push_back(std::move(queue));
    }
    return queues;
}

OSStatus CupsServer::create_printer_list(std::optional<std::vector<PMPrinter>>& out)
{
    IppPtr response = send(new_request(IPP_OP_CUPS_GET_PRINTERS, kQueueAttributes, std::size(kQueueAttributes)));
    if (!response) {
        // A null response with service-unavailable means no scheduler answered. That status is
        // told apart from other failures.
        const ipp_status_t error = cupsLastError();
        LOG.debug("printer list not read: {}", cupsLastErrorString());
        return error == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE ? kPMServerNotFound : kPMGeneralError;
    }
    const ipp_status_t status = ippGetStatusCode(response.get());
    std::vector<PMPrinter> printers;
    // A scheduler without queues answers "not found".
    if (status == IPP_STATUS_ERROR_NOT_FOUND) {
        out = std::move(printers);
        return kPMNoError;
    }
    if (status > IPP_STATUS_OK_EVENTS_COMPLETE) {
        LOG.debug("printer list refused: {}", ippErrorString(status));
        return kPMGeneralError;
    }
    std::vector<QueueAttributes> queues = queues_from_response(response.get());
    // The user's default is asked once, and only when there are queues. Every printer is then
    // given a definite default flag, so none asks again.
    const std::optional<std::string> default_name = queues.empty() ? std::nullopt : user_default_name();
    printers.reserve(queues.size());
    for (QueueAttributes& queue : queues) {
        const bool is_default = default_name && same_queue(*default_name, queue.name);
        printers.push_back(std::make_shared<CupsPrinter>(std::move(queue), is_default));
    }
    out = std::move(printers);
    return kPMNoError;
}

PMPrinter CupsServer::create_printer(std::string_view id)
{
    // Passing nullopt leaves the default question to the printer's first is_default() call.
    return look_up(std::string(id), std::nullopt);
}

PMPrinter CupsServer::default_printer()
{
    const std::optional<std::string> name = user_default_name();
    if (!name)
        return nullptr;
    // The name is the user's default, so the printer is marked default from the start.
    return look_up(*name, true);
}

}

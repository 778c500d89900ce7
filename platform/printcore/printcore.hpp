// PrintCore for Linux: printers and papers from a print server, and page formats, print settings and print sessions
// as plain values, with the operations the printing library calls by their PrintCore names.
//
// Model: a handle is a shared reference (std::shared_ptr). Copying one retains the object, dropping the last copy
// releases it, so a record never dangles and PMRelease only drops the caller's reference. Printers come from a
// PrintServer (print_server.hpp); the local one is whatever backend the program links (CUPS, or the in-memory fake of
// the unit tests). Objects are not synchronised: a handle is used by one thread at a time. Every operation answers a
// status, kPMNoError (0) on success, and leaves an out-value untouched when it fails, as callers rely on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::printcore {

using OSStatus = std::int32_t;
using Boolean = std::uint8_t;
using OSType = std::uint32_t;
using UInt32 = std::uint32_t;
using PMPrinterState = std::uint16_t;
using PMOrientation = std::uint16_t;
using PMDuplexMode = std::uint32_t;
using Data = std::vector<std::uint8_t>;

inline constexpr OSStatus kPMNoError = 0;
inline constexpr OSStatus kPMInvalidParameter = -50;
inline constexpr OSStatus kPMGeneralError = -30870;
inline constexpr OSStatus kPMNoDefaultPrinter = -30872;
inline constexpr OSStatus kPMNotImplemented = -30873;
inline constexpr OSStatus kPMInvalidPrintSettings = -30875;
inline constexpr OSStatus kPMInvalidPageFormat = -30876;
inline constexpr OSStatus kPMValueOutOfRange = -30877;
inline constexpr OSStatus kPMInvalidPrintSession = -30879;
inline constexpr OSStatus kPMInvalidPrinter = -30880;
// The print server (the CUPS scheduler) cannot be reached.
inline constexpr OSStatus kPMServerNotFound = -9704;

inline constexpr PMPrinterState kPMPrinterIdle = 3;
inline constexpr PMPrinterState kPMPrinterProcessing = 4;
inline constexpr PMPrinterState kPMPrinterStopped = 5;

inline constexpr PMOrientation kPMPortrait = 1;
inline constexpr PMOrientation kPMLandscape = 2;
inline constexpr PMOrientation kPMReversePortrait = 3;
inline constexpr PMOrientation kPMReverseLandscape = 4;

inline constexpr PMDuplexMode kPMDuplexNone = 1;
inline constexpr PMDuplexMode kPMDuplexNoTumble = 2;
inline constexpr PMDuplexMode kPMDuplexTumble = 3;

// As a last page or range maximum: every page of the document.
inline constexpr UInt32 kPMPrintAllPages = 0xFFFFFFFFu;

// Locks are accepted for the calls' shape and have no effect: nothing here ever locks a value.
inline constexpr Boolean kPMUnlocked = 0;
inline constexpr Boolean kPMLocked = 1;

// The data forms of print settings and page formats: every value (default), or only what differs from a new
// object (minimal). Both are read back by the same calls.
enum PMDataFormat : int {
    kPMDataFormatXMLDefault = 0,
    kPMDataFormatXMLMinimal = 1,
};

// Rectangles and margins in points (1/72 inch).
struct PMRect {
    double top = 0;
    double left = 0;
    double bottom = 0;
    double right = 0;
    bool operator==(const PMRect&) const = default;
};
using PMPaperMargins = PMRect;

struct PMResolution {
    double hRes = 0;
    double vRes = 0;
    bool operator==(const PMResolution&) const = default;
};

class PrinterObject;
class PrintServer;
struct Paper;
struct PageFormat;
struct PrintSettings;
struct PrintSession;

using PMPrinter = std::shared_ptr<PrinterObject>;
using PMPaper = std::shared_ptr<const Paper>;
using PMPageFormat = std::shared_ptr<PageFormat>;
using PMPrintSettings = std::shared_ptr<PrintSettings>;
using PMPrintSession = std::shared_ptr<PrintSession>;
// Borrowed; kPMServerLocal is the server the program links (see local_print_server).
using PMServer = PrintServer*;
inline constexpr PMServer kPMServerLocal = nullptr;

// One paper size of a printer: an immutable value. A field a backend cannot give stays empty.
struct Paper {
    std::optional<std::string> id;
    std::optional<std::string> ppd_name;
    std::optional<std::string> printer_id;
    double width = 0;
    double height = 0;
    PMPaperMargins margins;
};

// --- Printers ---

// The printers of `server`, in the server's order. With the server unreachable: a non-zero status and no list.
[[nodiscard]] OSStatus PMServerCreatePrinterList(PMServer server, std::optional<std::vector<PMPrinter>>& printerList);
// The printer with this ID on the local server, or none.
[[nodiscard]] PMPrinter PMPrinterCreateFromPrinterID(std::string_view printerID);

[[nodiscard]] std::optional<std::string> PMPrinterGetID(const PMPrinter& printer);
[[nodiscard]] std::optional<std::string> PMPrinterGetName(const PMPrinter& printer);
OSStatus PMPrinterGetMakeAndModelName(const PMPrinter& printer, std::optional<std::string>& makeAndModel);
// kPMNotImplemented when the printer cannot be asked for its resolutions.
OSStatus PMPrinterGetPrinterResolutionCount(const PMPrinter& printer, UInt32& count);
// `index` counts from 1.
OSStatus PMPrinterGetIndexedPrinterResolution(const PMPrinter& printer, UInt32 index, PMResolution& resolution);
OSStatus PMPrinterGetState(const PMPrinter& printer, PMPrinterState& state);
[[nodiscard]] Boolean PMPrinterIsDefault(const PMPrinter& printer);
[[nodiscard]] Boolean PMPrinterIsFavorite(const PMPrinter& printer);
[[nodiscard]] Boolean PMPrinterIsPostScriptCapable(const PMPrinter& printer);
OSStatus PMPrinterIsRemote(const PMPrinter& printer, Boolean& isRemote);
OSStatus PMPrinterGetDriverCreator(const PMPrinter& printer, OSType& creator);
// `settings` may be null; no backend narrows the types by settings.
OSStatus PMPrinterGetMimeTypes(
    const PMPrinter& printer, const PMPrintSettings& settings, std::optional<std::vector<std::string>>& mimeTypes);
OSStatus PMPrinterGetPaperList(const PMPrinter& printer, std::optional<std::vector<PMPaper>>& paperList);

// --- Papers ---

OSStatus PMPaperGetPPDPaperName(const PMPaper& paper, std::optional<std::string>& paperName);
OSStatus PMPaperGetID(const PMPaper& paper, std::optional<std::string>& paperID);
OSStatus PMPaperGetPrinterID(const PMPaper& paper, std::optional<std::string>& printerID);
OSStatus PMPaperGetWidth(const PMPaper& paper, double& width);
OSStatus PMPaperGetHeight(const PMPaper& paper, double& height);
OSStatus PMPaperGetMargins(const PMPaper& paper, PMPaperMargins& margins);
// A paper of the given size that belongs to `printer` (may be null: no printer).
[[nodiscard]] OSStatus PMPaperCreateCustom(const PMPrinter& printer, std::string_view id, std::string_view name,
    double width, double height, const PMPaperMargins& margins, PMPaper& paper);

// The paper a new page format gets: the locale's paper (A4, or US Letter where the locale prints on it).
[[nodiscard]] PMPaper default_paper();

// --- Release ---

// Drops the caller's reference; the object lives on while another handle holds it.
template<typename T>
OSStatus PMRelease(std::shared_ptr<T>& object)
{
    if (!object)
        return kPMInvalidParameter;
    object.reset();
    return kPMNoError;
}

}

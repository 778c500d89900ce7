// One owner per libcups handle: an IPP message, a PPD file, a cups_file_t, a destination.
// Move-only; destructors never throw.
#pragma once

// The PPD API is deprecated in libcups 2.x but is the only way to read a queue's PPD sizes by name.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <cups/cups.h>
#include <cups/ppd.h>
#pragma GCC diagnostic pop

#include <memory>
#include <utility>

namespace platform::printcore::cups {

struct IppDeleter {
    void operator()(ipp_t* ipp) const noexcept { ippDelete(ipp); }
};
using IppPtr = std::unique_ptr<ipp_t, IppDeleter>;

struct PpdDeleter {
    void operator()(ppd_file_t* ppd) const noexcept
    {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        ppdClose(ppd);
#pragma GCC diagnostic pop
    }
};
using PpdPtr = std::unique_ptr<ppd_file_t, PpdDeleter>;

struct CupsFileDeleter {
    void operator()(cups_file_t* file) const noexcept { cupsFileClose(file); }
};
using CupsFilePtr = std::unique_ptr<cups_file_t, CupsFileDeleter>;

struct DestDeleter {
    void operator()(cups_dest_t* dest) const noexcept { cupsFreeDests(1, dest); }
};
using DestPtr = std::unique_ptr<cups_dest_t, DestDeleter>;
}

// Model: pure functions over values.
#include "platform/updater/error.hpp"

#include <fmt/format.h>

namespace platform::updater {

namespace {

// The phrase for each kind that updater_error_text puts before the details.
std::string_view describe(UpdaterErrorKind kind)
{
    switch (kind) {
    case UpdaterErrorKind::InsecureTransport:
        return "refusing a transport other than https";
    case UpdaterErrorKind::InvalidEndpoint:
        return "invalid update endpoint";
    case UpdaterErrorKind::InvalidPublicKey:
        return "invalid update public key";
    case UpdaterErrorKind::Network:
        return "network error";
    case UpdaterErrorKind::HttpStatus:
        return "unexpected HTTP status";
    case UpdaterErrorKind::InvalidManifest:
        return "invalid release manifest";
    case UpdaterErrorKind::InvalidSignature:
        return "release signature rejected";
    case UpdaterErrorKind::UnsafeArchive:
        return "unsafe release archive";
    case UpdaterErrorKind::InvalidArchive:
        return "invalid release archive";
    case UpdaterErrorKind::Installation:
        return "installation failed";
    case UpdaterErrorKind::InstallationBusy:
        return "another installation is running";
    case UpdaterErrorKind::VersionMismatch:
        return "the signed release is not the offered one";
    case UpdaterErrorKind::VersionNotNewer:
        return "the release is not newer than the running version";
    case UpdaterErrorKind::IncompleteRelease:
        return "the release is not a whole bundle";
    case UpdaterErrorKind::DownloadTooLarge:
        return "the release download is too large";
    case UpdaterErrorKind::TransferStalled:
        return "the transfer stalled";
    case UpdaterErrorKind::ReleaseTooLarge:
        return "the unpacked release is too large";
    case UpdaterErrorKind::InsufficientSpace:
        return "not enough free disk space";
    }
    // Reached only by a value outside the enumerators. There is no default label, so a compiler's
    // switch warnings can flag a kind added to the enum but missing here.
    return "updater error";
}

}

// Returns each enumerator's exact spelling, for the structured debug form.
std::string_view updater_error_kind_name(UpdaterErrorKind kind)
{
    switch (kind) {
    case UpdaterErrorKind::InsecureTransport:
        return "InsecureTransport";
    case UpdaterErrorKind::InvalidEndpoint:
        return "InvalidEndpoint";
    case UpdaterErrorKind::InvalidPublicKey:
        return "InvalidPublicKey";
    case UpdaterErrorKind::Network:
        return "Network";
    case UpdaterErrorKind::HttpStatus:
        return "HttpStatus";
    case UpdaterErrorKind::InvalidManifest:
        return "InvalidManifest";
    case UpdaterErrorKind::InvalidSignature:
        return "InvalidSignature";
    case UpdaterErrorKind::UnsafeArchive:
        return "UnsafeArchive";
    case UpdaterErrorKind::InvalidArchive:
        return "InvalidArchive";
    case UpdaterErrorKind::Installation:
        return "Installation";
    case UpdaterErrorKind::InstallationBusy:
        return "InstallationBusy";
    case UpdaterErrorKind::VersionMismatch:
        return "VersionMismatch";
    case UpdaterErrorKind::VersionNotNewer:
        return "VersionNotNewer";
    case UpdaterErrorKind::IncompleteRelease:
        return "IncompleteRelease";
    case UpdaterErrorKind::DownloadTooLarge:
        return "DownloadTooLarge";
    case UpdaterErrorKind::TransferStalled:
        return "TransferStalled";
    case UpdaterErrorKind::ReleaseTooLarge:
        return "ReleaseTooLarge";
    case UpdaterErrorKind::InsufficientSpace:
        return "InsufficientSpace";
    }
    // Returned only for a value that is none of the enumerators.
    return "Unknown";
}

std::string updater_error_text(const UpdaterError& error)
{
    // Empty details give the bare phrase, such as "network error". Otherwise the details follow a
    // colon, as in "network error: timed out".
    if (error.details.empty())
        return std::string(describe(error.kind));
    return fmt::format("{}: {}", describe(error.kind), error.details);
}

std::string updater_error_debug_text(const UpdaterError& error)
{
    // {:?} quotes and escapes the details, so a Network error with "timed out" prints
    // Network("timed out"), and empty details print Network("").
    return fmt::format("{}({:?})", updater_error_kind_name(error.kind), error.details);
}

}

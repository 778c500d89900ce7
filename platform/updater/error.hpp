// Errors of the updater service. Model: plain values, safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::updater {

enum class UpdaterErrorKind : std::uint8_t {
    InsecureTransport, // an endpoint, release URL or redirect that is not https
    InvalidEndpoint, // an endpoint that is not an absolute URL, or no endpoint at all
    InvalidPublicKey, // the configured key is not the Base64 form of a minisign public-key file
    Network, // the transfer failed: unreachable, TLS, refused redirect, cut short
    HttpStatus, // the server answered with a status other than 2xx
    InvalidManifest, // the release manifest is not what the updater reads
    InvalidSignature, // the release signature is malformed, by another key, or does not match
    UnsafeArchive, // the release archive holds an entry that could write outside its directory
    InvalidArchive, // the release archive cannot be read
    Installation, // a file-system step of the installation failed
    InstallationBusy, // another installation holds the bundle
    VersionMismatch, // the signature's trusted comment does not name the offered program, version and platform
    VersionNotNewer, // the signed version is not above the running one
    IncompleteRelease, // the unpacked release lacks a file the bundle needs, or holds a broken one
    DownloadTooLarge, // the archive is larger than the download cap
    TransferStalled, // a transfer moved too few bytes for too long
    ReleaseTooLarge, // the unpacked release is larger than the unpacking cap
    InsufficientSpace, // the download or the unpacking would leave too little free space
};

struct [[nodiscard]] UpdaterError {
    UpdaterErrorKind kind;
    std::string details;
};

[[nodiscard]] std::string_view updater_error_kind_name(UpdaterErrorKind kind);
// A sentence for logs and users: what went wrong, then the details.
[[nodiscard]] std::string updater_error_text(const UpdaterError& error);
// The structured form for diagnostics: the kind's name, then the details, as `Network("...")`.
[[nodiscard]] std::string updater_error_debug_text(const UpdaterError& error);

}

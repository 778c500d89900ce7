// The archive module's one function (archive_module.hpp): unpacking with libarchive. Model: see archive.hpp.
// libarchive reads; writing is ours, relative to directory descriptors opened one component at a time with O_NOFOLLOW,
// so a link planted by an earlier entry is never followed.
#include "platform/updater/archive_module.hpp"

#include "platform/fd/unique_fd.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace platform::updater {

namespace {

using Components = std::vector<std::string>;

// Lets the unique_ptr free the libarchive reader on every return path out of the unpack, including
// each early error return.
struct ArchiveDeleter {
    void operator()(archive* handle) const noexcept { archive_read_free(handle); }
};

// Builds the UnsafeArchive error for entries refused because of where they would land or point.
// Unreadable data is reported as InvalidArchive instead, and failing file-system calls as
// Installation.
UpdaterError unsafe(std::string details)
{
    return { UpdaterErrorKind::UnsafeArchive, std::move(details) };
}

// Pairs the path with the text for `error`. Callers pass errno straight after the failing call,
// before anything else can change it.
UpdaterError write_error(const std::string& path, int error)
{
    return { UpdaterErrorKind::Installation, fmt::format("cannot unpack \"{}\": {}", path, std::strerror(error)) };
}

// Joins the first `count` components with '/', so {"a","b","c"} with count 2 gives "a/b", and a
// count of 0 gives "". The result is a path relative to the staging directory, used both in
// messages and for fstatat.
std::string join(const Components& components, std::size_t count)
{
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            path += '/';
        path += components[i];
    }
    return path;
}

std::string join(const Components& components)
{
    return join(components, components.size());
}

// Keeps empty parts: "a//b/" gives {"a","","b",""} and "" gives {""}. The test `start <=
// path.size()` is what yields the trailing empty part after a final slash; callers skip empty
// parts themselves.
Components split(std::string_view path)
{
    Components components;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        components.emplace_back(part);
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return components;
}

// The entry's path as components below the staging directory; empty for the directory itself ("." or "./").
std::expected<Components, UpdaterError> entry_components(std::string_view path)
{
    // Only an empty path fails here. A path that splits to nothing ("." or "./") is returned as an
    // empty list, and the caller treats it as the top directory.
    if (path.empty())
        return std::unexpected(unsafe("an entry has an empty path"));
    if (path.front() == '/')
        return std::unexpected(unsafe(fmt::format("absolute path {:?}", path)));
    Components result;
    for (auto& part : split(path)) {
        // Empty parts from doubled or trailing slashes are dropped, and so is ".", so "./a//b/"
        // becomes {"a","b"}.
        if (part.empty() || part == ".")
            continue;
        // ".." is refused even where it would stay inside, as in "a/../b". This means the returned
        // components never need resolving.
        if (part == "..")
            return std::unexpected(unsafe(fmt::format("path {:?} climbs out with \"..\"", path)));
        result.push_back(std::move(part));
    }
    return result;
}

// Opens (creating when missing) every directory of `components` except the last, never following a link.
std::expected<platform::fd::UniqueFd, UpdaterError> open_parent(int staging_fd, const Components& components)
{
    // Works on a close-on-exec duplicate, so moving `current` forward closes only copies and the
    // caller's staging descriptor stays open.
    platform::fd::UniqueFd current(::fcntl(staging_fd, F_DUPFD_CLOEXEC, 0));
    if (!current.valid())
        return std::unexpected(write_error(".", errno));
    // Stops before the last component. For {"a","b","f"} it creates or opens "a", then "b", and
    // returns "b". For a single component it returns the duplicate of the staging directory
    // itself. EEXIST is accepted because an earlier entry may already have made the directory.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        const auto& name = components[i];
        if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
            return std::unexpected(write_error(join(components, i + 1), errno));
        platform::fd::UniqueFd next(
            ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            // O_NOFOLLOW makes openat fail with ELOOP on a symbolic link, and a file already using
            // the name gives ENOTDIR. Only an earlier entry can have put either there, so both are
            // refused as unsafe rather than reported as write failures.
            if (errno == ELOOP || errno == ENOTDIR)
                return std::unexpected(unsafe(fmt::format("{:?} goes through {:?}, which is a link or not a directory",
                    join(components), join(components, i + 1))));
            return std::unexpected(write_error(join(components, i + 1), errno));
        }
        current = std::move(next);
    }
    return current;
}

// Each block is written with pwrite at the block's own offset, so gaps that libarchive skips stay
// unwritten. `size` is the header's size, which the budget has already counted.
std::expected<void, UpdaterError> write_file_data(archive* reader, int fd, const std::string& path, la_int64_t size)
{
    // Unsigned arithmetic keeps a huge length from wrapping. With size 100, a block at offset 90
    // of length 20 ends at 110 and is refused.
    auto past_the_end = [&](la_int64_t offset, std::size_t length) {
        return offset < 0 || static_cast<std::uint64_t>(offset) + length > static_cast<std::uint64_t>(size);
    };
    const void* block = nullptr;
    std::size_t length = 0;
    la_int64_t offset = 0;
    while (true) {
        int status = archive_read_data_block(reader, &block, &length, &offset);
        if (status == ARCHIVE_EOF)
            break;
        // A libarchive read failure ends the whole unpack as InvalidArchive, carrying libarchive's
        // message when it has one.
        if (status != ARCHIVE_OK)
            return std::unexpected(UpdaterError { UpdaterErrorKind::InvalidArchive,
                fmt::format("reading {:?}: {}", path,
                    archive_error_string(reader) ? archive_error_string(reader) : "unknown error") });
        // What was counted against the limits is the entry's size; no block may write beyond it.
        if (past_the_end(offset, length))
            return std::unexpected(UpdaterError {
                UpdaterErrorKind::InvalidArchive, fmt::format("reading {:?}: data beyond the entry's size", path) });
        const char* bytes = static_cast<const char*>(block);
        std::size_t done = 0;
        // Loops because pwrite may write only part of the block. EINTR is retried, and a zero
        // return is turned into EIO so the loop cannot spin forever.
        while (done < length) {
            ssize_t wrote
                = ::pwrite(fd, bytes + done, length - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0)
                return std::unexpected(write_error(path, wrote < 0 ? errno : EIO));
            done += static_cast<std::size_t>(wrote);
        }
    }
    // Sparse entries may end in a hole.
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
        return std::unexpected(write_error(path, errno));
    return {};
}

// Follows `target` from the directory `link_directory` the way the kernel would, but over the finished staging tree
// only; false when it reaches above the staging directory or is absolute. Dangling tails are judged by their text.
bool link_stays_inside(int staging_fd, const Components& link_directory, std::string_view target)
{
    // An empty target is refused, and so is an absolute one, before any lookup.
    if (target.empty() || target.front() == '/')
        return false;
    // The work list of components still to walk. A link's own target is pushed to the front so it
    // is resolved before the components that followed the link.
    std::deque<std::string> pending;
    for (auto& part : split(target))
        pending.push_back(std::move(part));
    // Starts from the link's directory, kept as components relative to the staging directory.
    Components current = link_directory;
    int links_followed = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // A ".." at the staging directory itself would leave it. For a link in "a" with target
            // "../../x", the first ".." empties `current` and the second returns false.
            if (current.empty())
                return false;
            current.pop_back();
            continue;
        }
        current.push_back(part);
        // Every earlier component of `current` has been resolved to a real directory (or does not exist), so this
        // lookup follows no link on its way.
        auto path = join(current);
        struct stat st { };
        // A name that is missing or is not a link is kept as text and the walk goes on. This is
        // how dangling tails are judged only by their text.
        if (::fstatat(staging_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
            continue;
        // A cap on links followed, so a cycle of links ends in refusal instead of looping.
        if (++links_followed > 40)
            return false;
        // The buffer is one byte longer than the size fstatat reported. A result that fills it
        // means the link is not the size just seen, and the link is refused.
        std::string next(static_cast<std::size_t>(st.st_size) + 1, '\0');
        ssize_t length = ::readlinkat(staging_fd, path.c_str(), next.data(), next.size());
        if (length < 0 || static_cast<std::size_t>(length) >= next.size())
            return false;
        next.resize(static_cast<std::size_t>(length));
        if (next.empty() || next.front() == '/')
            return false;
        // The link's own component is replaced by its target, resolved from the link's directory.
        // For `current` {"a","l"} with l → "../b", `current` becomes {"a"} and the pending list
        // starts with "..", "b".
        current.pop_back();
        auto parts = split(next);
        pending.insert(pending.begin(), parts.begin(), parts.end());
    }
    return true;
}

// Counts what the release puts on disk against the limits before it is written.
class UnpackBudget {
public:
    // Keeps the staging descriptor, which the budget does not own, only so fstatvfs can ask about
    // its file system.
    UnpackBudget(int staging_fd, const UnpackLimits& limits) : m_staging_fd(staging_fd), m_limits(limits) { }

    std::expected<void, UpdaterError> take(std::string_view path, std::uint64_t bytes)
    {
        // Compared against what is left rather than by adding, so the sum cannot overflow. With a
        // maximum of 100, 60 already taken and 50 asked for, 50 > 40 is refused.
        if (bytes > m_limits.max_unpacked_bytes - m_total)
            return std::unexpected(UpdaterError { UpdaterErrorKind::ReleaseTooLarge,
                fmt::format("{:?} ({} bytes) brings the release past {} bytes after {} bytes", path, bytes,
                    m_limits.max_unpacked_bytes, m_total) });
        // A minimum of 0 skips the space check. If fstatvfs fails, the check is skipped as well
        // and the entry passes on the size limit alone.
        if (m_limits.min_free_bytes > 0) {
            struct statvfs fs { };
            if (::fstatvfs(m_staging_fd, &fs) == 0) {
                auto free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
                // The first test guards the unsigned subtraction. With 1000 bytes free, 200 to
                // keep and 900 asked for, 800 < 900 is refused.
                if (free_bytes < m_limits.min_free_bytes || free_bytes - m_limits.min_free_bytes < bytes)
                    return std::unexpected(UpdaterError { UpdaterErrorKind::InsufficientSpace,
                        fmt::format("unpacking {:?} ({} bytes): {} bytes are free, and {} must stay free", path, bytes,
                            free_bytes, m_limits.min_free_bytes) });
            }
        }
        // The total grows only after both checks pass, so a refused entry counts for nothing.
        m_total += bytes;
        return {};
    }

private:
    int m_staging_fd;
    UnpackLimits m_limits;
    std::uint64_t m_total = 0;
};

// A symbolic link created during the unpack. It is kept so it can be checked again once every
// entry is on disk.
struct LinkRecord {
    Components path;
    std::string target;
};

std::expected<void, UpdaterError> unpack_with_libarchive(int archive_fd, int staging_fd, const UnpackLimits& limits)
{
    UnpackBudget budget(staging_fd, limits);
    // Reading always begins at offset 0, wherever the descriptor was left. A descriptor that
    // cannot seek fails here as an Installation error.
    if (::lseek(archive_fd, 0, SEEK_SET) != 0)
        return std::unexpected(write_error("archive", errno));
    std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
    if (!reader)
        return std::unexpected(UpdaterError { UpdaterErrorKind::InvalidArchive, "cannot create an archive reader" });
    // Only gzip and tar are enabled, so any other compression or format fails at open or at the
    // first header.
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_fd(reader.get(), archive_fd, 1 << 16) != ARCHIVE_OK)
        return std::unexpected(UpdaterError { UpdaterErrorKind::InvalidArchive,
            fmt::format("not a gzip-compressed tar archive: {}",
                archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "unknown error") });

    std::vector<LinkRecord> links;
    while (true) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        // Warnings are tolerated. Any other non-OK status ends the unpack as InvalidArchive.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            return std::unexpected(UpdaterError { UpdaterErrorKind::InvalidArchive,
                fmt::format("reading the archive: {}",
                    archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "unknown error") });
        const char* raw_path = archive_entry_pathname(entry);
        if (raw_path == nullptr)
            return std::unexpected(unsafe("an entry has no usable path"));
        auto components = entry_components(raw_path);
        if (!components)
            return std::unexpected(components.error());
        std::string path = join(*components);
        auto type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);

        // The entry for the top directory creates nothing, because the staging directory already
        // exists. It must still be a plain directory and not a hard link.
        if (components->empty()) {
            if (type != AE_IFDIR || hardlink != nullptr)
                return std::unexpected(
                    unsafe(fmt::format("{:?} names the top directory but is not a directory", raw_path)));
            continue;
        }
        // Only regular files bring data; every entry needs room beside it.
        la_int64_t size = type == AE_IFREG && hardlink == nullptr ? archive_entry_size(entry) : 0;
        // Directories, links and hard links pass 0 bytes. They still go through take, so each of
        // them also needs the minimum free space. A negative header size is clamped to 0.
        if (auto taken = budget.take(path, size > 0 ? static_cast<std::uint64_t>(size) : 0); !taken)
            return std::unexpected(taken.error());
        // Missing parent directories are created with mode 0755 before the entry itself is checked
        // further.
        auto parent = open_parent(staging_fd, *components);
        if (!parent)
            return std::unexpected(parent.error());
        const std::string& leaf = components->back();
        // Masking with 0777 drops the setuid, setgid and sticky bits from every entry.
        auto permissions = static_cast<mode_t>(archive_entry_perm(entry) & 0777);

        if (hardlink != nullptr) {
            // The hard link's target must pass the same path rules as the entry's own path, and
            // must name an existing file.
            auto target = entry_components(hardlink);
            if (!target)
                return std::unexpected(target.error());
            if (target->empty())
                return std::unexpected(unsafe(fmt::format("hard link {:?} names the top directory", raw_path)));
            auto target_parent = open_parent(staging_fd, *target);
            if (!target_parent)
                return std::unexpected(target_parent.error());
            struct stat st { };
            // Only files: a second name for a symbolic link would give the link a new place to resolve from.
            if (::fstatat(target_parent->get(), target->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0
                || !S_ISREG(st.st_mode))
                return std::unexpected(unsafe(fmt::format("hard link {:?} does not name an earlier file", raw_path)));
            // Flags 0 means linkat does not follow a link at the target. The new name fails if
            // anything already holds it.
            if (::linkat(target_parent->get(), target->back().c_str(), parent->get(), leaf.c_str(), 0) != 0)
                return std::unexpected(write_error(path, errno));
            continue;
        }

        switch (type) {
        case AE_IFDIR: {
            // Owner access is kept so later entries can be written into it.
            mode_t mode = permissions | 0700;
            // A newly made directory gets `mode` as reduced by the umask. One that already exists,
            // for example one created as a parent of an earlier entry, must be a real directory
            // and is given `mode` through fchmod.
            if (::mkdirat(parent->get(), leaf.c_str(), mode) != 0) {
                struct stat st { };
                if (errno != EEXIST || ::fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0
                    || !S_ISDIR(st.st_mode))
                    return std::unexpected(
                        unsafe(fmt::format("directory {:?} clashes with an earlier entry", raw_path)));
                platform::fd::UniqueFd dir(
                    ::openat(parent->get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!dir.valid() || ::fchmod(dir.get(), mode) != 0)
                    return std::unexpected(write_error(path, errno));
            }
            break;
        }
        case AE_IFREG: {
            // O_EXCL together with O_NOFOLLOW refuses any existing name, a link included. A second
            // entry for the same file is therefore refused, never overwritten.
            platform::fd::UniqueFd file(::openat(
                parent->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions));
            if (!file.valid()) {
                if (errno == EEXIST)
                    return std::unexpected(unsafe(fmt::format("file {:?} clashes with an earlier entry", raw_path)));
                return std::unexpected(write_error(path, errno));
            }
            // The creation mode passed through the umask; the archive's bits are what the release asks for.
            if (::fchmod(file.get(), permissions) != 0)
                return std::unexpected(write_error(path, errno));
            auto written = write_file_data(reader.get(), file.get(), path, archive_entry_size(entry));
            if (!written)
                return std::unexpected(written.error());
            break;
        }
        case AE_IFLNK: {
            // Checked against the tree as written so far, before the link itself exists. The link
            // is then recorded for the second check.
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr
                || !link_stays_inside(staging_fd, Components(components->begin(), components->end() - 1), target))
                return std::unexpected(
                    unsafe(fmt::format("link {:?} points outside the release ({:?})", raw_path, target ? target : "")));
            if (::symlinkat(target, parent->get(), leaf.c_str()) != 0) {
                if (errno == EEXIST)
                    return std::unexpected(unsafe(fmt::format("link {:?} clashes with an earlier entry", raw_path)));
                return std::unexpected(write_error(path, errno));
            }
            links.push_back({ *components, target });
            break;
        }
        // Character and block devices, FIFOs and sockets are all refused.
        default:
            return std::unexpected(unsafe(fmt::format("{:?} is a device, pipe or socket", raw_path)));
        }
    }

    // A later link can sit on the path an earlier link's target runs through, so judge every link again against the
    // finished tree.
    for (const auto& link : links) {
        // The same check as at creation, now over the complete tree.
        if (!link_stays_inside(staging_fd, Components(link.path.begin(), link.path.end() - 1), link.target))
            return std::unexpected(
                unsafe(fmt::format("link {:?} points outside the release ({:?})", join(link.path), link.target)));
    }
    return {};
}

}

}

// C linkage and default visibility let the loader find this function with dlsym under
// ARCHIVE_MODULE_ENTRY's name.
extern "C" __attribute__((visibility("default"))) std::expected<void, platform::updater::UpdaterError>
bph_unpack_release_archive_v2(int archive_fd, int staging_fd, const platform::updater::UnpackLimits& limits)
{
    // Ties this signature to the pointer type the loader casts the symbol to, so any change to
    // either fails the build.
    static_assert(std::is_same_v<decltype(&bph_unpack_release_archive_v2), platform::updater::ArchiveModuleEntry>);
    return platform::updater::unpack_with_libarchive(archive_fd, staging_fd, limits);
}

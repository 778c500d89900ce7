// Model: see install.hpp. Durability: the staged tree is synced before the journal is written, the journal is written
// to a temporary name, synced and renamed, and the parent directory is synced after every rename, so a power cut
// leaves the same choices as a killed process.
#include "platform/updater/install.hpp"

#include "platform/fd/unique_fd.hpp"
#include "platform/log/log.hpp"
#include "platform/updater/archive.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::updater {

namespace {

constexpr log::Target LOG { "platform::updater" };
// First line of every journal; read_journal rebuilds its scan pattern from this same constant, so
// a journal whose first line differs is treated as no journal at all.
constexpr std::string_view JOURNAL_MAGIC = "bravik-update-journal 1";

// Pairs a context text with strerror's message under the Installation kind; callers pass errno
// straight from the call that failed.
UpdaterError install_error(std::string what, int error)
{
    return { UpdaterErrorKind::Installation, fmt::format("{}: {}", what, std::strerror(error)) };
}

// Everything one installation touches. The string fields are entry names inside the directory open
// in parent, not full paths, so every later call goes through parent with the *at functions.
struct BundleSite {
    std::filesystem::path bundle;
    platform::fd::UniqueFd parent;
    std::string name;
    std::string staging;
    std::string download;
    std::string journal;
    std::string journal_temporary;
    std::string lock;
};

// Resolves the path with canonical, so links and relative parts are gone before the parent is
// taken, and rejects anything that is not a directory or is the root, which has no parent to hold
// the side entries. Example: a bundle named App gets .App.update-staging, .App.update-download,
// .App.update-journal, .App.update-journal.tmp and .App.update-lock.
std::expected<BundleSite, UpdaterError> open_bundle_site(const std::filesystem::path& bundle_dir)
{
    std::error_code error;
    auto bundle = std::filesystem::canonical(bundle_dir, error);
    if (error)
        return std::unexpected(UpdaterError {
            UpdaterErrorKind::Installation, fmt::format("bundle {}: {}", bundle_dir.string(), error.message()) });
    if (!std::filesystem::is_directory(bundle, error) || !bundle.has_parent_path() || bundle == bundle.root_path())
        return std::unexpected(UpdaterError { UpdaterErrorKind::Installation,
            fmt::format("bundle {} is not a directory that can be replaced", bundle.string()) });
    BundleSite site;
    site.name = bundle.filename().string();
    // The parent descriptor stays open for the site's lifetime; each side entry and the exchange
    // are reached relative to it.
    site.parent = platform::fd::UniqueFd(::open(bundle.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!site.parent.valid())
        return std::unexpected(install_error("cannot open " + bundle.parent_path().string(), errno));
    site.bundle = std::move(bundle);
    auto prefix = "." + site.name + ".update-";
    site.staging = prefix + "staging";
    site.download = prefix + "download";
    site.journal = prefix + "journal";
    site.journal_temporary = prefix + "journal.tmp";
    site.lock = prefix + "lock";
    return site;
}

// Holds an exclusive flock on the lock file beside the bundle for as long as the object lives;
// moving the object moves the lock.
class BundleLock {
public:
    // Non-blocking: an empty optional means another holder has the lock, a value means it was
    // taken, an error means the file could not be opened or flock failed otherwise. O_NOFOLLOW
    // refuses a symbolic link at the lock name.
    static std::expected<std::optional<BundleLock>, UpdaterError> try_take(const BundleSite& site)
    {
        platform::fd::UniqueFd fd(
            ::openat(site.parent.get(), site.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd.valid())
            return std::unexpected(install_error("cannot open the installation lock " + site.lock, errno));
        // EINTR retries the call; EWOULDBLOCK is the busy case.
        while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                return std::optional<BundleLock>();
            if (errno != EINTR)
                return std::unexpected(install_error("cannot take the installation lock " + site.lock, errno));
        }
        return std::optional<BundleLock>(BundleLock(std::move(fd)));
    }

private:
    explicit BundleLock(platform::fd::UniqueFd fd) : m_fd(std::move(fd)) { }
    // Closing the descriptor releases the lock.
    platform::fd::UniqueFd m_fd;
};

// Any stat failure, not only ENOENT, counts as absent; a dangling link counts as present since
// links are not followed.
bool entry_exists(int dir_fd, const std::string& name)
{
    struct stat st { };
    return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void sync_directory(int dir_fd)
{
    // Best effort: a failed fsync of a directory changes nothing we could undo.
    (void)::fsync(dir_fd);
}

// Deleter so a DIR from fdopendir is closed, together with its descriptor, on every return path.
struct DirectoryCloser {
    void operator()(DIR* listing) const noexcept { ::closedir(listing); }
};

// Removes `name` in `dir_fd` and everything below it without following links. `after_first_removal` runs once, right
// after the first entry is gone.
std::expected<void, UpdaterError> remove_tree(
    int dir_fd, const std::string& name, const std::function<void()>& after_first_removal)
{
    // Keeps after_first_removal to at most one call however many entries are removed.
    bool reported = false;
    auto removed_one = [&] {
        if (!reported && after_first_removal) {
            reported = true;
            after_first_removal();
        }
    };
    // Declared before it is assigned so the lambda can call itself, through the captured
    // reference, for each subdirectory.
    std::function<std::expected<void, UpdaterError>(int, const std::string&, const std::string&)> remove_entry;
    remove_entry
        = [&](int parent, const std::string& entry, const std::string& shown) -> std::expected<void, UpdaterError> {
        // An entry already gone counts as removed, so a clean-up cut short can simply be rerun;
        // shown is the path relative to dir_fd, used only in messages.
        struct stat st { };
        if (::fstatat(parent, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? std::expected<void, UpdaterError>()
                                   : std::unexpected(install_error("cannot remove " + shown, errno));
        if (S_ISDIR(st.st_mode)) {
            platform::fd::UniqueFd dir(
                ::openat(parent, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!dir.valid())
                return std::unexpected(install_error("cannot remove " + shown, errno));
            // Adds owner read, write and search so a tree unpacked with restrictive modes can
            // still be listed and emptied; if fchmod fails, the listing or unlink error reports
            // it.
            if ((st.st_mode & 0700) != 0700)
                (void)::fchmod(dir.get(), st.st_mode | 0700);
            // fdopendir owns the duplicate from here; closedir closes it.
            int listing_fd = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
            std::unique_ptr<DIR, DirectoryCloser> listing(listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr);
            if (!listing) {
                int error = errno;
                if (listing_fd >= 0)
                    ::close(listing_fd);
                return std::unexpected(install_error("cannot list " + shown, error));
            }
            // Names are collected and the listing closed before recursing, so only the opened
            // directory descriptor stays held at each level.
            std::vector<std::string> children;
            while (dirent* child = ::readdir(listing.get())) {
                std::string child_name = child->d_name;
                if (child_name != "." && child_name != "..")
                    children.push_back(std::move(child_name));
            }
            listing.reset();
            // Stops at the first child that cannot be removed, leaving the rest for a later run.
            for (const auto& child : children) {
                auto result = remove_entry(dir.get(), child, shown + "/" + child);
                if (!result)
                    return result;
            }
            if (::unlinkat(parent, entry.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                return std::unexpected(install_error("cannot remove " + shown, errno));
        } else if (::unlinkat(parent, entry.c_str(), 0) != 0 && errno != ENOENT) {
            return std::unexpected(install_error("cannot remove " + shown, errno));
        }
        // Runs after each successful removal, so the first report follows the first leaf deleted,
        // the first visible change to the tree.
        removed_one();
        return {};
    };
    return remove_entry(dir_fd, name, name);
}

// Device and inode together identify a directory across renames, which is how recovery tells which
// tree sits at the bundle's name.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// Any failure gives nullopt, which compares unequal to any identity read from a journal.
std::optional<FileIdentity> identity_of(int dir_fd, const std::string& name)
{
    struct stat st { };
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return FileIdentity { st.st_dev, st.st_ino };
}

// Loops over short writes and EINTR; a write of zero bytes is reported as EIO so the loop cannot
// spin.
std::expected<void, UpdaterError> write_all(int fd, std::string_view text, const std::string& what)
{
    while (!text.empty()) {
        ssize_t wrote = ::write(fd, text.data(), text.size());
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return std::unexpected(install_error("cannot write " + what, wrote < 0 ? errno : EIO));
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return {};
}

// The journal names the staged tree; after a crash, the bundle path holding that tree means the exchange happened.
std::expected<void, UpdaterError> write_journal(const BundleSite& site, FileIdentity staged)
{
    // Written under the temporary name, synced, then renamed, so the journal name holds either
    // nothing or a whole journal. Example: device 2049 and inode 131074 give the magic line and
    // then "staged 2049 131074".
    platform::fd::UniqueFd fd(::openat(site.parent.get(), site.journal_temporary.c_str(),
        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid())
        return std::unexpected(install_error("cannot create " + site.journal_temporary, errno));
    auto text = fmt::format("{}\nstaged {} {}\n", JOURNAL_MAGIC, static_cast<unsigned long long>(staged.device),
        static_cast<unsigned long long>(staged.inode));
    if (auto written = write_all(fd.get(), text, site.journal_temporary); !written)
        return written;
    if (::fsync(fd.get()) != 0)
        return std::unexpected(install_error("cannot sync " + site.journal_temporary, errno));
    if (::renameat(site.parent.get(), site.journal_temporary.c_str(), site.parent.get(), site.journal.c_str()) != 0)
        return std::unexpected(install_error("cannot write " + site.journal, errno));
    sync_directory(site.parent.get());
    return {};
}

// Missing, empty or malformed journals all give nullopt, which recover_locked treats as an
// installation that never reached its exchange. The zeroed buffer and the one-byte margin keep the
// text terminated for sscanf.
std::optional<FileIdentity> read_journal(const BundleSite& site)
{
    platform::fd::UniqueFd fd(::openat(site.parent.get(), site.journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid())
        return std::nullopt;
    char buffer[256] = {};
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer - 1);
    if (got <= 0)
        return std::nullopt;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    auto format = fmt::format("{}\nstaged %llu %llu\n", JOURNAL_MAGIC);
    // Both numbers must scan; a right first line with a wrong second one still counts as no
    // journal.
    if (std::sscanf(buffer, format.c_str(), &device, &inode) != 2)
        return std::nullopt;
    return FileIdentity { static_cast<dev_t>(device), static_cast<ino_t>(inode) };
}

// Any one of these four entries marks an unfinished installation; the lock file is never removed,
// so it is not checked.
bool has_leftovers(const BundleSite& site)
{
    return entry_exists(site.parent.get(), site.journal) || entry_exists(site.parent.get(), site.staging)
        || entry_exists(site.parent.get(), site.download) || entry_exists(site.parent.get(), site.journal_temporary);
}

// With the lock held: brings the site back to "bundle only".
std::expected<RecoveryOutcome, UpdaterError> recover_locked(const BundleSite& site)
{
    // Checked again under the lock: after the unlocked check in recover_interrupted_installation,
    // another process may already have cleaned up.
    if (!has_leftovers(site))
        return RecoveryOutcome::NothingToDo;

    // Whichever way it went, the staging path now holds the tree that is not the bundle: removing it either discards
    // an unfinished release or finishes the clean-up. The journal only tells the two apart.
    auto outcome = RecoveryOutcome::RolledBack;
    // Finished only when a journal exists and the bundle's name now stats to the identity it
    // records, meaning the exchange happened. Example: journal 2049 131074 and bundle 2049 131074
    // give Finished; a missing journal or any other identity gives RolledBack.
    if (auto staged = read_journal(site); staged && identity_of(site.parent.get(), site.name) == staged)
        outcome = RecoveryOutcome::Finished;

    if (auto removed = remove_tree(site.parent.get(), site.staging, {}); !removed)
        return std::unexpected(removed.error());
    // The journal goes last, so a recovery cut short still leaves the next run the journal it
    // needs to report the same outcome.
    for (const auto* name : { &site.download, &site.journal_temporary, &site.journal }) {
        if (::unlinkat(site.parent.get(), name->c_str(), 0) != 0 && errno != ENOENT)
            return std::unexpected(install_error("cannot remove " + *name, errno));
    }
    sync_directory(site.parent.get());
    return outcome;
}

void notify(const InstallationSteps& steps, InstallStep step)
{
    // The observer is optional; an empty function is skipped.
    if (steps.observer)
        steps.observer(step);
}

// Removes what an installation made before its exchange; the bundle itself is untouched.
void discard_unfinished(const BundleSite& site)
{
    // Failures are only logged or ignored because this runs on a path that already failed and
    // returns that first error; whatever stays is removed by the next recovery.
    if (auto removed = remove_tree(site.parent.get(), site.staging, {}); !removed)
        LOG.warn("could not remove the unfinished installation: {}", updater_error_text(removed.error()));
    for (const auto* name : { &site.download, &site.journal_temporary, &site.journal })
        (void)::unlinkat(site.parent.get(), name->c_str(), 0);
    sync_directory(site.parent.get());
}

// Fixed order: create the download exclusively, let steps.download fill it, sync it, verify it,
// unpack into a fresh staging directory, then check and sync that. O_EXCL makes a stale download
// an error, which the earlier recovery clears. On success staged holds the staging directory's
// identity for the journal.
std::expected<void, UpdaterError> stage_release(
    const BundleSite& site, const ReleaseLayout& layout, const InstallationSteps& steps, FileIdentity& staged)
{
    platform::fd::UniqueFd archive(
        ::openat(site.parent.get(), site.download.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!archive.valid())
        return std::unexpected(install_error("cannot create " + site.download, errno));
    if (auto downloaded = steps.download(archive.get()); !downloaded)
        return downloaded;
    if (::fsync(archive.get()) != 0)
        return std::unexpected(install_error("cannot sync " + site.download, errno));
    notify(steps, InstallStep::Downloaded);

    // Verification runs on the synced file before the unpacker ever reads it.
    if (auto verified = steps.verify(archive.get()); !verified)
        return verified;
    notify(steps, InstallStep::Verified);

    // 0700 keeps the half-built tree private; its final mode is copied from the bundle only once
    // it is complete.
    if (::mkdirat(site.parent.get(), site.staging.c_str(), 0700) != 0)
        return std::unexpected(install_error("cannot create " + site.staging, errno));
    platform::fd::UniqueFd staging(
        ::openat(site.parent.get(), site.staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staging.valid())
        return std::unexpected(install_error("cannot open " + site.staging, errno));
    if (auto unpacked = unpack_release_archive(archive.get(), staging.get(), steps.unpack_limits); !unpacked)
        return unpacked;
    // The archive is closed and its name removed as soon as it is unpacked, before the tree is
    // checked.
    archive.reset();
    if (::unlinkat(site.parent.get(), site.download.c_str(), 0) != 0)
        return std::unexpected(install_error("cannot remove " + site.download, errno));

    if (auto whole = check_release_layout(staging.get(), layout); !whole)
        return whole;

    struct stat bundle_st { };
    if (::fstatat(site.parent.get(), site.name.c_str(), &bundle_st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(install_error("cannot read " + site.bundle.string(), errno));
    // The staged directory takes the bundle's permission bits, set-id and sticky included, so the
    // exchange leaves the mode at the bundle path unchanged.
    if (::fchmod(staging.get(), bundle_st.st_mode & 07777) != 0)
        return std::unexpected(install_error("cannot set the mode of " + site.staging, errno));
    // syncfs flushes the whole file system holding staging, covering every unpacked file without
    // walking the tree; this must finish before the journal names the tree.
    if (::syncfs(staging.get()) != 0)
        return std::unexpected(install_error("cannot sync " + site.staging, errno));
    struct stat staged_st { };
    if (::fstat(staging.get(), &staged_st) != 0)
        return std::unexpected(install_error("cannot read " + site.staging, errno));
    // Taken from the open descriptor, so it is the directory actually unpacked into.
    staged = { staged_st.st_dev, staged_st.st_ino };
    notify(steps, InstallStep::Staged);
    return {};
}

}

std::string_view install_step_name(InstallStep step)
{
    // Used for logs and crash tests; a value outside the enumerators falls through to "unknown".
    switch (step) {
    case InstallStep::Downloaded:
        return "downloaded";
    case InstallStep::Verified:
        return "verified";
    case InstallStep::Staged:
        return "staged";
    case InstallStep::SwapPending:
        return "swap-pending";
    case InstallStep::Swapped:
        return "swapped";
    case InstallStep::RemovingOldTree:
        return "removing-old-tree";
    }
    return "unknown";
}

std::string_view recovery_outcome_name(RecoveryOutcome outcome)
{
    switch (outcome) {
    case RecoveryOutcome::NothingToDo:
        return "nothing to do";
    case RecoveryOutcome::RolledBack:
        return "rolled back";
    case RecoveryOutcome::Finished:
        return "finished";
    case RecoveryOutcome::InstallationRunning:
        return "installation running";
    }
    return "unknown";
}

std::expected<void, UpdaterError> exchange_directory_entries(int dir_fd, const char* first, const char* second)
{
    // RENAME_EXCHANGE swaps both names in one step, so neither name is ever missing. EINVAL gets a
    // message naming the lack of an atomic exchange; any other errno goes through install_error.
    if (::renameat2(dir_fd, first, dir_fd, second, RENAME_EXCHANGE) != 0) {
        int error = errno;
        if (error == EINVAL)
            return std::unexpected(UpdaterError { UpdaterErrorKind::Installation,
                fmt::format("cannot exchange {} and {}: the file system offers no atomic exchange", first, second) });
        return std::unexpected(install_error(fmt::format("cannot exchange {} and {}", first, second), error));
    }
    return {};
}

std::expected<RecoveryOutcome, UpdaterError> recover_interrupted_installation(const std::filesystem::path& bundle_dir)
{
    auto site = open_bundle_site(bundle_dir);
    if (!site)
        return std::unexpected(site.error());
    // The common start: nothing to do, and no need to write beside a bundle the user may not own.
    if (!has_leftovers(*site))
        return RecoveryOutcome::NothingToDo;
    // The lock is released when lock goes out of scope at return.
    auto lock = BundleLock::try_take(*site);
    if (!lock)
        return std::unexpected(lock.error());
    if (!*lock)
        return RecoveryOutcome::InstallationRunning;
    auto outcome = recover_locked(*site);
    // A warning is logged only when something was actually rolled back or finished.
    if (outcome && *outcome != RecoveryOutcome::NothingToDo)
        LOG.warn("interrupted update installation in {}: {}", site->bundle.string(), recovery_outcome_name(*outcome));
    return outcome;
}

// Steps in order: check layout paths, take the lock, clear earlier leftovers, stage, write the
// journal, exchange, remove the old tree and the journal. Every failure before the exchange leaves
// the bundle as it was and discards the side entries; after the exchange the release counts as
// installed.
std::expected<void, UpdaterError> install_release_bundle(
    const std::filesystem::path& bundle_dir, const ReleaseLayout& layout, const InstallationSteps& steps)
{
    // An empty or absolute path is rejected before anything on disk is touched.
    auto inside = [](const std::filesystem::path& path) { return !path.empty() && path.is_relative(); };
    if (!inside(layout.main_executable) || !std::ranges::all_of(layout.executables, inside)
        || !std::ranges::all_of(layout.shared_objects, inside))
        return std::unexpected(UpdaterError {
            UpdaterErrorKind::Installation, "the files a release must hold are given by relative paths" });
    auto site = open_bundle_site(bundle_dir);
    if (!site)
        return std::unexpected(site.error());
    auto lock = BundleLock::try_take(*site);
    if (!lock)
        return std::unexpected(lock.error());
    if (!*lock)
        return std::unexpected(UpdaterError { UpdaterErrorKind::InstallationBusy, site->bundle.string() });
    // Recovery under the same lock frees the staging and download names before stage_release
    // creates them exclusively.
    if (auto recovered = recover_locked(*site); !recovered)
        return std::unexpected(recovered.error());
    else if (*recovered != RecoveryOutcome::NothingToDo)
        LOG.warn("interrupted update installation in {}: {}", site->bundle.string(), recovery_outcome_name(*recovered));

    FileIdentity staged;
    if (auto result = stage_release(*site, layout, steps, staged); !result) {
        discard_unfinished(*site);
        return result;
    }
    if (auto journal = write_journal(*site, staged); !journal) {
        discard_unfinished(*site);
        return journal;
    }
    notify(steps, InstallStep::SwapPending);

    // Afterwards the bundle name holds the new tree and the staging name the old one; since the
    // journal already records the new tree, a crash from here on is finished, not rolled back, by
    // the next recovery.
    if (auto exchanged = exchange_directory_entries(site->parent.get(), site->staging.c_str(), site->name.c_str());
        !exchanged) {
        // A failed exchange leaves both names as they were, so discarding the staging path removes
        // only the new tree.
        discard_unfinished(*site);
        return exchanged;
    }
    sync_directory(site->parent.get());
    notify(steps, InstallStep::Swapped);

    // From here the release is installed; a failed clean-up leaves the journal so the next start finishes it.
    auto removed = remove_tree(site->parent.get(), site->staging, [&] { notify(steps, InstallStep::RemovingOldTree); });
    if (!removed) {
        LOG.warn("the previous version stays beside the bundle until the next start: {}",
            updater_error_text(removed.error()));
        // Success is still returned; the journal stays, so the next recovery sees the new tree at
        // the bundle path and completes the removal.
        return {};
    }
    // Removed only once the old tree is fully gone; if this fails, the next recovery removes the
    // journal and reports Finished.
    if (::unlinkat(site->parent.get(), site->journal.c_str(), 0) != 0)
        LOG.warn("cannot remove {}: {}", site->journal, std::strerror(errno));
    sync_directory(site->parent.get());
    return {};
}

}

// Model: see release_layout.hpp. A shared object is judged by its ELF header and by its program and section header
// tables lying inside the file, which a truncated copy fails.
#include "platform/updater/release_layout.hpp"

#include "platform/fd/unique_fd.hpp"

#include <fmt/format.h>

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform::updater {

namespace {

#if defined(__x86_64__)
// The machine, class and byte order this process was built for; a shared object must match all
// three to be loadable here.
constexpr int OWN_MACHINE = EM_X86_64;
#elif defined(__aarch64__)
constexpr int OWN_MACHINE = EM_AARCH64;
#else
#error "no ELF machine for this architecture"
#endif
constexpr unsigned char OWN_CLASS = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char OWN_DATA = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// Reads exactly `length` bytes at `offset` with pread, which leaves the descriptor's own offset
// alone. EINTR is retried and a short read continues where it stopped. End of file before `length`
// (pread returning 0), or any other error, gives false.
bool read_exactly(int fd, void* buffer, std::size_t length, std::uint64_t offset)
{
    auto* bytes = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        ssize_t got = ::pread(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// True when `count` entries of `entry_size` bytes from `offset` end within `file_size`. The
// division tests the product without computing it, so a huge count cannot wrap into a small size.
// For example, offset 64 with 13 entries of 56 bytes in a 1000-byte file: 56 ≤ 936 / 13 = 72, then
// 728 ≤ 936.
bool table_fits(std::uint64_t offset, std::uint64_t count, std::uint64_t entry_size, std::uint64_t file_size)
{
    if (offset > file_size || (count != 0 && entry_size > (file_size - offset) / count))
        return false;
    return count * entry_size <= file_size - offset;
}

// Why `fd` is not a shared object this process could load; empty when it is one.
std::string shared_object_fault(int fd, std::uint64_t size)
{
    ElfW(Ehdr) header {};
    if (size < sizeof header || !read_exactly(fd, &header, sizeof header, 0))
        return "is too short for an ELF header";
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return "is not an ELF file";
    if (header.e_ident[EI_CLASS] != OWN_CLASS || header.e_ident[EI_DATA] != OWN_DATA
        || header.e_ident[EI_VERSION] != EV_CURRENT || header.e_machine != OWN_MACHINE)
        return fmt::format("is an ELF file for another machine (class {}, data {}, machine {})",
            header.e_ident[EI_CLASS], header.e_ident[EI_DATA], header.e_machine);
    if (header.e_type != ET_DYN)
        return fmt::format("is not a shared object (ELF type {})", header.e_type);
    // The loop below steps through the table by sizeof(Phdr), so any other entry size is refused
    // rather than misread. A file with no program headers is refused as well.
    if (header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0
        || !table_fits(header.e_phoff, header.e_phnum, header.e_phentsize, size))
        return "is cut short: its program headers lie outside the file";
    // An empty section header table passes, since loading does not need one; a present one must
    // still lie inside the file.
    if (header.e_shnum != 0 && !table_fits(header.e_shoff, header.e_shnum, header.e_shentsize, size))
        return "is cut short: its section headers lie outside the file";
    bool dynamic = false;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) segment {};
        if (!read_exactly(fd, &segment, sizeof segment, header.e_phoff + std::uint64_t { i } * sizeof segment))
            return "cannot be read";
        if (segment.p_type == PT_DYNAMIC)
            dynamic = true;
        // Only loadable and dynamic segments are checked against the file. Comparing p_offset with
        // size first keeps size - p_offset from wrapping.
        if ((segment.p_type == PT_LOAD || segment.p_type == PT_DYNAMIC)
            && (segment.p_offset > size || segment.p_filesz > size - segment.p_offset))
            return "is cut short: a segment lies outside the file";
    }
    if (!dynamic)
        return "is not a shared object (no dynamic segment)";
    return {};
}

enum class Expected { Executable, SharedObject };

// Opens `path` beneath `release_fd` and judges the opened descriptor, so every check sees the same
// file. The empty string means no fault.
std::string fault_of(int release_fd, const std::filesystem::path& path, Expected expected)
{
    // O_NONBLOCK: never wait on whatever the name turns out to be.
    platform::fd::UniqueFd fd(
        ::openat(release_fd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // O_NOFOLLOW makes a symbolic link in the last component fail with ELOOP, reported here as a
    // link.
    if (!fd.valid())
        return errno == ENOENT ? "is missing"
            : errno == ELOOP   ? "is a symbolic link, not a file"
                               : fmt::format("cannot be opened: {}", std::strerror(errno));
    struct stat st { };
    if (::fstat(fd.get(), &st) != 0)
        return fmt::format("cannot be read: {}", std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return "is not a regular file";
    // An executable is judged only as a regular file with its owner's execute bit; its content is
    // not read.
    if (expected == Expected::Executable)
        return (st.st_mode & S_IXUSR) == 0 ? "is not executable" : "";
    return shared_object_fault(fd.get(), static_cast<std::uint64_t>(st.st_size));
}

}

std::expected<void, UpdaterError> check_release_layout(int release_fd, const ReleaseLayout& layout)
{
    // Every fault is gathered rather than stopping at the first, e.g. "bin/app is missing;
    // lib/a.so is not an ELF file".
    std::string faults;
    auto judge = [&](const std::filesystem::path& path, Expected expected) {
        auto fault = fault_of(release_fd, path, expected);
        if (fault.empty())
            return;
        if (!faults.empty())
            faults += "; ";
        faults += fmt::format("{} {}", path.string(), fault);
    };
    judge(layout.main_executable, Expected::Executable);
    for (const auto& path : layout.executables)
        judge(path, Expected::Executable);
    for (const auto& path : layout.shared_objects)
        judge(path, Expected::SharedObject);
    if (!faults.empty())
        return std::unexpected(UpdaterError { UpdaterErrorKind::IncompleteRelease, faults });
    return {};
}

}

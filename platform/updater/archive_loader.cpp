// Model: see archive_module.hpp. The dynamic loader keeps a loaded module; the process's module is made once, on the
// first unpack.
#include "platform/updater/archive.hpp"
#include "platform/updater/archive_module.hpp"

#include "platform/executable/executable.hpp"

#include <fmt/format.h>

#include <dlfcn.h>
#include <utility>

#ifndef BPH_ARCHIVE_MODULE_FILE
#error "BPH_ARCHIVE_MODULE_FILE names the archive module's file"
#endif

namespace platform::updater {

std::filesystem::path default_archive_module_path()
{
    return platform::executable::lib_file_beside_running_executable(BPH_ARCHIVE_MODULE_FILE)
        .value_or(std::filesystem::path());
}

std::filesystem::path archive_module_path_in_bundle(const std::filesystem::path& main_executable)
{
    return platform::executable::lib_file_beside(main_executable, BPH_ARCHIVE_MODULE_FILE);
}

ArchiveModule::ArchiveModule(std::filesystem::path path)
    : m_path(path.empty() ? default_archive_module_path() : std::move(path))
{
}

std::expected<ArchiveModuleEntry, UpdaterError> ArchiveModule::entry()
{
    std::lock_guard lock(m_mutex);
    if (m_entry)
        return m_entry;
    auto fail = [&](std::string_view why) {
        return std::unexpected(UpdaterError { UpdaterErrorKind::Installation,
            fmt::format("cannot load the archive module {}: {}", m_path.string(), why) });
    };
    if (m_path.empty())
        return fail("the running executable's path is unknown");
    // RTLD_NODELETE: ICU and libxml2 keep global state that must not be unloaded.
    void* handle = ::dlopen(m_path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        const char* why = ::dlerror();
        return fail(why ? why : "unknown dynamic loader error");
    }
    auto* symbol = ::dlsym(handle, ARCHIVE_MODULE_ENTRY);
    if (!symbol)
        return fail(fmt::format("it has no {} (a module of another build?)", ARCHIVE_MODULE_ENTRY));
    m_entry = reinterpret_cast<ArchiveModuleEntry>(symbol);
    return m_entry;
}

std::expected<void, UpdaterError> unpack_release_archive(int archive_fd, int staging_fd, const UnpackLimits& limits)
{
    // The dynamic loader's state is the process's; so is the one module of this build.
    static ArchiveModule process_module { std::filesystem::path() };
    auto entry = process_module.entry();
    if (!entry)
        return std::unexpected(entry.error());
    return (*entry)(archive_fd, staging_fd, limits);
}

}

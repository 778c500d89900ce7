// Test support: a CUPS scheduler of the test's own, never the machine's.
//
// Model: start() makes a fresh temporary directory holding the scheduler's configuration, spool, state, cache, log
// and socket, writes its configuration and runs /usr/sbin/cupsd in the foreground as a child of the test process.
// Clients reach it through `server()` (the value for CUPS_SERVER): the private socket, or a loopback port picked
// for this run when a TCP listener is asked for. The destructor stops the scheduler with SIGTERM and removes the
// directory. Nothing is shared between instances, so tests may run in parallel. Used from one thread.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

#include <sys/types.h>

namespace print_test {

enum class TcpListener { No, Yes };

class PrivateCupsd {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<PrivateCupsd>, std::string> start(
        TcpListener tcp = TcpListener::No);
    ~PrivateCupsd();
    PrivateCupsd(const PrivateCupsd&) = delete;
    PrivateCupsd& operator=(const PrivateCupsd&) = delete;

    // The value for CUPS_SERVER: the socket path.
    [[nodiscard]] const std::string& server() const { return m_socket; }
    // "127.0.0.1:<port>" when started with a TCP listener.
    [[nodiscard]] const std::optional<std::string>& tcp_server() const { return m_tcp; }
    [[nodiscard]] const std::filesystem::path& directory() const { return m_directory; }
    // For client programs: CUPS_SERVER, and HOME and CUPS_SERVERROOT inside the directory with LPDEST and PRINTER
    // removed, so that no setting of the machine or the user reaches them.
    [[nodiscard]] std::vector<std::string> client_environment() const;

    // lpadmin -p NAME -E -v socket://127.0.0.1:9100 [-P ppd] [-D description].
    [[nodiscard]] std::expected<void, std::string> add_queue(const std::string& name,
        const std::optional<std::filesystem::path>& ppd, const std::optional<std::string>& description = {});
    [[nodiscard]] std::expected<void, std::string> set_default(const std::string& name);
    // Runs a CUPS client program against this scheduler.
    [[nodiscard]] std::expected<std::string, std::string> run_client(std::vector<std::string> argv) const;

    // SIGTERM, then wait (SIGKILL after 5 s). Idempotent; the directory stays until destruction.
    void stop();
    [[nodiscard]] bool running() const { return m_cupsd.has_value(); }

private:
    PrivateCupsd() = default;
    [[nodiscard]] std::expected<void, std::string> launch(TcpListener tcp);

    std::filesystem::path m_directory;
    std::string m_socket;
    std::optional<std::string> m_tcp;
    std::optional<test_support::ChildProcess> m_cupsd;
};

}

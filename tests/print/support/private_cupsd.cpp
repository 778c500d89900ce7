// Test support: the private scheduler. See private_cupsd.hpp.
#include "private_cupsd.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace print_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A loopback port free right now; the scheduler binds it a moment later.
std::optional<int> free_loopback_port()
{
    // Port 0 lets the kernel choose a free port, and getsockname reads back which one it chose.
    // The socket is closed before returning so that the scheduler can bind that port. Gives
    // nullopt when any of these calls fails.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    std::optional<int> port;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// A successful connect means the scheduler is listening on the socket; the probe connection is
// closed at once.
bool accepts_unix(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The zeroed address keeps the last byte of sun_path as the terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// The same probe, on the loopback port.
bool accepts_tcp(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

std::expected<void, std::string> write_file(const fs::path& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    // The close comes before the check, so a failure while flushing also counts as a write error.
    out.close();
    if (!out)
        return std::unexpected(fmt::format("cannot write {}", path.string()));
    return {};
}

// Empty when the file is missing; used only to fill error messages.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}

// The constructor is private, so start is the only way to get an instance. The directory comes
// from mkdtemp under TMPDIR, or under /tmp when TMPDIR is unset or empty; mkdtemp fills in the
// XXXXXX in the string itself. When launch fails, the unique_ptr is dropped and the destructor
// removes the directory.
std::expected<std::unique_ptr<PrivateCupsd>, std::string> PrivateCupsd::start(TcpListener tcp)
{
    std::unique_ptr<PrivateCupsd> cupsd(new PrivateCupsd());
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = fmt::format("{}/bph-cupsd.XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!::mkdtemp(pattern.data()))
        return std::unexpected(fmt::format("mkdtemp: {}", std::strerror(errno)));
    cupsd->m_directory = pattern;
    if (auto launched = cupsd->launch(tcp); !launched)
        return std::unexpected(launched.error());
    return cupsd;
}

std::expected<void, std::string> PrivateCupsd::launch(TcpListener tcp)
{
    const fs::path& d = m_directory;
    std::error_code error;
    // These match the paths written into cups-files.conf below; conf/ppd and conf/ssl sit under
    // the ServerRoot.
    for (const char* sub : { "conf", "conf/ppd", "conf/ssl", "spool", "spool/tmp", "state", "cache", "log" })
        fs::create_directories(d / sub, error);
    if (error)
        return std::unexpected(fmt::format("cannot create {}: {}", d.string(), error.message()));
    // The socket lives in the private directory, so instances never clash.
    m_socket = (d / "cupsd.sock").string();

    std::optional<int> port;
    if (tcp == TcpListener::Yes) {
        port = free_loopback_port();
        if (!port)
            return std::unexpected("no free loopback port");
        m_tcp = fmt::format("127.0.0.1:{}", *port);
    }

    std::string conf = fmt::format("Listen {}\n", m_socket);
    if (port)
        conf += fmt::format("Listen 127.0.0.1:{}\n", *port);
    // No browsing, sharing or web interface and no authentication, and every request is allowed,
    // so a test can add queues without credentials.
    conf += "LogLevel warn\n"
            "MaxLogSize 0\n"
            "Browsing No\n"
            "BrowseLocalProtocols none\n"
            "DefaultShared No\n"
            "WebInterface No\n"
            "DefaultAuthType None\n"
            "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
            "<Policy default>\n"
            "  JobPrivateAccess default\n  JobPrivateValues default\n"
            "  SubscriptionPrivateAccess default\n  SubscriptionPrivateValues default\n"
            "  <Limit All>\n    Order deny,allow\n  </Limit>\n"
            "</Policy>\n";
    // {0} repeats the directory in every path.
    std::string files = fmt::format("ServerRoot {0}/conf\nRequestRoot {0}/spool\nTempDir {0}/spool/tmp\n"
                                    "StateDir {0}/state\nCacheDir {0}/cache\nAccessLog {0}/log/access_log\n"
                                    "ErrorLog {0}/log/error_log\nPageLog {0}/log/page_log\n",
        d.string());
    // A scheduler run by an ordinary user must run its helpers as that user.
    if (::geteuid() != 0) {
        const passwd* user = ::getpwuid(::geteuid());
        const group* grp = ::getgrgid(::getegid());
        // These lines are written only when both names resolve, and are left out otherwise.
        if (user && grp)
            files += fmt::format("User {}\nGroup {}\nSystemGroup {}\n", user->pw_name, grp->gr_name, grp->gr_name);
    }
    if (auto w = write_file(d / "conf/cupsd.conf", conf); !w)
        return w;
    if (auto w = write_file(d / "conf/cups-files.conf", files); !w)
        return w;
    // The clients' own settings stay inside this directory too.
    if (auto w = write_file(d / "conf/client.conf", fmt::format("ServerName {}\n", m_socket)); !w)
        return w;

    const std::string conf_path = (d / "conf/cupsd.conf").string();
    const std::string files_path = (d / "conf/cups-files.conf").string();
    const std::string log_path = (d / "log/cupsd.out").string();
    // -f keeps cupsd in the foreground as the child that stop() signals, and -c and -s name the
    // two files written above. Its stdout is appended to log/cupsd.out, and its stderr goes to the
    // same place.
    auto started
        = test_support::ChildProcess::start({ .argv = { "/usr/sbin/cupsd", "-f", "-c", conf_path, "-s", files_path },
            .out = test_support::Stream::append(log_path),
            .err = test_support::Stream::same_as_stdout() });
    if (!started)
        return std::unexpected(fmt::format("cannot start cupsd: {}", started.error()));
    m_cupsd.emplace(std::move(*started));

    // Polls every 5 ms for up to 10 s. A child that has exited fails the start at once, with both
    // logs. The scheduler counts as ready when the socket, and the TCP port if one was asked for,
    // accept connections.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (m_cupsd->wait_for_exit(0ms)) {
            m_cupsd.reset();
            return std::unexpected(
                fmt::format("cupsd ended at start: {}{}", read_file(log_path), read_file(d / "log/error_log")));
        }
        if (accepts_unix(m_socket) && (!port || accepts_tcp(*port)))
            return {};
        std::this_thread::sleep_for(5ms);
    }
    // On timeout the child is stopped, so no scheduler outlives a failed start.
    stop();
    return std::unexpected(fmt::format("cupsd not ready within 10 s: {}", read_file(d / "log/error_log")));
}

std::vector<std::string> PrivateCupsd::client_environment() const
{
    return { "CUPS_SERVER=" + m_socket, "CUPS_SERVERROOT=" + (m_directory / "conf").string(),
        "HOME=" + m_directory.string(), "LPDEST", "PRINTER" };
}

std::expected<std::string, std::string> PrivateCupsd::run_client(std::vector<std::string> argv) const
{
    // Runs with a 30 s limit. A nonzero exit becomes an error naming the program, its status and
    // its stderr; success returns stdout.
    auto result = test_support::run_process(argv, client_environment(), 30s);
    if (!result)
        return std::unexpected(result.error());
    if (result->exit_status != 0)
        return std::unexpected(fmt::format("{} failed ({}): {}", argv[0], result->exit_status, result->standard_error));
    return result->standard_output;
}

std::expected<void, std::string> PrivateCupsd::add_queue(
    const std::string& name, const std::optional<fs::path>& ppd, const std::optional<std::string>& description)
{
    // -E with -p enables the queue and lets it accept jobs. Without a PPD, no -P is passed.
    std::vector<std::string> argv = { "/usr/sbin/lpadmin", "-p", name, "-E", "-v", "socket://127.0.0.1:9100" };
    if (ppd) {
        argv.push_back("-P");
        argv.push_back(ppd->string());
    }
    if (description) {
        argv.push_back("-D");
        argv.push_back(*description);
    }
    auto ran = run_client(std::move(argv));
    if (!ran)
        return std::unexpected(ran.error());
    return {};
}

std::expected<void, std::string> PrivateCupsd::set_default(const std::string& name)
{
    // lpadmin -d makes the queue the scheduler's default destination.
    auto ran = run_client({ "/usr/sbin/lpadmin", "-d", name });
    if (!ran)
        return std::unexpected(ran.error());
    return {};
}

void PrivateCupsd::stop()
{
    // Nothing to do after an earlier stop or a failed launch.
    if (!m_cupsd)
        return;
    m_cupsd->send_signal(SIGTERM);
    if (!m_cupsd->wait_for_exit(5s))
        m_cupsd->kill_and_reap();
    m_cupsd.reset();
}

PrivateCupsd::~PrivateCupsd()
{
    // stop runs first, so the scheduler has exited before its directory is removed. Removal errors
    // are ignored, and an empty path, left when mkdtemp failed, is not removed.
    stop();
    std::error_code ignored;
    if (!m_directory.empty())
        fs::remove_all(m_directory, ignored);
}

}

// A child program for the sidecar tests. What it does is chosen through environment variables (it takes no
// arguments, like every sidecar), in this order:
//   CHILD_CHECK_STDIN=1     waits up to 2 s on standard input and writes "stdin: eof", "stdin: data" or "stdin: open"
//   CHILD_DUMP_ENV=1        writes its environment, one "NAME=VALUE" line each
//   CHILD_LIST_FDS=1        writes "fds:" and its open descriptors, e.g. "fds: 0 1 2"
//   CHILD_STDOUT_HEX=...    writes these bytes (hex) to standard output in one write
//   CHILD_STDERR_HEX=...    the same for standard error
//   CHILD_STDOUT_X=N        writes N bytes "x" to standard output, no terminator
//   CHILD_STDOUT_TAIL_HEX=  writes these bytes (hex) to standard output after those
//   CHILD_STDOUT_FILE=path  writes the bytes of that file to standard output
//   CHILD_AWAIT_FILE=path   then waits until that file exists (at most 30 s)
//   CHILD_FLOOD_LINES=N     writes N lines of 1 KiB to standard output, then creates the file CHILD_FLOOD_DONE
//   CHILD_GRANDCHILD_MS=N   leaves a grandchild that holds standard output for N ms, writes "grandchild done", ends
//   CHILD_SLEEP_MS=N        sleeps
//   CHILD_RAISE=N           raises signal N
//   CHILD_EXIT=N            exit status (default 0)
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

extern char** environ;

namespace {

const char* env(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

void write_all(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            std::_Exit(90);
        done += static_cast<std::size_t>(n);
    }
}

std::string from_hex(const char* hex)
{
    std::string out;
    for (std::size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

}

int main()
{
    if (env("CHILD_CHECK_STDIN")) {
        pollfd p { STDIN_FILENO, POLLIN, 0 };
        std::string verdict = "open";
        if (::poll(&p, 1, 2000) > 0) {
            char byte;
            verdict = ::read(STDIN_FILENO, &byte, 1) == 0 ? "eof" : "data";
        }
        write_all(STDOUT_FILENO, "stdin: " + verdict + "\n");
    }
    if (env("CHILD_DUMP_ENV")) {
        std::string all;
        for (char** entry = environ; *entry; ++entry)
            all += std::string(*entry) + "\n";
        write_all(STDOUT_FILENO, all);
    }
    if (env("CHILD_LIST_FDS")) {
        std::string line = "fds:";
        DIR* dir = ::opendir("/proc/self/fd");
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(dir))
                continue;
            line += std::string(" ") + entry->d_name;
        }
        ::closedir(dir);
        write_all(STDOUT_FILENO, line + "\n");
    }
    if (const char* hex = env("CHILD_STDOUT_HEX"))
        write_all(STDOUT_FILENO, from_hex(hex));
    if (const char* hex = env("CHILD_STDERR_HEX"))
        write_all(STDERR_FILENO, from_hex(hex));
    if (const char* count = env("CHILD_STDOUT_X"))
        write_all(STDOUT_FILENO, std::string(std::stoul(count), 'x'));
    if (const char* hex = env("CHILD_STDOUT_TAIL_HEX"))
        write_all(STDOUT_FILENO, from_hex(hex));
    if (const char* path = env("CHILD_STDOUT_FILE")) {
        std::string bytes;
        if (FILE* file = std::fopen(path, "rb")) {
            char buffer[65536];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
                bytes.append(buffer, n);
            std::fclose(file);
        }
        write_all(STDOUT_FILENO, bytes);
    }
    if (const char* path = env("CHILD_AWAIT_FILE")) {
        for (int i = 0; i < 3000 && ::access(path, F_OK) != 0; ++i)
            ::usleep(10'000);
    }
    if (const char* count = env("CHILD_FLOOD_LINES")) {
        std::string line(1023, 'f');
        line += '\n';
        for (unsigned long i = 0, n = std::stoul(count); i < n; ++i)
            write_all(STDOUT_FILENO, line);
        if (const char* done = env("CHILD_FLOOD_DONE"))
            ::close(::open(done, O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
    if (const char* ms = env("CHILD_GRANDCHILD_MS")) {
        if (::fork() == 0) {
            ::usleep(static_cast<useconds_t>(std::atoi(ms)) * 1000);
            write_all(STDOUT_FILENO, "grandchild done\n");
            std::_Exit(0);
        }
    }
    if (const char* ms = env("CHILD_SLEEP_MS"))
        ::usleep(static_cast<useconds_t>(std::atoi(ms)) * 1000);
    if (const char* signal = env("CHILD_RAISE"))
        std::raise(std::atoi(signal));
    const char* code = env("CHILD_EXIT");
    return code ? std::atoi(code) : 0;
}

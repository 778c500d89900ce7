// A web-view host of another build, for the backend's tests: it greets with the next protocol version, then waits for
// the application to hang up.
#include "platform/shell/gtk/host_protocol.hpp"

#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    namespace protocol = platform::shell::gtk::host_protocol;
    int fd = -1;
    for (int i = 1; i < argc; ++i)
        if (std::string option = argv[i]; option.starts_with("--channel-fd="))
            fd = std::stoi(option.substr(13));
    if (fd < 0)
        return 2;
    auto hello = protocol::make_frame(protocol::Kind::Hello, { { "protocol", protocol::VERSION + 1 } });
    auto bytes = protocol::encode(hello);
    if (!bytes || ::write(fd, bytes->data(), bytes->size()) != ssize_t(bytes->size()))
        return 1;
    char sink[256];
    while (::read(fd, sink, sizeof sink) > 0) { }
    return 0;
}

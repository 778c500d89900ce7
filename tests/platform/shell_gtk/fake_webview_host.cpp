// A web-view host of another build, for the backend's tests: it greets with the next protocol version, then waits for
// the application to hang up.
#include "platform/shell/gtk/host_protocol.hpp"

#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    namespace protocol = platform::shell::gtk::host_protocol;
    std::string option = argc == 2 ? argv[1] : "";
    if (!option.starts_with("--channel-fd="))
        return 2;
    int fd = std::stoi(option.substr(13));
    auto hello = protocol::make_frame("hello", { { "protocol", protocol::VERSION + 1 } });
    auto bytes = protocol::encode(hello);
    if (!bytes || ::write(fd, bytes->data(), bytes->size()) != ssize_t(bytes->size()))
        return 1;
    char sink[256];
    while (::read(fd, sink, sizeof sink) > 0) { }
    return 0;
}

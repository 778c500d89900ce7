// A web-view host of this build that breaks the protocol, for the backend's tests: it greets, answers the first
// "create" as made, then sends frames that lack a field their kind requires or carry one of another type, then a
// well-formed log record (`DONE_MESSAGE`) that tells the test everything before it has been read. It ends when the
// application hangs up.
#include "platform/shell/gtk/host_protocol.hpp"

#include <cstdint>
#include <string>
#include <unistd.h>

namespace {

namespace protocol = platform::shell::gtk::host_protocol;

bool send(int fd, const protocol::Frame& frame)
{
    auto bytes = protocol::encode(frame);
    return bytes && ::write(fd, bytes->data(), bytes->size()) == ssize_t(bytes->size());
}

}

int main(int argc, char** argv)
{
    int fd = -1;
    for (int i = 1; i < argc; ++i)
        if (std::string option = argv[i]; option.starts_with("--channel-fd="))
            fd = std::stoi(option.substr(13));
    if (fd < 0 || !send(fd, protocol::hello()))
        return 2;
    protocol::FrameReader reader;
    bool broke = false;
    std::uint8_t chunk[4096];
    for (;;) {
        auto got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0)
            return 0;
        reader.feed(std::span(chunk, std::size_t(got)));
        for (;;) {
            auto frame = reader.next();
            if (!frame)
                return 3;
            if (!*frame)
                break;
            if (broke || (*frame)->kind() != protocol::Kind::Create)
                continue;
            broke = true;
            auto window = (*frame)->header["window"];
            using protocol::Kind;
            bool sent = send(fd, protocol::make_frame(Kind::Created, { { "window", window } }))
                && send(fd, protocol::make_frame(Kind::Destroyed))
                && send(fd, protocol::make_frame(Kind::Destroyed, { { "window", "1" } }))
                && send(fd,
                    protocol::make_frame(Kind::Log, { { "target", "host" } }, protocol::to_bytes("NEVER DELIVERED")))
                && send(fd,
                    protocol::make_frame(Kind::Call, { { "call", 1 }, { "window", window } }, protocol::to_bytes("{}")))
                && send(fd,
                    protocol::make_frame(
                        Kind::Log, { { "level", 2 }, { "target", "host" } }, protocol::to_bytes("DONE_MESSAGE")));
            if (!sent)
                return 4;
        }
    }
}

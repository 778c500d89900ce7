// Splits a byte stream into lines as they arrive. Owned and used by one reader thread.
//
// A line ends at the first line feed among the bytes at hand; when they hold no line feed but a carriage return, it
// ends there. The terminator stays part of the line. Lines are delivered whole, however long: a line that never ends
// is held until `finish`. Scanning resumes where it stopped, so a long line arriving in many chunks costs linear time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::sidecar {

class LineSplitter {
public:
    void append(std::string_view bytes);
    // The next complete line among the bytes at hand, if any.
    [[nodiscard]] std::optional<std::string> next_line();
    // At the end of the stream, once `next_line` gives nothing: the bytes left over as a last line without
    // terminator, if any.
    [[nodiscard]] std::optional<std::string> finish();

    [[nodiscard]] std::size_t pending_bytes() const { return m_buffer.size() - m_start; }

private:
    std::string take_through(std::size_t end);

    std::string m_buffer;
    std::size_t m_start = 0;
    // No line feed (carriage return) lies in [m_start, m_*_checked).
    std::size_t m_lf_checked = 0;
    std::size_t m_cr_checked = 0;
};

}

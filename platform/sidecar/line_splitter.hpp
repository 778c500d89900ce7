// Splits a byte stream into lines as they arrive. Owned and used by one reader thread.
//
// A line ends at the first line feed among the bytes at hand; when they hold no line feed but a carriage return, it
// ends there. The terminator stays part of the line. A line longer than the cap (terminator included) is cut: its
// first `max_line_bytes` bytes come out as one line marked `cut`, and the rest up to and including its terminator is
// dropped as it arrives. So the splitter holds at most the cap plus one appended chunk, however long a line runs.
// Scanning resumes where it stopped, so a line arriving in many chunks costs linear time.
#pragma once

#include "platform/sidecar/sidecar.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::sidecar {

struct SplitLine {
    std::string bytes;
    // The line was longer than the cap: `bytes` is its beginning, without terminator.
    bool cut = false;
};

class LineSplitter {
public:
    explicit LineSplitter(std::size_t max_line_bytes = MAX_LINE_BYTES);

    void append(std::string_view bytes);
    // The next complete (or cut) line among the bytes at hand, if any.
    [[nodiscard]] std::optional<SplitLine> next_line();
    // At the end of the stream, once `next_line` gives nothing: the bytes left over as a last line without
    // terminator, if any.
    [[nodiscard]] std::optional<SplitLine> finish();

    [[nodiscard]] std::size_t pending_bytes() const { return m_buffer.size() - m_start; }

private:
    [[nodiscard]] std::optional<std::size_t> find_terminator();
    void drop_through(std::size_t end);
    SplitLine cut_and_drop_through(std::size_t end);

    std::size_t m_max_line_bytes;
    std::string m_buffer;
    std::size_t m_start = 0;
    // No line feed (carriage return) lies in [m_start, m_*_checked).
    std::size_t m_lf_checked = 0;
    std::size_t m_cr_checked = 0;
    // The bytes at hand continue a line that was cut; they are dropped through its terminator.
    bool m_dropping = false;
};

}

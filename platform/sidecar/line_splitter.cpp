/*
 * Keeps unread bytes in one buffer with a start offset rather than erasing each returned line.
 * `append` compacts the consumed prefix before adding bytes, and `find_terminator` resumes from
 * the checked marks, so repeated calls do not rescan bytes.
 */
#include "platform/sidecar/line_splitter.hpp"

#include <algorithm>

namespace platform::sidecar {

// A cap of 0 becomes 1, so a cut line always holds at least one byte.
LineSplitter::LineSplitter(std::size_t max_line_bytes) : m_max_line_bytes(std::max<std::size_t>(max_line_bytes, 1)) { }

void LineSplitter::append(std::string_view bytes)
{
    if (m_start > 0) {
        m_buffer.erase(0, m_start);
        // The marks shift with the erased prefix; min keeps a mark that lies before `m_start` from
        // wrapping below zero.
        m_lf_checked -= std::min(m_lf_checked, m_start);
        m_cr_checked -= std::min(m_cr_checked, m_start);
        m_start = 0;
    }
    m_buffer.append(bytes);
}

std::optional<std::size_t> LineSplitter::find_terminator()
{
    // A line feed anywhere in the pending bytes wins over an earlier carriage return, which is
    // searched only when no line feed is found.
    std::size_t lf = m_buffer.find('\n', std::max(m_start, m_lf_checked));
    if (lf != std::string::npos)
        return lf;
    m_lf_checked = m_buffer.size();

    std::size_t cr = m_buffer.find('\r', std::max(m_start, m_cr_checked));
    if (cr != std::string::npos)
        return cr;
    m_cr_checked = m_buffer.size();
    return std::nullopt;
}

void LineSplitter::drop_through(std::size_t end)
{
    m_start = end + 1;
    // Once everything is consumed the buffer resets in place, so the next `append` has nothing to
    // erase.
    if (m_start == m_buffer.size()) {
        m_buffer.clear();
        m_start = m_lf_checked = m_cr_checked = 0;
    }
}

SplitLine LineSplitter::cut_and_drop_through(std::size_t end)
{
    SplitLine line { m_buffer.substr(m_start, m_max_line_bytes), true };
    drop_through(end);
    return line;
}

std::optional<SplitLine> LineSplitter::next_line()
{
    if (m_dropping) {
        auto end = find_terminator();
        if (!end) {
            // With no terminator yet, all pending bytes of the cut line are discarded, bounding
            // memory to one chunk.
            if (pending_bytes() > 0)
                drop_through(m_buffer.size() - 1);
            return std::nullopt;
        }
        drop_through(*end);
        m_dropping = false;
    }

    if (auto end = find_terminator()) {
        // Example with cap 4 and pending bytes "abcdef\n": the end is at 6, and 7 bytes exceed 4,
        // so "abcd" comes out cut and everything through the line feed is dropped.
        if (*end + 1 - m_start > m_max_line_bytes)
            return cut_and_drop_through(*end);
        SplitLine line { m_buffer.substr(m_start, *end + 1 - m_start), false };
        drop_through(*end);
        return line;
    }
    // Longer than the cap with no end in sight. Exactly the cap is kept: the stream may end there.
    if (pending_bytes() > m_max_line_bytes) {
        m_dropping = true;
        return cut_and_drop_through(m_buffer.size() - 1);
    }
    return std::nullopt;
}

std::optional<SplitLine> LineSplitter::finish()
{
    // The tail of a cut line at the end of the stream yields nothing.
    if (m_dropping || pending_bytes() == 0) {
        m_buffer.clear();
        m_start = m_lf_checked = m_cr_checked = 0;
        m_dropping = false;
        return std::nullopt;
    }
    if (pending_bytes() > m_max_line_bytes)
        return cut_and_drop_through(m_buffer.size() - 1);
    SplitLine line { m_buffer.substr(m_start), false };
    drop_through(m_buffer.size() - 1);
    return line;
}

}

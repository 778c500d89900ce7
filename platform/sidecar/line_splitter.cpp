#include "platform/sidecar/line_splitter.hpp"

#include <algorithm>

namespace platform::sidecar {

void LineSplitter::append(std::string_view bytes)
{
    if (m_start > 0) {
        m_buffer.erase(0, m_start);
        m_lf_checked -= std::min(m_lf_checked, m_start);
        m_cr_checked -= std::min(m_cr_checked, m_start);
        m_start = 0;
    }
    m_buffer.append(bytes);
}

std::optional<std::string> LineSplitter::next_line()
{
    std::size_t lf = m_buffer.find('\n', std::max(m_start, m_lf_checked));
    if (lf != std::string::npos)
        return take_through(lf);
    m_lf_checked = m_buffer.size();

    std::size_t cr = m_buffer.find('\r', std::max(m_start, m_cr_checked));
    if (cr != std::string::npos)
        return take_through(cr);
    m_cr_checked = m_buffer.size();
    return std::nullopt;
}

std::optional<std::string> LineSplitter::finish()
{
    if (m_start == m_buffer.size())
        return std::nullopt;
    return take_through(m_buffer.size() - 1);
}

std::string LineSplitter::take_through(std::size_t end)
{
    std::string line = m_buffer.substr(m_start, end + 1 - m_start);
    m_start = end + 1;
    if (m_start == m_buffer.size()) {
        m_buffer.clear();
        m_start = m_lf_checked = m_cr_checked = 0;
    }
    return line;
}

}

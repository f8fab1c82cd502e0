/*
 * Turns raw chunks of Tor's output into lines and reads progress or an error out of each line.
 * Bytes enter the splitter through feed(), complete lines leave through next_line(), and finish()
 * gives up the unterminated tail when the stream ends. The splitter keeps one buffer with two
 * offsets, the read position never passing the start of the current line. The parsing half holds
 * no state: parse_line() takes one line and relies on the trimming, percentage and status helpers.
 */
#include "tor/bootstrap.hpp"

#include "base/utf8.hpp"

namespace qm::tor {

// ------------------------------------------------------------- LineSplitter

namespace {

// The length of `text` without a UTF-8 sequence that is cut short at its end.
std::size_t without_cut_sequence(std::string_view text) {
    // A UTF-8 sequence has at most four bytes, so its first byte is found within four steps or not
    // at all. Text ending in a lone 0xC3, which opens a two-byte sequence, loses that byte.
    for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
        auto byte = static_cast<unsigned char>(text[text.size() - back]);
        if ((byte & 0xC0) != 0x80) // the last sequence starts here
            return utf8_sequence_length(byte) > back ? text.size() - back : text.size();
    }
    return text.size();
}

} // namespace

LineSplitter::LineSplitter(std::size_t max_line_bytes) : m_max_line_bytes(max_line_bytes) {}

bool LineSplitter::append_to_line(std::string_view piece) {
    // Cannot wrap: the current line never exceeds the limit, and its line feed is added only as
    // the next line begins.
    std::size_t room = m_max_line_bytes - (m_buffer.size() - m_line_start);
    if (piece.size() <= room) {
        m_buffer.append(piece);
        return false;
    }
    m_buffer.append(piece.substr(0, room));
    std::string_view line = std::string_view(m_buffer).substr(m_line_start);
    // The cut can leave the line shorter than the limit, so m_dropping, not the size, must keep
    // later pieces out.
    m_buffer.resize(m_line_start + without_cut_sequence(line));
    return true;
}

void LineSplitter::feed(std::string_view bytes) {
    // Drop what has been handed out before growing the buffer.
    if (m_start > 0 && m_start >= m_buffer.size() / 2) {
        // Waiting until about half the buffer is read keeps the bytes moved in proportion to those
        // handed out.
        m_buffer.erase(0, m_start);
        m_line_start -= m_start;
        m_start = 0;
    }
    while (!bytes.empty()) {
        auto end = bytes.find('\n');
        std::string_view piece = bytes.substr(0, end);
        if (!m_dropping)
            m_dropping = append_to_line(piece);
        if (end == std::string_view::npos)
            return;
        // Stored even for a line that was cut, since next_line() finds the end of a line by it.
        m_buffer.push_back('\n');
        m_line_start = m_buffer.size();
        m_dropping = false;
        bytes.remove_prefix(end + 1);
    }
}

std::optional<std::string> LineSplitter::next_line() {
    if (m_start >= m_line_start) // no line feed has arrived since the last line
        return std::nullopt;
    // Always finds one, because m_start lies before m_line_start, which follows a line feed.
    auto end = m_buffer.find('\n', m_start);
    auto line_end = end;
    if (line_end > m_start && m_buffer[line_end - 1] == '\r')
        --line_end;
    std::string line = m_buffer.substr(m_start, line_end - m_start);
    m_start = end + 1;
    return line;
}

// Drain next_line() first: unread complete lines would come out joined with the tail. The reset
// leaves the splitter ready for another stream.
std::optional<std::string> LineSplitter::finish() {
    std::optional<std::string> rest;
    if (m_start < m_buffer.size())
        rest = m_buffer.substr(m_start);
    m_buffer.clear();
    m_start = 0;
    m_line_start = 0;
    m_dropping = false;
    return rest;
}

// ------------------------------------------------------------------- UTF-8

namespace {

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

} // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
    while (!text.empty()) {
        auto decoded = decode_utf8_at(text, 0);
        if (decoded.length == 0 || !is_unicode_whitespace(decoded.code_point))
            break;
        text.remove_prefix(decoded.length);
    }
    while (!text.empty()) {
        // The last code point starts at the last byte that is not a continuation byte.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        auto decoded = decode_utf8_at(text, start);
        // The code point must reach exactly to the end. For U+3000 (E3 80 80), start moves back
        // two bytes and the decoded length is 3.
        if (decoded.length != text.size() - start || !is_unicode_whitespace(decoded.code_point))
            break;
        text.remove_suffix(decoded.length);
    }
    return text;
}

// ---------------------------------------------------------- bootstrap lines

namespace {

// The first max_status_characters code points of valid UTF-8 text.
std::string status_text(std::string_view text) {
    std::size_t at = 0;
    for (std::size_t count = 0; count < max_status_characters && at < text.size(); ++count)
        at += utf8_sequence_length(static_cast<unsigned char>(text[at]));
    return std::string(text.substr(0, at));
}

} // namespace

std::uint8_t parse_percentage(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return 0;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checking after each digit keeps value below 2560, so a long digit string cannot
        // overflow; "256" gives 0, not 255.
        if (value > 255)
            return 0;
    }
    return static_cast<std::uint8_t>(value);
}

LineEffect parse_line(std::string_view line) {
    if (auto marker = line.find(bootstrap_marker); marker != std::string_view::npos) {
        std::string_view rest = line.substr(marker + bootstrap_marker.size());
        LineEffect effect;
        effect.kind = LineKind::bootstrap;
        // Without a '%', the whole remainder must be a number, otherwise progress is 0.
        effect.progress = parse_percentage(trim_unicode_whitespace(rest.substr(0, rest.find('%'))));
        constexpr std::string_view separator = "): ";
        if (auto open = rest.find(separator); open != std::string_view::npos) {
            std::string_view after = rest.substr(open + separator.size());
            // A second separator ends the description: "5% (x): a (b): c" gives "a (b".
            effect.status = status_text(after.substr(0, after.find(separator)));
        }
        return effect;
    }
    if (line.find(error_marker) != std::string_view::npos)
        return {LineKind::error, 0, status_text(line)};
    return {};
}

std::string end_of_output_text(std::chrono::steady_clock::duration ran_for, std::string_view status) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ran_for).count();
    return "Tor stopped after " + std::to_string(seconds) + "s. " + std::string(status);
}

} // namespace qm::tor

#pragma once
// Reading Tor's standard output: splitting it into lines and telling what a
// line says. Pure functions over bytes, no I/O and no shared state, so any
// thread may use them; a LineSplitter belongs to the one reader that feeds it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::tor {

inline constexpr std::string_view bootstrap_marker = "Bootstrapped ";
inline constexpr std::string_view error_marker = "[err]";
inline constexpr std::string_view stall_text =
    "Tor is taking too long to connect. Your network may block Tor.";
inline constexpr std::string_view stopped_text = "Tor stopped unexpectedly.";

// Splits a byte stream at line feeds. A line is the bytes up to a line feed,
// without the line feed and one carriage return directly before it. The last
// line may end without a line feed; finish() hands it over as it is.
//
// Each byte is looked at once when it arrives and once when its line is
// handed out, and at most max_line_bytes of one line are held: the rest of a
// longer line is dropped up to its line feed, and the kept part is cut after
// a whole UTF-8 character where it can be. Memory stays bounded whatever Tor
// writes, a stream that never holds a line feed included.
class LineSplitter {
public:
    static constexpr std::size_t default_max_line_bytes = 64 * 1024;

    explicit LineSplitter(std::size_t max_line_bytes = default_max_line_bytes);

    void feed(std::string_view bytes);
    // The next complete line, if one has arrived.
    std::optional<std::string> next_line();
    // The stream has ended: what is left after the last line feed, if anything.
    std::optional<std::string> finish();

private:
    // Appends to the current line what fits; true when something was dropped.
    bool append_to_line(std::string_view piece);

    std::size_t m_max_line_bytes;
    std::string m_buffer;         // complete lines not yet handed out, then the current line
    std::size_t m_start = 0;      // where the unread part of m_buffer begins
    std::size_t m_line_start = 0; // where the current line begins: after the last line feed
    bool m_dropping = false;      // the current line is over the limit: drop up to its line feed
};

// Removes Unicode white space (the White_Space property) from both ends of
// valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// An unsigned 8-bit decimal: optional "+", then one or more ASCII digits,
// at most 255. Anything else (empty, a sign alone, "-", other characters,
// more than 255) gives 0.
std::uint8_t parse_percentage(std::string_view text);

enum class LineKind { bootstrap, error, other };

// What one line of Tor's output says.
struct LineEffect {
    LineKind kind = LineKind::other;
    std::uint8_t progress = 0; // bootstrap lines
    std::string status;        // bootstrap: the description; error: the whole line (both cut)
};

// A bootstrap line contains "Bootstrapped " (its first occurrence counts);
// the rest after it is "<percentage>% (<tag>): <description>". Otherwise a
// line containing "[err]" is an error line. Every other line says nothing.
// The status is cut to its first max_status_characters code points.
LineEffect parse_line(std::string_view line);

// The most of a line that the record keeps as its status, in characters.
inline constexpr std::size_t max_status_characters = 1024;

// "Tor stopped after <N>s. <status>", N in whole seconds, fractions dropped.
std::string end_of_output_text(std::chrono::steady_clock::duration ran_for, std::string_view status);

} // namespace qm::tor

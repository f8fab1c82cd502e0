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

// Splits a byte stream at line feeds. A line is the bytes up to a line feed,
// without the line feed and one carriage return directly before it. The last
// line may end without a line feed; finish() hands it over as it is.
class LineSplitter {
public:
    void feed(std::string_view bytes);
    // The next complete line, if one has arrived.
    std::optional<std::string> next_line();
    // The stream has ended: what is left after the last line feed, if anything.
    std::optional<std::string> finish();

private:
    std::string m_buffer;
    std::size_t m_start = 0; // where the unread part of m_buffer begins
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
    std::string status;        // bootstrap: the description; error: the whole line
};

// A bootstrap line contains "Bootstrapped " (its first occurrence counts);
// the rest after it is "<percentage>% (<tag>): <description>". Otherwise a
// line containing "[err]" is an error line. Every other line says nothing.
LineEffect parse_line(std::string_view line);

// "Tor stopped after <N>s. <status>", N in whole seconds, fractions dropped.
std::string end_of_output_text(std::chrono::steady_clock::duration ran_for, std::string_view status);

} // namespace qm::tor

#pragma once
// Bridge lines as people paste them, checked strictly before Tor sees them.
// Tor itself takes a line with no cert=, or an address with no port, and then
// never connects; so every field is checked here, and a line that is not
// right is refused with a sentence that says what is wrong with it.
// Pure functions over text: any thread.

#include "base/result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::bridges {

// The transports we ship a program for; plain: a bridge without one.
enum class Transport { plain, obfs4, snowflake };

// "obfs4", "snowflake"; empty for plain.
std::string_view transport_name(Transport transport);
// The transport's program in the Tor program folder, without a suffix
// ("obfs4proxy", "snowflake-client"); empty for plain.
std::string_view transport_program(Transport transport);

// The most of one line and of a pasted text that we look at.
inline constexpr std::size_t max_line_bytes = 4096;
inline constexpr std::size_t max_bridges = 64;

struct BridgeLine {
    Transport transport = Transport::plain;
    // The line as Tor takes it after "Bridge ": its fields with one space
    // between them, the fingerprint in capitals.
    std::string text;
};

// One line, without its line break: an optional bullet, an optional
// "Bridge " prefix, then [transport] address:port fingerprint [key=value...].
Result<BridgeLine> parse_bridge_line(std::string_view line);

// One line of a pasted text that holds a bridge (blank lines are skipped).
struct PastedLine {
    std::size_t number = 0; // 1-based, counting every line of the text
    std::optional<BridgeLine> bridge;
    std::string error; // empty when bridge is set
};

// Every line of `text` that is not blank, in order. Lines end at a line
// feed; a carriage return before it is dropped.
std::vector<PastedLine> parse_pasted_bridges(std::string_view text);

} // namespace qm::bridges

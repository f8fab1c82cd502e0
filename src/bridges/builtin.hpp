#pragma once
// The built-in bridges: a text file in the resource folder, "bridges.txt",
// with one bridge line per line, '#' comments and a "# date: YYYY-MM-DD"
// line that says when its lines were published. The built-in obfs4 set is
// its obfs4 lines, the built-in Snowflake set its snowflake lines. Pure: the
// caller reads the file.

#include "bridges/bridge_line.hpp"
#include "bridges/choice.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm::bridges {

inline constexpr const char* builtin_file_name = "bridges.txt";
// A larger file is not ours; it reads as missing.
inline constexpr std::size_t builtin_max_bytes = 256 * 1024;

struct BuiltinBridges {
    std::string date; // as the file gives it; empty when it gives none
    std::vector<BridgeLine> obfs4;
    std::vector<BridgeLine> snowflake;
};

// Lines that do not parse, and plain bridges, are left out.
BuiltinBridges parse_builtin_bridges(std::string_view text);

} // namespace qm::bridges

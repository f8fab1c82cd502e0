/*
 * Sorts the lines of a bridge text into one list for each transport, in a single pass that cuts
 * each line off the front and hands what is neither blank nor a comment to parse_bridge_line.
 */
#include "bridges/builtin.hpp"

namespace qm::bridges {

BuiltinBridges parse_builtin_bridges(std::string_view text) {
    BuiltinBridges builtin;
    constexpr std::string_view date_prefix = "# date: ";
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        // Has to come before the '#' test below, which would skip the date as a comment; of
        // several date lines the last one counts.
        if (line.starts_with(date_prefix)) {
            builtin.date = std::string(line.substr(date_prefix.size()));
            continue;
        }
        if (line.empty() || line.starts_with('#'))
            continue;
        auto bridge = parse_bridge_line(line);
        if (!bridge)
            continue;
        if (bridge->transport == Transport::obfs4)
            builtin.obfs4.push_back(std::move(*bridge));
        else if (bridge->transport == Transport::snowflake)
            builtin.snowflake.push_back(std::move(*bridge));
    }
    return builtin;
}

} // namespace qm::bridges

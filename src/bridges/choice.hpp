#pragma once
// Which bridges the user chose: none, one of the built-in sets, or lines of
// their own. The settings file stores it, the page changes it, the Tor launch
// turns it into Tor's command line.

#include <string>
#include <string_view>
#include <vector>

namespace qm::bridges {

enum class BridgeSet { none, obfs4, snowflake, own };

// The set's name as the settings file and the page say it.
constexpr std::string_view set_name(BridgeSet set) {
    switch (set) {
    case BridgeSet::obfs4:
        return "obfs4";
    case BridgeSet::snowflake:
        return "snowflake";
    case BridgeSet::own:
        return "own";
    case BridgeSet::none:
        break;
    }
    return "none";
}

struct BridgeChoice {
    BridgeSet set = BridgeSet::none;
    std::vector<std::string> lines; // set == own: the lines as stored (each checked again at launch)

    bool operator==(const BridgeChoice&) const = default;
};

} // namespace qm::bridges

#pragma once
// Which bridges the user chose: none, one of the built-in sets, or lines of
// their own. The settings file stores it, the page changes it, the Tor launch
// turns it into Tor's command line.

#include <string>
#include <vector>

namespace qm::bridges {

enum class BridgeSet { none, obfs4, snowflake, own };

struct BridgeChoice {
    BridgeSet set = BridgeSet::none;
    std::vector<std::string> lines; // set == own: the lines as stored (each checked again at launch)

    bool operator==(const BridgeChoice&) const = default;
};

} // namespace qm::bridges

// The settings file's bytes, whatever they are, give a mode and a bridge
// choice without crashing, and agree with a full JSON parser wherever that
// parser accepts them (it refuses more: numbers out of range and lone
// surrogates, which we skip). What we write for the choice reads back as it.

#include "bridges/bridge_line.hpp"
#include "mode/settings.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    qm::Settings settings = qm::parse_settings(bytes);
    qm::Mode mode = settings.mode;
    if (qm::parse_tor_mode(bytes) != mode)
        __builtin_trap();
    qm::Settings back = qm::parse_settings(qm::settings_text(settings));
    if (back.mode != settings.mode || !(back.bridges == settings.bridges))
        __builtin_trap();
    // Normal web mode only ever comes from an exact boolean false.
    if (mode == qm::Mode::normal_web && bytes.find("false") == std::string_view::npos)
        __builtin_trap();

    // The full parser skips a byte-order mark and stops at a NUL; the file
    // format refuses both.
    if (bytes.starts_with("\xEF\xBB\xBF") || bytes.find('\0') != std::string_view::npos)
        return 0;
    auto value = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
        return 0;
    auto expected = qm::Mode::tor;
    if (value.is_object()) {
        auto tor = value.find("tor"); // the parser keeps a name's last occurrence
        if (tor != value.end() && tor->is_boolean() && !tor->get<bool>())
            expected = qm::Mode::normal_web;
    }
    if (mode != expected)
        __builtin_trap();

    using qm::bridges::BridgeSet;
    qm::bridges::BridgeChoice choice;
    if (value.is_object()) {
        auto member = value.find("bridges");
        if (member != value.end() && member->is_string()) {
            if (*member == "obfs4")
                choice.set = BridgeSet::obfs4;
            else if (*member == "snowflake")
                choice.set = BridgeSet::snowflake;
        } else if (member != value.end() && member->is_array() &&
                   member->size() <= qm::bridges::max_bridges) {
            choice.set = BridgeSet::own;
            for (const auto& line : *member) {
                if (!line.is_string() ||
                    line.get_ref<const std::string&>().size() > qm::bridges::max_line_bytes) {
                    choice = {};
                    break;
                }
                choice.lines.push_back(line.get<std::string>());
            }
        }
    }
    if (!(settings.bridges == choice))
        __builtin_trap();
    return 0;
}

// The settings file's bytes, whatever they are, give a mode without crashing,
// and agree with a full JSON parser wherever that parser accepts them (it
// refuses more: numbers out of range and lone surrogates, which we skip).

#include "mode/settings.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    qm::Mode mode = qm::parse_tor_mode(bytes);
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
    return 0;
}

// The settings file's bytes, whatever they are, give a mode without crashing.

#include "mode/settings.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    qm::Mode mode = qm::parse_tor_mode(bytes);
    // Normal web mode only ever comes from an exact boolean false.
    if (mode == qm::Mode::normal_web && bytes.find("false") == std::string_view::npos)
        __builtin_trap();
    return 0;
}

// Pasted bridge text, whatever it holds, gives lines without crashing; every
// line taken comes out in a form that reads back as itself, plain ASCII with
// one space between fields, and names its transport first.

#include "bridges/bridge_line.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t last_number = 0;
    for (const auto& line : qm::bridges::parse_pasted_bridges(text)) {
        if (line.number <= last_number || line.bridge.has_value() == !line.error.empty())
            __builtin_trap();
        last_number = line.number;
        if (!line.bridge)
            continue;
        const std::string& tor_form = line.bridge->text;
        for (char c : tor_form)
            if (static_cast<unsigned char>(c) <= 0x20 && c != ' ')
                __builtin_trap();
        if (tor_form.find("  ") != std::string::npos || tor_form.front() == ' ' || tor_form.back() == ' ')
            __builtin_trap();
        auto name = qm::bridges::transport_name(line.bridge->transport);
        if (!name.empty() && !std::string_view(tor_form).starts_with(std::string(name) + " "))
            __builtin_trap();
        auto again = qm::bridges::parse_bridge_line(tor_form);
        if (!again || again->text != tor_form || again->transport != line.bridge->transport)
            __builtin_trap();
    }
    return 0;
}

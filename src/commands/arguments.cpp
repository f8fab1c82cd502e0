#include "commands/arguments.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace qm {

Result<Mode> switch_mode_target(std::string_view args_json) {
    auto args = nlohmann::json::parse(args_json, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded() || !args.is_object())
        return fail("invalid args for command switch_mode: the arguments are not an object");
    auto tor = args.find("tor");
    if (tor == args.end())
        return fail("invalid args for command switch_mode: missing required key tor");
    if (!tor->is_boolean())
        return fail(std::string("invalid args for command switch_mode: tor must be a boolean, not ") +
                    tor->type_name());
    return tor->get<bool>() ? Mode::tor : Mode::normal_web;
}

} // namespace qm

#include "tor/diagnosis.hpp"

#include "tor/bootstrap.hpp"

#include <string>

namespace qm::tor {

namespace {

// The text between `from` and the next `to` after it.
std::optional<std::string_view> between(std::string_view line, std::string_view from, std::string_view to) {
    auto start = line.find(from);
    if (start == std::string_view::npos)
        return std::nullopt;
    start += from.size();
    auto end = line.find(to, start);
    if (end == std::string_view::npos)
        return std::nullopt;
    return line.substr(start, end - start);
}

// "obfs4 " for ".../obfs4proxy", "Snowflake " for ".../snowflake-client", else nothing.
std::string_view transport_label(std::string_view line) {
    if (line.find("snowflake-client") != std::string_view::npos)
        return "Snowflake ";
    if (line.find("obfs4proxy") != std::string_view::npos)
        return "obfs4 ";
    return "";
}

Hint clock_hint(std::string_view how) {
    std::string text = "Your computer's clock is off";
    if (!how.empty())
        text += " (" + std::string(how) + ")";
    text += ". Tor needs the right time, date and time zone: correct them, then try again.";
    return {Hint::Kind::clock, std::move(text)};
}

WarningEffect bootstrap_problem(std::string_view line) {
    WarningEffect effect;
    auto stuck = between(line, "Stuck at ", "%");
    std::uint8_t at = stuck ? parse_percentage(*stuck) : 0;
    // "(<warning>; <REASON>; count N; recommendation R; host H at A)"
    auto details = line.substr(line.rfind(" ("));
    std::string_view reason;
    if (auto first = details.find("; "); first != std::string_view::npos) {
        auto rest = details.substr(first + 2);
        reason = rest.substr(0, rest.find(';'));
    }
    if (reason == "CLOCK_SKEW") {
        effect.hint = clock_hint({});
    } else if (reason == "NOROUTE") {
        // No route: no network at all, or a network that answers for Tor's relays with "unreachable".
        effect.hint = Hint{Hint::Kind::no_network,
                           "Tor finds no route to the network: this computer may have no network connection, "
                           "or the network blocks Tor."};
        effect.blocked = at < blocked_below;
    } else if (at < blocked_below) {
        effect.blocked = true;
    }
    return effect;
}

} // namespace

WarningEffect read_warning(std::string_view line) {
    WarningEffect effect;
    if (line.find("Problem bootstrapping. Stuck at ") != std::string_view::npos)
        return bootstrap_problem(line);
    // "Received NETINFO cell with skewed time (OR:…): It seems that our clock
    // is ahead by 2 hours, 0 minutes, or that theirs is behind."
    if (auto how = between(line, "It seems that our clock is ", ", or that theirs")) {
        effect.hint = clock_hint(*how);
        return effect;
    }
    // "Our clock is 3 hours behind the time published in the consensus …"
    if (auto how = between(line, "Our clock is ", " the time published in the consensus")) {
        effect.hint = clock_hint(*how);
        return effect;
    }
    if (line.find("Managed proxy") != std::string_view::npos) {
        if (line.find("broker failure") != std::string_view::npos) {
            effect.hint =
                Hint{Hint::Kind::broker,
                     "Snowflake cannot reach its broker, which hands out the volunteers' proxies. The "
                     "network may block it: try the obfs4 bridges."};
            return effect;
        }
        std::string what;
        constexpr std::string_view terminated = "terminated with status code ";
        if (auto at = line.find(terminated); at != std::string_view::npos) {
            what =
                " (status " + std::string(trim_unicode_whitespace(line.substr(at + terminated.size()))) + ")";
        } else if (line.find("failed at launch") == std::string_view::npos &&
                   line.find("died in state") == std::string_view::npos &&
                   line.find("has exited") == std::string_view::npos) {
            return effect;
        }
        effect.hint = Hint{Hint::Kind::transport, "The " + std::string(transport_label(line)) +
                                                      "bridge program stopped" + what +
                                                      ". Reinstalling Quillmere may help."};
    }
    return effect;
}

bool explains_failure(const Hint& hint) {
    return hint.kind == Hint::Kind::clock;
}

} // namespace qm::tor

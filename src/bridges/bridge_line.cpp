/*
 * Turns bridge lines as people paste them into canonical text, or into a message that tells the
 * person which part is wrong. parse_pasted_bridges cuts the text into lines and hands the
 * non-blank ones to parse_bridge_line, which strips decoration, splits at blanks and reads the
 * fields in a fixed order: transport, address, fingerprint, key=value arguments. The fields stay
 * views into the caller's text until the canonical string is assembled, after the last check has
 * passed. The helpers keep no state, and a line that fails does not affect the others.
 */
#include "bridges/bridge_line.hpp"

#include <algorithm>
#include <array>

namespace qm::bridges {

// Empty for a plain bridge. parse_bridge_line writes this name at the head of the canonical text,
// so it must stay equal to the word that function compares the first field with.
std::string_view transport_name(Transport transport) {
    switch (transport) {
    case Transport::obfs4:
        return "obfs4";
    case Transport::snowflake:
        return "snowflake";
    case Transport::plain:
        break;
    }
    return {};
}

std::string_view transport_program(Transport transport) {
    switch (transport) {
    case Transport::obfs4:
        return "obfs4proxy";
    case Transport::snowflake:
        return "snowflake-client";
    case Transport::plain:
        break;
    }
    return {};
}

namespace {

constexpr std::string_view example_address = "192.0.2.1:443";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Changes ASCII letters only, whatever the locale, and leaves other bytes as they are.
char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// A decimal from `min` to `max`, digits only, no leading zero.
std::optional<unsigned> decimal(std::string_view text, unsigned min, unsigned max) {
    // Five digits are enough for 65535 and keep the sum at 99999 or less, so it cannot overflow.
    // "0" passes this line, "00" and "080" do not.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (!is_digit(c))
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < min || value > max)
        return std::nullopt;
    return value;
}

bool ipv4(std::string_view text) {
    for (int part = 0; part < 4; ++part) {
        auto dot = text.find('.');
        // The first three parts must be followed by a dot and the fourth must not, so "1.2.3"
        // fails at its third part and "1.2.3.4.5" at its fourth.
        if ((part < 3) != (dot != std::string_view::npos) || !decimal(text.substr(0, dot), 0, 255))
            return false;
        if (dot == std::string_view::npos)
            return true;
        text.remove_prefix(dot + 1);
    }
    return false;
}

// Eight groups of one to four hex digits, or fewer around one "::"; the last
// two groups may be written as an IPv4 address.
bool ipv6(std::string_view text) {
    if (text.empty())
        return false;
    int groups = 0;
    bool compressed = false;
    std::size_t at = 0;
    // A leading "::" is taken here because the loop expects a group at its start. "::" alone is a
    // complete address; a single leading colon is not.
    if (text.starts_with("::")) {
        compressed = true;
        at = 2;
        if (at == text.size())
            return true;
    } else if (text.front() == ':') {
        return false;
    }
    for (;;) {
        auto end = text.find(':', at);
        std::string_view group =
            text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (end == std::string_view::npos && group.find('.') != std::string_view::npos) {
            if (!ipv4(group))
                return false;
            groups += 2;
            break;
        }
        if (group.empty() || group.size() > 4 || !std::all_of(group.begin(), group.end(), is_hex))
            return false;
        ++groups;
        if (end == std::string_view::npos)
            break;
        at = end + 1;
        // A second colon straight after a group is the "::", allowed once. In "2001:db8::1" it is
        // found after "db8", and the loop goes on at "1". When the text ends there, as in
        // "2001:db8::", no further group is needed.
        if (at < text.size() && text[at] == ':') {
            if (compressed)
                return false;
            compressed = true;
            ++at;
            if (at == text.size())
                break;
        } else if (at == text.size()) {
            return false; // a single trailing colon
        }
    }
    // The "::" must stand for at least one group, so at most seven may be written beside it;
    // without it there must be exactly eight.
    return compressed ? groups < 8 : groups == 8;
}

Error line_error(std::string text) {
    return fail(std::move(text));
}

// Returns the token as it was typed once host and port have passed. An IPv6 host needs brackets,
// since its own colons would otherwise hide where the port starts.
Result<std::string> address(std::string_view token) {
    std::string_view host;
    std::string_view port;
    bool v6 = false;
    if (token.starts_with('[')) {
        auto close = token.find(']');
        if (close == std::string_view::npos)
            return line_error("The address " + std::string(token) + " has no closing \"]\".");
        host = token.substr(1, close - 1);
        v6 = true;
        std::string_view rest = token.substr(close + 1);
        if (rest.empty())
            return line_error("The address " + std::string(token) +
                              " has no port: write it as [2001:db8::1]:443.");
        if (rest.front() != ':')
            return line_error("The address " + std::string(token) + " is not an IP address with a port.");
        port = rest.substr(1);
    } else {
        auto colon = token.rfind(':');
        if (colon == std::string_view::npos)
            return line_error("The address " + std::string(token) + " has no port: write it as " +
                              std::string(example_address) + ".");
        host = token.substr(0, colon);
        port = token.substr(colon + 1);
        // With the last colon taken as the port separator, an unbracketed "2001:db8::1" splits
        // into "2001:db8:" and "1". The colon left in the host gives it away, and the person gets
        // the advice about brackets instead of a complaint about IPv4.
        if (host.find(':') != std::string_view::npos)
            return line_error("The IPv6 address " + std::string(token) +
                              " needs brackets around it: write it as [2001:db8::1]:443.");
    }
    if (v6 ? !ipv6(host) : !ipv4(host))
        return line_error("\"" + std::string(host) + "\" is not an IP" + (v6 ? "v6" : "v4") +
                          " address (a bridge is given by its IP address, not by a name).");
    if (!decimal(port, 1, 65535))
        return line_error("The port \"" + std::string(port) + "\" is not a number from 1 to 65535.");
    return std::string(token);
}

Result<std::string> fingerprint(std::string_view token) {
    if (token.size() != 40 || !std::all_of(token.begin(), token.end(), is_hex))
        return line_error("The fingerprint must be 40 hexadecimal digits; \"" + std::string(token) +
                          "\" is not.");
    // One letter case for the canonical text; check_arguments also relies on it when it compares a
    // fingerprint= argument with this value.
    std::string canonical(token);
    std::transform(canonical.begin(), canonical.end(), canonical.begin(), upper);
    return canonical;
}

bool is_base64(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '/';
    });
}

// Digits and dots are enough to pass, so an IPv4 address counts as a host name too, which
// is_broker_url needs for 127.0.0.1. Empty text and empty labels are refused.
bool is_host_name(std::string_view text) {
    if (text.empty() || text.size() > 253 || text.front() == '.' || text.back() == '.' ||
        text.find("..") != std::string_view::npos)
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
    });
}

// "https://host[:port][/path]", or "http://" to a loopback host (a local broker).
bool is_broker_url(std::string_view url) {
    bool secure = url.starts_with("https://");
    if (!secure && !url.starts_with("http://"))
        return false;
    std::string_view rest = url.substr(secure ? 8 : 7);
    std::string_view authority = rest.substr(0, rest.find('/'));
    std::string_view host = authority.substr(0, authority.rfind(':'));
    if (authority.find(':') != std::string_view::npos &&
        !decimal(authority.substr(authority.rfind(':') + 1), 1, 65535))
        return false;
    if (!is_host_name(host))
        return false;
    if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c > ' ' && c < 0x7F; }))
        return false;
    // The ipv4 test keeps a name such as "127.example.com" from passing as loopback over plain
    // http.
    return secure || host == "localhost" || (ipv4(host) && host.starts_with("127."));
}

struct Argument {
    std::string_view key;
    std::string_view value;
};

// The key=value fields after the fingerprint, checked for the transport.
Result<void> check_arguments(Transport transport, const std::vector<Argument>& args, std::string_view fp) {
    auto find = [&](std::string_view key) -> const Argument* {
        auto it = std::find_if(args.begin(), args.end(), [&](const Argument& a) { return a.key == key; });
        return it == args.end() ? nullptr : &*it;
    };
    // Duplicates are refused before any lookup, because find returns the first match and would
    // leave a second value unchecked.
    for (std::size_t i = 0; i < args.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (args[i].key == args[j].key)
                return line_error(std::string(args[i].key) + "= is given twice.");

    if (transport == Transport::plain) {
        if (!args.empty())
            return line_error("A bridge without a transport takes nothing after its fingerprint (found " +
                              std::string(args.front().key) + "=).");
        return success();
    }
    if (transport == Transport::obfs4) {
        for (const Argument& a : args)
            if (a.key != "cert" && a.key != "iat-mode")
                return line_error("An obfs4 bridge takes only cert= and iat-mode=, not " +
                                  std::string(a.key) + "=.");
        const Argument* cert = find("cert");
        if (!cert)
            return line_error("The obfs4 bridge has no cert=.");
        std::string_view c = cert->value;
        // The base64 padding is optional: 72 characters ending in "==" are cut to 70 for the
        // check. Only this local view is cut, so the canonical text keeps the padding if it was
        // given.
        if (c.size() == 72 && c.ends_with("=="))
            c.remove_suffix(2);
        if (c.size() != 70 || !is_base64(c))
            return line_error("cert= is not an obfs4 certificate (70 characters of base64).");
        const Argument* iat = find("iat-mode");
        if (!iat)
            return line_error("The obfs4 bridge has no iat-mode=.");
        if (iat->value != "0" && iat->value != "1" && iat->value != "2")
            return line_error("iat-mode= must be 0, 1 or 2.");
        return success();
    }
    // snowflake
    static constexpr std::array<std::string_view, 11> known = {
        "url",      "front",    "fronts",   "ice",         "utls-imitate", "utls-nosni",
        "ampcache", "sqsqueue", "sqscreds", "fingerprint", "max"};
    for (const Argument& a : args)
        if (std::find(known.begin(), known.end(), a.key) == known.end())
            return line_error("A snowflake bridge takes no " + std::string(a.key) + "=.");
    const Argument* url = find("url");
    if (!url)
        return line_error("The snowflake bridge has no url= (its broker).");
    if (!is_broker_url(url->value))
        return line_error("url= must be an https:// address of the broker.");
    const Argument* fronts = find("fronts");
    const Argument* front = find("front");
    if (!fronts && !front)
        return line_error("The snowflake bridge has no fronts= (the domains it hides behind).");
    // Either key will do, but when both are given both lists are checked.
    for (const Argument* f : {fronts, front}) {
        if (!f)
            continue;
        std::string_view list = f->value;
        for (;;) {
            auto comma = list.find(',');
            // A list "a.com,b.com" is checked as "a.com", then "b.com". A trailing or doubled
            // comma leaves an empty name, which is_host_name refuses.
            if (!is_host_name(list.substr(0, comma)))
                return line_error(std::string(f->key) + "= must be a comma-separated list of domain names.");
            if (comma == std::string_view::npos)
                break;
            list.remove_prefix(comma + 1);
        }
    }
    // The argument may repeat the bridge's fingerprint in either letter case, but may not name
    // another one. fp is already upper case, so only this side is converted.
    if (const Argument* named = find("fingerprint")) {
        std::string upper_named(named->value);
        std::transform(upper_named.begin(), upper_named.end(), upper_named.begin(), upper);
        if (upper_named != fp)
            return line_error("fingerprint= differs from the bridge's fingerprint.");
    }
    return success();
}

// A bullet that people paste before a line: "-", "*", "+", "•" (U+2022).
std::string_view without_bullet(std::string_view line) {
    for (std::string_view bullet : {"-", "*", "+", "\xE2\x80\xA2"}) {
        // The blank after the bullet is required, so a sign that belongs to a word stays. A bullet
        // alone gives an empty line, which parse_bridge_line then reports as empty.
        if (line.starts_with(bullet) && (line.size() == bullet.size() || is_blank(line[bullet.size()]))) {
            line.remove_prefix(bullet.size());
            return trim_blanks(line);
        }
    }
    return line;
}

bool starts_with_word(std::string_view line, std::string_view word) {
    // The size test comes first so that the index after the word is in range. A line holding just
    // the word is therefore no match. Letter case is ignored.
    if (line.size() <= word.size() || !is_blank(line[word.size()]))
        return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (upper(line[i]) != upper(word[i]))
            return false;
    return true;
}

} // namespace

Result<BridgeLine> parse_bridge_line(std::string_view line) {
    // Measured before trimming, so surrounding blanks count. The limit also bounds the pairwise
    // search for duplicate keys.
    if (line.size() > max_line_bytes)
        return line_error("The line is too long to be a bridge line.");
    // The bullet has to go before the ASCII check below, which would refuse the bytes of "•". The
    // order also fixes what is accepted: "- Bridge obfs4 ..." works, "Bridge - obfs4 ..." does
    // not.
    line = without_bullet(trim_blanks(line));
    if (starts_with_word(line, "Bridge"))
        line = trim_blanks(line.substr(6));
    for (char c : line)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
            return line_error("The line holds a control character.");
        else if (static_cast<unsigned char>(c) >= 0x7F)
            return line_error(
                "The line holds a character that no bridge line has (bridge lines are plain ASCII).");

    std::vector<std::string_view> fields;
    // The line has no blank at its front here, and trimming the rest keeps it so, hence no field
    // is empty however many blanks separate them.
    while (!line.empty()) {
        auto end = std::find_if(line.begin(), line.end(), is_blank) - line.begin();
        fields.push_back(line.substr(0, static_cast<std::size_t>(end)));
        line = trim_blanks(line.substr(static_cast<std::size_t>(end)));
    }
    if (fields.empty())
        return line_error("The line is empty.");

    BridgeLine bridge;
    std::size_t at = 0;
    const std::string_view first = fields[0];
    // A plain bridge has no transport word: its first field is the address, so `at` stays 0.
    // Transport words are matched in lower case only.
    if (!first.empty() && (is_digit(first.front()) || first.front() == '[')) {
        bridge.transport = Transport::plain;
    } else if (first == "obfs4") {
        bridge.transport = Transport::obfs4;
        at = 1;
    } else if (first == "snowflake") {
        bridge.transport = Transport::snowflake;
        at = 1;
    } else {
        return line_error(
            "\"" + std::string(first) +
            "\" is not a transport Quillmere has: it has obfs4 and snowflake, or a plain bridge.");
    }
    if (at >= fields.size())
        return line_error("The address is missing: write it as " + std::string(example_address) + ".");
    auto addr = address(fields[at++]);
    if (!addr)
        return addr.error();
    // An "=" here means that the arguments began early, so the fingerprint is reported as missing
    // and not as malformed.
    if (at >= fields.size() || fields[at].find('=') != std::string_view::npos)
        return line_error("The fingerprint (40 hexadecimal digits) is missing after the address.");
    auto fp = fingerprint(fields[at++]);
    if (!fp)
        return fp.error();

    std::vector<Argument> args;
    for (; at < fields.size(); ++at) {
        // Split at the first "=", so a value may hold more of them, such as the "==" that ends a
        // padded cert.
        auto eq = fields[at].find('=');
        if (eq == std::string_view::npos || eq == 0)
            return line_error("\"" + std::string(fields[at]) + "\" is not of the form key=value.");
        if (eq + 1 == fields[at].size())
            return line_error(std::string(fields[at]) + " has no value.");
        args.push_back({fields[at].substr(0, eq), fields[at].substr(eq + 1)});
    }
    if (auto checked = check_arguments(bridge.transport, args, *fp); !checked)
        return checked.error();

    // Canonical form: single spaces, upper-case fingerprint, arguments in the order given, with
    // bullet and "Bridge" gone.
    if (bridge.transport != Transport::plain)
        bridge.text = std::string(transport_name(bridge.transport)) + " ";
    bridge.text += *addr + " " + *fp;
    for (const Argument& a : args)
        bridge.text += " " + std::string(a.key) + "=" + std::string(a.value);
    return bridge;
}

std::vector<PastedLine> parse_pasted_bridges(std::string_view text) {
    std::vector<PastedLine> lines;
    std::size_t number = 0;
    while (!text.empty()) {
        // Blank lines are counted though they give no entry, so the number matches what the person
        // sees: in "a\n\nb" the entries are 1 and 3.
        ++number;
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Windows line ends: a "\r" left in place would make a blank line look filled and would be
        // refused as a control character.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (trim_blanks(line).empty())
            continue;
        PastedLine pasted;
        pasted.number = number;
        if (auto parsed = parse_bridge_line(line))
            pasted.bridge = std::move(*parsed);
        else
            pasted.error = parsed.message();
        lines.push_back(std::move(pasted));
    }
    return lines;
}

} // namespace qm::bridges

/*
 * Puts together the program's identity from compiled-in values: the service's addresses, the
 * version, the embedded page and the icon. make_context gives up before filling anything in when
 * parse_version refuses the version text. parse_version takes the build part and then the
 * pre-release off the end, which leaves the three numbers, and the small helpers before it hold
 * the rules for each piece.
 */
#include "config/context.hpp"

#include "config/build_settings.hpp"
#include "config/icon.hpp"

#include <cctype>
#include <charconv>
#include <vector>

namespace qm::embedded {
// Declared without a length, so sizeof cannot give one; the size has to come from the constant
// beside it.
extern const unsigned char index_html[];
extern const std::size_t index_html_size;
} // namespace qm::embedded

namespace qm::config {

std::string public_url() {
    return build::public_url;
}

std::string onion_url() {
    return std::string("http://") + build::onion_host + "/app";
}

std::string_view onion_host() {
    return build::onion_host;
}

namespace {

// Keeps empty parts, so callers can refuse a doubled or trailing dot: "1..2" gives "1", "" and
// "2", and an empty text gives one empty part. The parts are views into the text and must not
// outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

bool all_digits(std::string_view text) {
    if (text.empty())
        return false;
    // The cast matters: isdigit is undefined for negative values, which a plain char can hold for
    // bytes above 0x7F.
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// A numeric identifier: digits, no leading zero unless it is "0".
bool parse_number(std::string_view text, unsigned& out) {
    if (!all_digits(text) || (text.size() > 1 && text[0] == '0'))
        return false;
    // A number too large for unsigned is reported as an error, so it is refused and does not wrap
    // round.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones without leading zeros when strict.
bool valid_identifiers(std::string_view text, bool numeric_leading_zero_forbidden) {
    if (text.empty())
        return false;
    for (auto part : split(text, '.')) {
        if (part.empty())
            return false;
        for (char c : part)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
                return false;
        // Only a part made of digits alone counts as a number: with the flag set, "01" is refused
        // while "0" and "0a1" pass.
        if (numeric_leading_zero_forbidden && all_digits(part) && part.size() > 1 && part[0] == '0')
            return false;
    }
    return true;
}

} // namespace

Result<shell::Version> parse_version(std::string_view text) {
    // Appended, not "literal" + temporary: GCC 12 at -O3 warns falsely on that (-Wrestrict).
    auto bad = [&] {
        std::string message = "\"";
        message.append(text).append("\" is not a semantic version");
        return fail(message);
    };
    shell::Version version;
    std::string_view core = text;
    // The plus is looked for first because a build part may hold dashes: "1.2.3+a-b" gives the
    // build "a-b", while a cut at the dash first would leave "1.2.3+a" as the core. A plus with
    // nothing after it is refused.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        version.build = std::string(core.substr(plus + 1));
        if (!valid_identifiers(version.build, false))
            return bad();
        core = core.substr(0, plus);
    }
    // The first dash ends the core and later ones belong to the pre-release, so "1.0.0-rc-1" gives
    // "rc-1".
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(core.substr(dash + 1));
        if (!valid_identifiers(version.pre_release, true))
            return bad();
        core = core.substr(0, dash);
    }
    auto numbers = split(core, '.');
    if (numbers.size() != 3 || !parse_number(numbers[0], version.major) ||
        !parse_number(numbers[1], version.minor) || !parse_number(numbers[2], version.patch))
        return bad();
    return version;
}

Result<shell::Context> make_context() {
    auto version = parse_version(build::version);
    if (!version)
        return version.error();
    shell::Context context;
    context.product_name = std::string(product_name);
    context.version = *version;
    context.identifier = std::string(identifier);
    context.package_name = std::string(package_name);
    // The view points into a static array that lasts as long as the program, so nobody has to own
    // or free the bytes.
    context.assets.emplace(
        "/index.html",
        std::string_view(reinterpret_cast<const char*>(embedded::index_html), embedded::index_html_size));
    context.default_window_icon = shell::LazyImage([] { return render_icon(256); });
    return context;
}

} // namespace qm::config

/*
 * Cuts a URL into its origin and the rest with one strict splitter, and builds three answers on
 * that cut: the origin, the embedded asset's key, and whether two URLs are the same address. A URL
 * the splitter refuses has no origin and no asset key, and is compared as plain text without its
 * fragment.
 */
#include "shell/local_origin.hpp"

#include "shell/shell.hpp"

namespace qm::shell {

namespace {

struct Split {
    std::string_view origin; // scheme://authority
    std::string_view rest;   // path, query and fragment
};

std::optional<Split> split(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    for (char c : url.substr(0, colon)) {
        bool scheme_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '+' || c == '-' || c == '.';
        if (!scheme_char)
            return std::nullopt;
    }
    if (url.substr(colon + 1, 2) != "//")
        return std::nullopt;
    auto authority_start = colon + 3;
    auto authority_end = url.find_first_of("/?#", authority_start);
    if (authority_end == std::string_view::npos)
        authority_end = url.size();
    auto authority = url.substr(authority_start, authority_end - authority_start);
    // Some engines read a backslash as a slash and would end the host elsewhere than this code
    // does.
    if (authority.empty() || authority.find('@') != std::string_view::npos ||
        authority.find('\\') != std::string_view::npos)
        return std::nullopt;
    return Split{url.substr(0, authority_end), url.substr(authority_end)};
}

// The form same_address compares: folded origin, "/" for no path, no fragment.
std::string comparable(std::string_view url) {
    url = url.substr(0, url.find('#'));
    auto parts = split(url);
    if (!parts)
        return std::string(url);
    std::string out(parts->origin);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    if (parts->rest.empty() || parts->rest.front() != '/')
        out.push_back('/');
    out.append(parts->rest);
    return out;
}

} // namespace

bool same_address(std::string_view a, std::string_view b) {
    return comparable(a) == comparable(b);
}

std::optional<std::string> url_origin(std::string_view url) {
    auto parts = split(url);
    if (!parts)
        return std::nullopt;
    return std::string(parts->origin);
}

std::optional<std::string> local_asset_key(std::string_view url) {
    auto parts = split(url);
    // Compared byte for byte as written, without the folding comparable() does.
    if (!parts || parts->origin != local_origin)
        return std::nullopt;
    auto path = parts->rest.substr(0, parts->rest.find_first_of("?#"));
    if (path.empty())
        return std::string("/");
    return std::string(path);
}

} // namespace qm::shell

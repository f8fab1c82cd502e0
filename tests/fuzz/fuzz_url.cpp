// The URL rules, whatever the text: which origin a URL lies in, which local
// asset it asks for, whether it is on the local origin, and where a page
// may lead the view. Input: the target URL, a newline, the current URL.
//
// The three answers about the local origin come from two pieces of code and
// must agree; a page-started navigation is refused only towards the local
// scheme, and reaches it only from the local origin.

#include "shell/local_origin.hpp"
#include "shell/shell.hpp"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

bool local_scheme(std::string_view url) {
    std::string_view scheme = qm::shell::local_scheme;
    if (url.size() <= scheme.size() || url[scheme.size()] != ':')
        return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i])
            return false;
    return true;
}

void check_url(std::string_view url) {
    auto origin = qm::shell::url_origin(url);
    if (origin) {
        check(url.starts_with(*origin) && origin->find("://") != std::string::npos);
        check(origin->find_first_of("@\\") == std::string::npos);
        check(url.size() == origin->size() ||
              std::string_view("/?#").find(url[origin->size()]) != std::string_view::npos);
    }
    bool local = origin && *origin == qm::shell::local_origin;
    check(qm::shell::on_local_origin(url) == local);
    auto key = qm::shell::local_asset_key(url);
    check(key.has_value() == local);
    if (key)
        check(key->starts_with("/") && key->find_first_of("?#") == std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto newline = text.find('\n');
    std::string_view target = text.substr(0, newline);
    std::string_view current = newline == std::string_view::npos ? std::string_view(qm::shell::local_origin)
                                                                 : text.substr(newline + 1);
    check_url(target);
    check_url(current);

    using qm::shell::NavigationSource;
    check(qm::shell::may_navigate(target, current, NavigationSource::program));
    bool allowed = qm::shell::may_navigate(target, current, NavigationSource::page);
    if (!local_scheme(target))
        check(allowed);
    else
        check(allowed == qm::shell::on_local_origin(current));
    return 0;
}

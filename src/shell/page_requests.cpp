#include "shell/page_requests.hpp"

#include "shell/shell.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace qm::shell {

PageAnswer decide_page_request(PageRequest request, Routing routing) {
    (void)request; // the normal web's rules per request are yet to come
    return routing == Routing::proxied ? PageAnswer::refuse : PageAnswer::engine_prompt;
}

bool is_external_scheme(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return false; // no scheme: nothing to hand over
    std::string scheme(url.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    static constexpr std::array<std::string_view, 7> loaded = {"http", "https", "about",     "data",
                                                               "blob", "file",  local_scheme};
    return std::find(loaded.begin(), loaded.end(), scheme) == loaded.end();
}

} // namespace qm::shell

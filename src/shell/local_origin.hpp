#pragma once
// The program's local origin, seen from a URL: which origin a URL lies in,
// and which embedded asset a local URL asks for. Engines that hand us a
// URL (a request, a message's sender) decide with these, so every backend
// draws the line between local and remote pages in one place. Any thread.

#include <optional>
#include <string>
#include <string_view>

namespace qm::shell {

// "scheme://host[:port]" of an absolute hierarchical URL, as written in it
// (no case folding, no default-port removal); nullopt when the URL has no
// "//" authority or carries user information, which no page of ours does.
std::optional<std::string> url_origin(std::string_view url);

// The asset key ("/index.html", "/" for an empty path) that a URL in the
// local origin asks for, without query or fragment; nullopt for any other URL.
std::optional<std::string> local_asset_key(std::string_view url);

// Whether two URLs name the same address as an engine writes it: the scheme
// and host of a URL with an authority in any case, an empty path there as
// "/", the fragment left out. Nothing else is folded (no percent-decoding,
// no default ports), so a URL that differs otherwise is another address.
bool same_address(std::string_view a, std::string_view b);

} // namespace qm::shell

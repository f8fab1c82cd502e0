#include "shell/browser_arguments.hpp"

#include "shell/web_rules.hpp"

#include <cctype>
#include <string_view>

namespace qm::shell {

namespace {

bool host_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

// Whether an origin ("http://host[:port]") can be the value of the engine's
// secure-context switch: a host of letters, digits, dots and dashes and a
// port of digits. Any other character could split the switch's
// comma-separated list, make it a host pattern ("*"), add a path, or end
// the argument (a space or a quote).
bool fits_the_switch(std::string_view origin) {
    constexpr std::string_view scheme = "http://";
    if (origin.size() <= scheme.size())
        return false;
    auto authority = origin.substr(scheme.size());
    auto colon = authority.find(':');
    auto host = authority.substr(0, colon);
    if (host.empty() || host.front() == '.' || host.front() == '-')
        return false;
    for (char c : host)
        if (!host_char(c))
            return false;
    if (colon == std::string_view::npos)
        return true;
    auto port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5)
        return false;
    for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return std::stoul(std::string(port)) <= 65535;
}

} // namespace

std::string browser_arguments(const WindowSpec& spec) {
    if (!spec.proxy)
        return {};
    std::string arguments = "--proxy-server=" + *spec.proxy +
                            " --proxy-bypass-list=<-loopback>"
                            " --force-webrtc-ip-handling-policy=disable_non_proxied_udp"
                            // A second guard: no name is looked up on this machine, only
                            // on the proxy's side (loopback addresses stay themselves).
                            // Quoted, as the engine's command line takes it apart.
                            " --host-resolver-rules=\"MAP * ~NOTFOUND , EXCLUDE 127.0.0.1\"";
    // An onion service is plain http, yet Tor encrypts and authenticates the
    // way to it. Without this the engine counts the service's page as no
    // secure context and denies it notifications before we are asked. Only
    // the service's own origin: every other http page stays insecure.
    if (auto origin = plain_http_service_origin(spec.site); origin && fits_the_switch(*origin))
        arguments += " --unsafely-treat-insecure-origin-as-secure=" + *origin;
    return arguments;
}

} // namespace qm::shell

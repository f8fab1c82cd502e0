/*
 * Builds the proxy switches as one string, each later piece starting with the space that separates
 * it.
 */
#include "shell/browser_arguments.hpp"

namespace qm::shell {

std::string browser_arguments(const WindowSpec& spec) {
    if (!spec.proxy)
        return {};
    return "--proxy-server=" + *spec.proxy +
           " --proxy-bypass-list=<-loopback>"
           " --force-webrtc-ip-handling-policy=disable_non_proxied_udp";
}

} // namespace qm::shell

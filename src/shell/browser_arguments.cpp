#include "shell/browser_arguments.hpp"

namespace qm::shell {

std::string browser_arguments(const WindowSpec& spec) {
    if (!spec.proxy)
        return {};
    return "--proxy-server=" + *spec.proxy +
           " --proxy-bypass-list=<-loopback>"
           " --force-webrtc-ip-handling-policy=disable_non_proxied_udp"
           // A second guard: no name is looked up on this machine, only
           // on the proxy's side (loopback addresses stay themselves).
           // Quoted, as the engine's command line takes it apart.
           " --host-resolver-rules=\"MAP * ~NOTFOUND , EXCLUDE 127.0.0.1\"";
}

} // namespace qm::shell

// qm_wv2_browser.exe: the stand-in's browser process as the host sees it
// (get_BrowserProcessId). It asks the broker to hold it beside one
// Chromium and exits when that Chromium has ended, so a host that waits
// for the browser process waits for the real browser.
//   qm_wv2_browser.exe BROKER_PORT TOKEN
#include "wire.hpp"

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    auto broker = standin::Socket::connect_loopback(std::atoi(argv[1]));
    if (!broker.valid())
        return 1;
    broker.send_all(std::string("{\"op\":\"hold\",\"token\":\"") + argv[2] + "\"}\n");
    char buffer[256];
    while (broker.receive(buffer, sizeof buffer) > 0) {
    }
    return 0;
}

// The Windows test build's web view: no engine (Wine has no WebView2
// Runtime), only a record of what the shell asked of it. Beside it, the
// driver's probe (probe.hpp), which also answers "web" with that record.

#include "os/win32/text.hpp"
#include "probe.hpp"
#include "shell/win32/web_view.hpp"

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace qm::shell::win32 {

namespace {

struct Record {
    HWND window = nullptr;
    std::string start_url;
    std::string proxy;
    std::string data_directory;
    std::vector<std::string> navigations;
    int visible = -1; // the last set_visible, -1 before any
    int focused = 0;  // focus() calls
    int moved = 0;    // moved() calls
    int returned = 0; // return_to_service() calls
};

Record g_record;

std::optional<std::string> answer_web(const std::string& request) {
    if (request != "web")
        return std::nullopt;
    std::string out = "start\t" + g_record.start_url + "\nproxy\t" + g_record.proxy + "\ndata\t" +
                      g_record.data_directory + "\n";
    for (const auto& url : g_record.navigations)
        out += "navigate\t" + url + "\n";
    out += "visible\t" + std::to_string(g_record.visible) + "\nfocused\t" + std::to_string(g_record.focused) +
           "\nmoved\t" + std::to_string(g_record.moved) + "\nreturned\t" + std::to_string(g_record.returned) +
           "\n";
    return out;
}

class StandInWebView final : public WebView {
public:
    void navigate(const std::string& url) override { g_record.navigations.push_back(url); }
    void return_to_service() override { ++g_record.returned; }
    void resize(const RECT&) override {}
    void set_visible(bool visible) override { g_record.visible = visible ? 1 : 0; }
    void focus() override { ++g_record.focused; }
    void moved() override { ++g_record.moved; }
    // The stand-in shows no page, so nothing can be told to one.
    bool tell(const std::string&) override { return false; }
};

} // namespace

WebViewFactory web_view_factory() {
    return [](WebViewSite site) -> Result<std::unique_ptr<WebView>> {
        g_record.window = site.parent;
        g_record.start_url = site.start_url;
        g_record.proxy = site.spec.proxy.value_or("");
        g_record.data_directory =
            site.spec.data_directory ? os::win32::narrow(site.spec.data_directory->wstring()) : "";
        test::make_probe({[] { return g_record.window; }, answer_web});
        return std::unique_ptr<WebView>(std::make_unique<StandInWebView>());
    };
}

} // namespace qm::shell::win32

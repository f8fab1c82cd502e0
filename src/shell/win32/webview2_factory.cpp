// The program's web views: WebView2.
#include "shell/win32/webview2.hpp"

namespace qm::shell::win32 {

WebViewFactory web_view_factory() {
    return make_webview2;
}

} // namespace qm::shell::win32

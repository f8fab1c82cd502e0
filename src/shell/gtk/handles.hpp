#pragma once
// Small owners for what GLib, GTK and WebKit hand out with a free function of
// its own, and `connect`, which ties a handler's data to the signal's life.
// Loop thread, like the objects they hold.

#include <glib-object.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <utility>

namespace qm::shell::gtk {

template <auto Free> struct FreeWith {
    template <class T> void operator()(T* pointer) const { Free(pointer); }
};

// A pointer owned through `Free`: Owned<gchar, g_free>.
template <class T, auto Free> using Owned = std::unique_ptr<T, FreeWith<Free>>;

using OwnedText = Owned<gchar, g_free>;
using OwnedStrv = Owned<gchar*, g_strfreev>;
using OwnedError = Owned<GError, g_error_free>;
using OwnedUri = Owned<GUri, g_uri_unref>;
using OwnedUserScript = Owned<WebKitUserScript, webkit_user_script_unref>;
using OwnedProxySettings = Owned<WebKitNetworkProxySettings, webkit_network_proxy_settings_free>;

// Connects `handler` (a plain function whose last parameter is gpointer) to
// `signal`, with `data` moved into the connection and deleted with it. The
// handler casts its gpointer back to Data*.
template <class Data, class Handler>
gulong connect(gpointer instance, const char* signal, Handler* handler, Data data) {
    return g_signal_connect_data(
        instance, signal, G_CALLBACK(handler), new Data(std::move(data)),
        [](gpointer owned, GClosure*) { delete static_cast<Data*>(owned); }, GConnectFlags(0));
}

} // namespace qm::shell::gtk

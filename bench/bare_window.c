/* The benchmark's anchor: a bare WebKitGTK window, as small as it gets,
 * showing a page at the size of the program's window, with the engine's
 * defaults for everything else.
 *
 *   bare_window URL [--policy never|always] [--proxy socks5://HOST:PORT] [--bridge]
 *               [--cache-model viewer|browser] [--memory-limit MB] [--then URL2 [--after MS]]
 *
 * --bridge gives the page the least a status poll needs: an invoke function
 * whose every call is answered at once, in the UI process, with one fixed
 * status record. --then loads URL2 in the same view MS milliseconds (default
 * 1000) after URL has loaded: a page left behind in the web process, as when
 * the program leaves its connecting page for the service. */
#include <gtk/gtk.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

/* The handler is registered with a reply, so postMessage returns a promise. It yields the string
   made in answer(), and JSON.parse turns that into the object the page's caller receives. The name
   "bare" must match the registration and the signal detail in main(). */
static const char* bridge_script =
    "window.__QUILLMERE_BRIDGE__ = { invoke: (command) =>"
    " window.webkit.messageHandlers.bare.postMessage(String(command)).then(JSON.parse) };";

/* Runs on the GTK main loop for each posted message and replies before it returns, so the reply
   object needs no extra reference. The command text plays no part: whatever the page invokes, it
   gets the same record. */
static gboolean answer(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                       gpointer data) {
    (void)manager, (void)message, (void)data;
    JSCValue* value =
        jsc_value_new_string(jsc_value_get_context(message),
                             "{\"progress\":5,\"status\":\"Connecting to a relay\",\"failed\":\"\"}");
    webkit_script_message_reply_return_value(reply, value);
    /* jsc_value_new_string gave us this reference, so it is ours to drop. */
    g_object_unref(value);
    return TRUE;
}

struct Then {
    const char* url;  /* still to load after the first page; NULL once asked */
    const char* next;
    guint after_ms;
    WebKitWebView* view;
};

static gboolean load_then(gpointer data) {
    struct Then* then = data;
    webkit_web_view_load_uri(then->view, then->next);
    return G_SOURCE_REMOVE;
}

static void loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    struct Then* then = data;
    (void)view;
    if (event != WEBKIT_LOAD_FINISHED || !then->url)
        return;
    g_timeout_add(then->after_ms, load_then, data);
    then->url = NULL; /* once */
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    const char* url = NULL;
    const char* policy = NULL;
    const char* proxy = NULL;
    gboolean bridge = FALSE;
    const char* cache_model = NULL;
    guint memory_limit = 0;
    struct Then then = {NULL, NULL, 1000, NULL};
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--policy") == 0 && i + 1 < argc)
            policy = argv[++i];
        else if (strcmp(argv[i], "--proxy") == 0 && i + 1 < argc)
            proxy = argv[++i];
        else if (strcmp(argv[i], "--bridge") == 0)
            bridge = TRUE;
        else if (strcmp(argv[i], "--cache-model") == 0 && i + 1 < argc)
            cache_model = argv[++i];
        else if (strcmp(argv[i], "--memory-limit") == 0 && i + 1 < argc)
            memory_limit = (guint)atoi(argv[++i]);
        else if (strcmp(argv[i], "--then") == 0 && i + 1 < argc)
            then.url = then.next = argv[++i];
        else if (strcmp(argv[i], "--after") == 0 && i + 1 < argc)
            then.after_ms = (guint)atoi(argv[++i]);
        else
            url = argv[i];
    }
    if (!url) {
        g_printerr(
            "usage: %s URL [--policy never|always] [--proxy URL] [--bridge] [--cache-model viewer|browser]"
            " [--memory-limit MB] [--then URL2 [--after MS]]\n",
            argv[0]);
        return 2;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare window");
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    if (proxy) {
        WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy, NULL);
        webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                               settings);
        webkit_network_proxy_settings_free(settings);
    }
    WebKitMemoryPressureSettings* pressure = NULL;
    if (memory_limit) {
        pressure = webkit_memory_pressure_settings_new();
        webkit_memory_pressure_settings_set_memory_limit(pressure, memory_limit);
        webkit_website_data_manager_set_memory_pressure_settings(pressure); /* the network process */
    }
    WebKitWebContext* context = WEBKIT_WEB_CONTEXT(g_object_new(
        WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", pressure, NULL));
    if (cache_model)
        webkit_web_context_set_cache_model(context, strcmp(cache_model, "viewer") == 0
                                                        ? WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER
                                                        : WEBKIT_CACHE_MODEL_WEB_BROWSER);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (bridge) {
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", NULL);
        g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(answer), NULL);
        WebKitUserScript* script =
            webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, NULL));
    if (policy)
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                         strcmp(policy, "never") == 0
                                                             ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                                             : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    gtk_container_add(GTK_CONTAINER(window), view);
    then.view = WEBKIT_WEB_VIEW(view);
    if (then.url)
        g_signal_connect(view, "load-changed", G_CALLBACK(loaded), &then);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

/* The benchmark's anchor: a bare WebKitGTK window, as small as it gets,
 * showing a page at the size of the program's window, with the engine's
 * defaults for everything else.
 *
 *   bare_window URL [--policy never|always] [--proxy socks5://HOST:PORT]
 */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    const char* url = NULL;
    const char* policy = NULL;
    const char* proxy = NULL;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--policy") == 0 && i + 1 < argc)
            policy = argv[++i];
        else if (strcmp(argv[i], "--proxy") == 0 && i + 1 < argc)
            proxy = argv[++i];
        else
            url = argv[i];
    }
    if (!url) {
        g_printerr("usage: %s URL [--policy never|always] [--proxy URL]\n", argv[0]);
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
        webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
        webkit_network_proxy_settings_free(settings);
    }
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    if (policy)
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                         strcmp(policy, "never") == 0
                                                             ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                                             : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

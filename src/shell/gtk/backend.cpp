#include "shell/gtk/gtk_backend.hpp"

#include "base/timeline.hpp"
#include "os/file_lock.hpp"
#include "os/folders.hpp"
#include "os/handle.hpp"
#include "os/renderer.hpp"
#include "shell/gtk/bridge_scripts.hpp"
#include "shell/gtk/chat_view.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/handles.hpp"
#include "shell/gtk/tray_host.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

namespace qm::shell {

namespace {

using gtk::connect;
using gtk::GObjectPtr;

// A step of the view's load on the timeline, with the page it is for.
void mark_load(WebKitWebView* view, WebKitLoadEvent event) {
    const char* step = event == WEBKIT_LOAD_STARTED     ? "started"
                       : event == WEBKIT_LOAD_COMMITTED ? "committed (first byte)"
                       : event == WEBKIT_LOAD_FINISHED  ? "finished"
                                                        : "redirected";
    const gchar* uri = webkit_web_view_get_uri(view);
    const char* page = uri && on_local_origin(uri) ? "local page" : "remote page";
    timeline::mark(std::string(page) + " load " + step);
}

// Why no display could be opened, naming the one GDK looked for.
std::string display_failure() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!x11 || !*x11) && (!wayland || !*wayland))
        return "the display could not be opened: DISPLAY is not set";
    std::string named;
    for (auto [variable, value] : {std::pair{"WAYLAND_DISPLAY", wayland}, std::pair{"DISPLAY", x11}})
        if (value && *value)
            named += std::string(named.empty() ? "" : " or ") + variable + " \"" + value + "\"";
    return "the display could not be opened (" + named + ")";
}

// What the engine draws with, chosen once for the process before it starts.
// Without a GPU its DMA-BUF renderer would only bring up EGL in software, in
// this process and again in each web process, before the first frame, for
// buffers nothing here can share. Set before any thread runs (setenv); a
// value the user gave stays.
void choose_engine_renderer(os::Renderer renderer) {
    if (renderer == os::Renderer::software)
        setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

bool valid_image(const Image& image) {
    return image.width > 0 && image.rgba.size() == std::size_t(image.width) * std::size_t(image.height) * 4;
}

// A pixbuf over the image's bytes; the image must outlive it.
GdkPixbuf* pixbuf_of(const Image& image) {
    return gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                    image.width * 4, nullptr, nullptr);
}

// The application icon's name in the icon theme, as the build and the
// packages install it.
constexpr const char* app_icon_name = "quillmere-desktop";
// How long a start waits for the notification area to take the tray item
// before it says on standard error that the icon is not shown.
constexpr guint tray_registration_wait_s = 10;
// How long a start gives the indicator to find the notification area's
// watcher before it makes the indicator anew (repair_tray).
constexpr guint tray_repair_wait_s = 3;

// Whether the item shows as enabled, its menus' state included.
Enabled shown_enabled(GtkMenuItem* item) {
    return gtk_widget_is_sensitive(GTK_WIDGET(item)) ? Enabled::yes : Enabled::no;
}

struct WindowParts {
    GtkWidget* window = nullptr; // owned by GTK (the application keeps it)
    GtkWidget* box = nullptr;
    WebKitWebView* web_view = nullptr;
    // The address the program itself asked the view to load, until the view
    // decides on it or commits a page: the one navigation that is ours.
    std::string program_load;
    // What the view may do beyond showing the service.
    std::unique_ptr<gtk::ChatView> chat;
};

class GtkBackend final : public Backend {
public:
    // Made on the main thread, which becomes the loop thread, before any
    // other thread starts.
    GtkBackend(int argc, char** argv)
        : m_argc(argc), m_argv(argv), m_loop_thread(std::this_thread::get_id()),
          m_renderer(os::available_renderer()) {
        choose_engine_renderer(m_renderer);
    }

    // GTK's objects belong to the loop thread: ending them anywhere else
    // races the loop thread's own teardown, so that is a fault of ours.
    ~GtkBackend() override {
        if (!on_loop_thread()) {
            std::fputs("the desktop shell was torn down off its loop thread\n", stderr);
            std::abort();
        }
        for (guint source : {m_tray_check, m_tray_repair})
            if (source)
                g_source_remove(source);
    }

    Result<Builder::Built::Role> init(const Context& context, Guard guard,
                                      std::chrono::milliseconds lock_wait, BackendEvents& events) override {
        m_context = &context;
        m_events = &events;
        // A request to terminate is an orderly end: the exit handlers run.
        // Taken from here on, before anything (Tor) is started; one that
        // comes during the build is carried out once the loop runs.
        for (int signal_number : {SIGTERM, SIGINT, SIGHUP})
            g_unix_signal_add(
                signal_number,
                +[](gpointer self) -> gboolean {
                    static_cast<GtkBackend*>(self)->request_exit(0);
                    return G_SOURCE_CONTINUE;
                },
                this);
        // The lock first, which needs no display: with it held, the program
        // may start what needs neither display nor bus while GTK starts.
        // Busy, the display is still checked first, as for any start.
        const Lock lock = guard == Guard::none ? Lock::none : lock_instance(local_data_dir(), lock_wait);
        if (lock == Lock::held) {
            timeline::mark("instance lock held");
            events.instance_locked();
        }
        // Without this check GTK would end the process itself when the
        // application starts up, past the program's own failure path.
        if (!gtk_init_check(nullptr, nullptr))
            return fail(display_failure());
        timeline::mark("display opened");
        if (guard == Guard::none) {
            m_app.reset(gtk_application_new(context.identifier.c_str(), G_APPLICATION_NON_UNIQUE));
            return connect_primary();
        }

        if (lock == Lock::busy || !claim_bus_name())
            return hand_over();
        timeline::mark("bus name claimed");
        return connect_primary();
    }

    int run() override {
        g_application_hold(G_APPLICATION(m_app.get()));
        int status = g_application_run(G_APPLICATION(m_app.get()), m_argc, m_argv);
        (void)status;
        return m_exit_status;
    }

    void post(std::function<void()> fn) override {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(fn)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    bool on_loop_thread() const override { return std::this_thread::get_id() == m_loop_thread; }

    void request_exit(int status) override {
        post([this, status] {
            if (!m_exit_requested) {
                m_exit_requested = true;
                m_exit_status = status;
            }
            g_application_quit(G_APPLICATION(m_app.get()));
        });
    }

    void abandon(int status) override {
        for (auto& [label, parts] : m_windows)
            gtk_widget_destroy(parts.window);
        m_windows.clear();
        std::fflush(nullptr);
        std::_Exit(status);
    }

    Result<void> create_window(const WindowSpec& spec) override;
    Result<void> show(const std::string& label) override {
        return with_window(label, [](WindowParts& w) { gtk_widget_show(w.window); });
    }
    Result<void> hide(const std::string& label) override {
        return with_window(label, [](WindowParts& w) { gtk_widget_hide(w.window); });
    }
    Result<void> unminimize(const std::string& label) override {
        return with_window(label, [](WindowParts& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
    }
    Result<void> focus(const std::string& label) override {
        return with_window(label, [](WindowParts& w) { gtk_window_present(GTK_WINDOW(w.window)); });
    }
    Result<void> navigate(const std::string& label, const std::string& url) override;
    Result<void> return_to_service(const std::string& label) override {
        return with_window(label, [](WindowParts& w) { w.chat->return_to_service(); });
    }
    bool can_return_to_service() const override { return true; }
    Result<void> tell_page(const std::string& label, const std::string& event,
                           const std::string& value_json) override;

    Result<void> set_menu(const Menu& menu) override;
    Result<void> create_tray(const TraySpec& spec) override;
    // Shown once a host is there and has taken our item; until then a
    // hidden window could not be brought back.
    bool tray_shown() const override { return m_tray_host && m_tray_host->item_shown(); }

    Result<std::filesystem::path> resource_dir() const override {
        return os::resource_dir(m_context->package_name);
    }
    Result<std::filesystem::path> config_dir() const override {
        auto base = os::config_home();
        if (!base)
            return base.error();
        return *base / m_context->identifier;
    }
    Result<std::filesystem::path> local_data_dir() const override {
        auto base = os::data_home();
        if (!base)
            return base.error();
        return *base / m_context->identifier;
    }

private:
    enum class Lock { held, busy, none };

    // Takes the single-instance lock file, in the runtime folder, else in the
    // local data folder: the lock backs the bus name, which alone would let a
    // second instance run when there is no bus. A lock file that cannot be
    // used at all (another user's, say) gives way to the next. `busy`: another
    // instance held it for all of `wait`; `none`: no lock file could be used.
    Lock lock_instance(const Result<std::filesystem::path>& local, std::chrono::milliseconds wait) {
        std::vector<std::filesystem::path> paths;
        if (auto runtime = os::runtime_dir())
            paths.push_back(*runtime / (m_context->identifier + ".lock"));
        if (local)
            paths.push_back(*local / "instance.lock");
        auto lock = os::lock_first_file(paths, wait);
        m_lock = std::move(lock.fd);
        switch (lock.state) {
        case os::FileLock::State::held:
            return Lock::held;
        case os::FileLock::State::busy:
            return Lock::busy;
        case os::FileLock::State::unavailable:
            return Lock::none;
        }
        return Lock::none;
    }

    // We hold the lock (or have no lock file at all): take the bus name. A
    // name still owned by an instance on its way out (its lock already
    // released) is retried for up to 2 s before we count as second.
    bool claim_bus_name() {
        constexpr int attempts = 20;
        for (int attempt = 1;; ++attempt) {
            if (take_bus_name())
                return true;
            if (!m_lock.valid() || attempt == attempts)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    Result<Builder::Built::Role> connect_primary() {
        g_signal_connect(m_app.get(), "command-line",
                         G_CALLBACK((+[](GApplication*, GApplicationCommandLine* line, gpointer self) -> int {
                             static_cast<GtkBackend*>(self)->command_line(line);
                             return 0;
                         })),
                         this);
        g_signal_connect(m_app.get(), "shutdown", G_CALLBACK((+[](GApplication*, gpointer self) {
                             static_cast<GtkBackend*>(self)->m_events->loop_exiting();
                         })),
                         this);
        return Builder::Built::Role::primary;
    }

    // True when this process owns the application's bus name, or when there
    // is no usable bus (then the lock alone guards).
    bool take_bus_name() {
        m_app.reset(gtk_application_new(m_context->identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
        GError* error = nullptr;
        if (!g_application_register(G_APPLICATION(m_app.get()), nullptr, &error)) {
            g_clear_error(&error);
            return true;
        }
        return !g_application_get_is_remote(G_APPLICATION(m_app.get()));
    }

    // Sends our command line and working folder to the running instance, or
    // gives up quietly when it cannot be reached. Either way we are second.
    Result<Builder::Built::Role> hand_over() {
        m_app.reset(gtk_application_new(
            m_context->identifier.c_str(),
            GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_IS_LAUNCHER)));
        GError* error = nullptr;
        if (g_application_register(G_APPLICATION(m_app.get()), nullptr, &error) &&
            g_application_get_is_remote(G_APPLICATION(m_app.get())))
            (void)g_application_run(G_APPLICATION(m_app.get()), m_argc, m_argv);
        g_clear_error(&error);
        return Builder::Built::Role::second_instance;
    }

    void command_line(GApplicationCommandLine* line) {
        if (g_application_command_line_get_is_remote(line)) {
            int argc = 0;
            gtk::OwnedStrv argv(g_application_command_line_get_arguments(line, &argc));
            std::vector<std::string> args(argv.get(), argv.get() + argc);
            const gchar* cwd = g_application_command_line_get_cwd(line);
            m_events->second_instance(std::move(args), cwd ? cwd : "");
            return;
        }
        if (m_started)
            return;
        m_started = true;
        m_events->loop_ready();
    }

    Result<void> with_window(const std::string& label, const std::function<void(WindowParts&)>& op) {
        auto it = m_windows.find(label);
        if (it == m_windows.end())
            return fail("no window labelled \"" + label + "\"");
        op(it->second);
        return success();
    }

    // The icon theme folder installed beside the resources
    // (<prefix>/share/icons), when it holds our icon; empty otherwise.
    std::filesystem::path installed_icons() const {
        auto resources = resource_dir();
        if (!resources)
            return {};
        auto folder = resources->parent_path() / "icons";
        std::error_code missing;
        if (!std::filesystem::exists(
                folder / "hicolor" / "256x256" / "apps" / (std::string(app_icon_name) + ".png"), missing))
            return {};
        return folder;
    }

    void load_for_program(WindowParts& parts, const std::string& url);
    gboolean decide_policy(const std::string& label, WebKitPolicyDecision* decision,
                           WebKitPolicyDecisionType type);
    void serve_asset(WebKitURISchemeRequest* request);
    gboolean page_message(JSCValue* message, WebKitScriptMessageReply* reply);
    GtkWidget* build_menu_shell(GtkWidget* shell, const std::vector<MenuEntry>& items);

    // What a signal handler needs: the backend and the value it is about.
    template <class T> struct Bound {
        GtkBackend* backend;
        T value;
    };

    void report_tray_not_shown();
    // Runs Step once, `seconds` from now, on the loop; the source's id,
    // which the destructor removes if it has not run (Step clears it).
    template <void (GtkBackend::*Step)()> guint once_after(guint seconds) {
        return g_timeout_add_seconds(
            seconds,
            +[](gpointer self) -> gboolean {
                (static_cast<GtkBackend*>(self)->*Step)();
                return G_SOURCE_REMOVE;
            },
            this);
    }
    Result<void> make_indicator();
    void repair_tray();

    // The steps of create_window.
    Result<GObjectPtr<WebKitWebContext>> make_web_context(const WindowSpec& spec, gtk::ChatView& chat);
    std::unique_ptr<gtk::ChatView> make_chat_view(const WindowSpec& spec);
    std::string icon_file();
    std::string write_icon(const Image& icon, const std::string& name);
    void show_unread(std::optional<unsigned> unread);
    Result<GObjectPtr<WebKitUserContentManager>> make_content_manager();
    GtkWidget* make_window(const WindowSpec& spec);

    int m_argc;
    char** m_argv;
    std::thread::id m_loop_thread;
    os::Renderer m_renderer;
    const Context* m_context = nullptr;
    BackendEvents* m_events = nullptr;
    GObjectPtr<GtkApplication> m_app;
    os::Handle m_lock;
    bool m_started = false;
    bool m_exit_requested = false;
    int m_exit_status = 0;
    std::map<std::string, WindowParts> m_windows;
    GtkWidget* m_menu_bar = nullptr;
    GObjectPtr<AppIndicator> m_indicator;
    std::optional<unsigned> m_unread; // the page title's unread count
    std::string m_icon_file;
    std::unique_ptr<gtk::TrayHostWatch> m_tray_host;
    guint m_tray_check = 0;  // the timeout that reports an item still not taken
    guint m_tray_repair = 0; // the timeout that makes the indicator anew once, if it missed the watcher
    std::string m_tray_icon_name, m_tray_icon_folder, m_tray_title;
    GtkWidget* m_tray_menu = nullptr;
};

// ---------------------------------------------------------------- windows

// The web view's context: its own profile folder (data, cache, cookies),
// its proxy, and the local scheme.
Result<GObjectPtr<WebKitWebContext>> GtkBackend::make_web_context(const WindowSpec& spec,
                                                                  gtk::ChatView& chat) {
    // One profile per window: its own data, cache and cookie files, and its proxy.
    GObjectPtr<WebKitWebsiteDataManager> data;
    if (spec.data_directory) {
        // The engine takes its folders as UTF-8 text only, and puts its files
        // in the working folder when given anything else.
        if (!g_utf8_validate(spec.data_directory->c_str(), -1, nullptr)) {
            gtk::OwnedText shown(g_filename_display_name(spec.data_directory->c_str()));
            return fail(std::string("the profile folder ") + shown.get() +
                        " cannot be used: its path is not valid UTF-8, which the web engine needs");
        }
        // Ours, and private before the engine puts anything in it.
        (void)os::make_private_folder(*spec.data_directory, os::ExistingFolder::tighten);
        auto base = spec.data_directory->string();
        auto cache = (*spec.data_directory / "cache").string();
        data.reset(webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                   "base-cache-directory", cache.c_str(), nullptr));
        auto cookies = (*spec.data_directory / "cookies.sqlite").string();
        webkit_cookie_manager_set_persistent_storage(
            webkit_website_data_manager_get_cookie_manager(data.get()), cookies.c_str(),
            WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    } else {
        data.reset(webkit_website_data_manager_new_ephemeral());
    }
    if (spec.proxy) {
        // No ignore list: loopback goes through the proxy too, and host names
        // reach it unresolved.
        gtk::OwnedProxySettings proxy(webkit_network_proxy_settings_new(spec.proxy->c_str(), nullptr));
        webkit_website_data_manager_set_network_proxy_settings(data.get(), WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                               proxy.get());
    } else {
        webkit_website_data_manager_set_network_proxy_settings(data.get(), WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
                                                               nullptr);
    }

    GObjectPtr<WebKitWebContext> web_context(webkit_web_context_new_with_website_data_manager(data.get()));
    webkit_web_context_register_uri_scheme(
        web_context.get(), std::string(local_scheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) {
            static_cast<GtkBackend*>(self)->serve_asset(request);
        },
        this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(local_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_local(security, std::string(local_scheme).c_str());
    chat.prepare_context(web_context.get());
    return web_context;
}

std::unique_ptr<gtk::ChatView> GtkBackend::make_chat_view(const WindowSpec& spec) {
    gtk::ChatViewSpec chat;
    chat.site = spec.site;
    chat.profile = spec.data_directory;
    chat.product_name = m_context->product_name;
    chat.desktop_entry = m_context->identifier;
    chat.icon = icon_file();
    chat.bring_forward = [this, label = spec.label] {
        (void)with_window(label, [](WindowParts& w) {
            gtk_widget_show(w.window);
            gtk_window_deiconify(GTK_WINDOW(w.window));
            gtk_window_present(GTK_WINDOW(w.window));
        });
    };
    chat.unread = [this](std::optional<unsigned> unread) { show_unread(unread); };
    return std::make_unique<gtk::ChatView>(std::move(chat));
}

// The command bridge's message handler in its own script world, and the
// scripts of both worlds.
Result<GObjectPtr<WebKitUserContentManager>> GtkBackend::make_content_manager() {
    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content.get(), gtk::bridge_handler, gtk::bridge_world))
        return fail("the command bridge could not be registered");
    std::string signal = std::string("script-message-with-reply-received::") + gtk::bridge_handler;
    g_signal_connect(content.get(), signal.c_str(),
                     G_CALLBACK((+[](WebKitUserContentManager*, JSCValue* message,
                                     WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                         return static_cast<GtkBackend*>(self)->page_message(message, reply);
                     })),
                     this);
    gtk::OwnedUserScript page_script(
        webkit_user_script_new(gtk::page_world_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    gtk::OwnedUserScript bridge_script(webkit_user_script_new_for_world(
        gtk::bridge_world_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, gtk::bridge_world, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), page_script.get());
    webkit_user_content_manager_add_script(content.get(), bridge_script.get());
    return content;
}

// The top-level window: title, sizes, placement, name and icon.
GtkWidget* GtkBackend::make_window(const WindowSpec& spec) {
    GtkWidget* window = gtk_application_window_new(m_app.get());
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), spec.inner_size.width, spec.inner_size.height);
    if (spec.min_inner_size) {
        GdkGeometry hints{};
        hints.min_width = spec.min_inner_size->width;
        hints.min_height = spec.min_inner_size->height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (spec.placement == Placement::centered)
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_widget_set_name(window, spec.label.c_str());
    // The installed icon files first: GTK decodes only the sizes it needs,
    // and nothing is drawn at start. The drawn icon is the fallback.
    if (auto icons = installed_icons(); !icons.empty()) {
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons.c_str());
        gtk_window_set_icon_name(GTK_WINDOW(window), app_icon_name);
    } else if (const Image& icon = m_context->default_window_icon.get(); valid_image(icon)) {
        GObjectPtr<GdkPixbuf> pixbuf(pixbuf_of(icon));
        gtk_window_set_icon(GTK_WINDOW(window), pixbuf.get());
    }
    return window;
}

Result<void> GtkBackend::create_window(const WindowSpec& spec) {
    std::string start;
    if (spec.url.kind == StartUrl::Kind::app_asset)
        start = local_url(spec.url.value);
    else
        start = spec.url.value;

    auto chat = make_chat_view(spec);
    auto web_context = make_web_context(spec, *chat);
    if (!web_context)
        return web_context.error();
    auto content = make_content_manager();
    if (!content)
        return content.error();
    chat->prepare_content(content->get());
    auto* web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context->get(),
                                                  "user-content-manager", content->get(), nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(web_view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    // Without a GPU the compositor would draw every layer in software, which
    // makes an endless animation cost several cores: paint directly instead.
    if (m_renderer == os::Renderer::software)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    connect(
        web_view, "decide-policy",
        +[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
            gpointer data) -> gboolean {
            auto* deciding = static_cast<Bound<std::string>*>(data);
            return deciding->backend->decide_policy(deciding->value, decision, type);
        },
        Bound<std::string>{this, spec.label});
    connect(
        web_view, "load-changed",
        +[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
            auto* loading = static_cast<Bound<std::string>*>(data);
            if (timeline::enabled())
                mark_load(view, event);
            if (event == WEBKIT_LOAD_COMMITTED)
                (void)loading->backend->with_window(loading->value,
                                                    [](WindowParts& parts) { parts.program_load.clear(); });
        },
        Bound<std::string>{this, spec.label});

    GtkWidget* window = make_window(spec);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(web_view), TRUE, TRUE, 0);

    connect(
        window, "delete-event",
        +[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            auto* closing = static_cast<Bound<std::string>*>(data);
            WindowEvent event(WindowEventKind::close_requested);
            closing->backend->m_events->window_event(closing->value, event);
            return event.close_prevented();
        },
        Bound<std::string>{this, spec.label});

    chat->attach(web_view, GTK_WINDOW(window));
    WindowParts& parts = m_windows[spec.label] = WindowParts{window, box, web_view, {}, std::move(chat)};
    if (m_menu_bar)
        gtk_box_pack_start(GTK_BOX(box), m_menu_bar, FALSE, FALSE, 0);
    load_for_program(parts, start);
    gtk_widget_show_all(window);
    timeline::mark("window shown");
    return success();
}

Result<void> GtkBackend::navigate(const std::string& label, const std::string& url) {
    return with_window(label, [&](WindowParts& parts) {
        const gchar* current = webkit_web_view_get_uri(parts.web_view);
        if (!current || !on_local_origin(current)) {
            load_for_program(parts, url);
            return;
        }
        // Away from the local page, it takes the local page's place in the
        // view's history: nothing can go back to it. Should the page not
        // take the call, the view loads the address itself.
        GVariantDict arguments;
        g_variant_dict_init(&arguments, nullptr);
        g_variant_dict_insert(&arguments, "url", "s", url.c_str());
        webkit_web_view_call_async_javascript_function(
            parts.web_view, "location.replace(url);", -1, g_variant_dict_end(&arguments), gtk::bridge_world,
            nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Bound<std::pair<std::string, std::string>>> replacing(
                    static_cast<Bound<std::pair<std::string, std::string>>*>(data));
                GError* error = nullptr;
                GObjectPtr<JSCValue> done(webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(view), result, &error));
                gtk::OwnedError failed(error);
                if (!failed)
                    return;
                auto& [label, url] = replacing->value;
                (void)replacing->backend->with_window(
                    label, [&](WindowParts& parts) { replacing->backend->load_for_program(parts, url); });
            },
            new Bound<std::pair<std::string, std::string>>{this, {label, url}});
    });
}

Result<void> GtkBackend::tell_page(const std::string& label, const std::string& event,
                                   const std::string& value_json) {
    bool local = false;
    auto found = with_window(label, [&](WindowParts& parts) {
        const gchar* current = webkit_web_view_get_uri(parts.web_view);
        local = current && on_local_origin(current);
        if (!local)
            return;
        GVariantDict arguments;
        g_variant_dict_init(&arguments, nullptr);
        g_variant_dict_insert(&arguments, "event", "s", event.c_str());
        g_variant_dict_insert(&arguments, "value", "s", value_json.c_str());
        // Nothing waits for it: a page that is leaving hears nothing, and polls anyway.
        webkit_web_view_call_async_javascript_function(parts.web_view, gtk::tell_page_script().c_str(), -1,
                                                       g_variant_dict_end(&arguments), gtk::bridge_world,
                                                       nullptr, nullptr, nullptr, nullptr);
    });
    if (!found)
        return found;
    if (!local)
        return fail("the window \"" + label + "\" no longer shows the local page");
    return success();
}

void GtkBackend::load_for_program(WindowParts& parts, const std::string& url) {
    parts.program_load = url;
    webkit_web_view_load_uri(parts.web_view, url.c_str());
}

gboolean GtkBackend::decide_policy(const std::string& label, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto it = m_windows.find(label);
    if (it == m_windows.end())
        return FALSE;
    WindowParts& parts = it->second;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target_url = target ? target : "";
    // Ours only as the load we asked for; a step in history, a link or a
    // script is the page's, whatever its address. A click is the user's
    // only when the user made it.
    auto trigger = Trigger::page;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        trigger = Trigger::new_window;
    } else if (!parts.program_load.empty() && target_url == parts.program_load &&
               webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER) {
        trigger = Trigger::program;
        parts.program_load.clear();
    } else if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
               webkit_navigation_action_is_user_gesture(action)) {
        trigger = Trigger::user_click;
    }
    if (timeline::enabled())
        timeline::mark(on_local_origin(target_url) ? "navigation decided: local page"
                                                   : "navigation decided: remote page");
    return parts.chat->decide_navigation(decision, type, trigger);
}

void GtkBackend::serve_asset(WebKitURISchemeRequest* request) {
    // Only quillmere://localhost is ours; every path there is the connecting page.
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    gtk::OwnedUri parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr));
    const gchar* host = parsed ? g_uri_get_host(parsed.get()) : nullptr;
    bool ours = host && std::string_view(host) == "localhost" && g_uri_get_port(parsed.get()) == -1;
    std::string path = parsed && g_uri_get_path(parsed.get()) ? g_uri_get_path(parsed.get()) : "/";
    std::string_view page = ours ? m_events->asset(path) : std::string_view();
    if (page.empty()) {
        gtk::OwnedError error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found"));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    GObjectPtr<GInputStream> stream(
        g_memory_input_stream_new_from_data(page.data(), gssize(page.size()), nullptr));
    webkit_uri_scheme_request_finish(request, stream.get(), gint64(page.size()), "text/html");
    timeline::mark("local page served");
}

gboolean GtkBackend::page_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    auto text_of = [&](const char* name) -> std::optional<std::string> {
        if (!jsc_value_is_object(message))
            return std::nullopt;
        GObjectPtr<JSCValue> field(jsc_value_object_get_property(message, name));
        if (!field || !jsc_value_is_string(field.get()))
            return std::nullopt;
        gtk::OwnedText text(jsc_value_to_string(field.get()));
        return std::string(text ? text.get() : "");
    };
    auto command = text_of("command");
    auto args = text_of("args");
    auto origin = text_of("origin");

    webkit_script_message_reply_ref(reply);
    // Reply calls its sink exactly once, so the references taken here are
    // dropped exactly once.
    auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    Reply answer([reply, context](bool ok, std::string payload) {
        if (ok) {
            GObjectPtr<JSCValue> value(jsc_value_new_string(context, payload.c_str()));
            webkit_script_message_reply_return_value(reply, value.get());
        } else {
            webkit_script_message_reply_return_error_message(reply, payload.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    });
    if (!command || !args || !origin) {
        answer.reject("malformed call");
        return TRUE;
    }
    m_events->page_call(*origin, PageCall{std::move(*command), std::move(*args)}, std::move(answer));
    return TRUE;
}

// ------------------------------------------------------------------ menus

GtkWidget* GtkBackend::build_menu_shell(GtkWidget* shell, const std::vector<MenuEntry>& items) {
    for (const auto& entry : items) {
        GtkWidget* widget = nullptr;
        if (auto* item = std::get_if<MenuItem>(&entry)) {
            widget = gtk_menu_item_new_with_label(item->text.c_str());
            gtk_widget_set_sensitive(widget, item->enabled == Enabled::yes);
            connect(
                widget, "activate",
                +[](GtkMenuItem* self, gpointer data) {
                    auto* clicked = static_cast<Bound<MenuItem>*>(data);
                    deliver_click(*clicked->backend->m_events, clicked->value, shown_enabled(self));
                },
                Bound<MenuItem>{this, *item});
        } else if (auto* check = std::get_if<CheckMenuItem>(&entry)) {
            widget = gtk_check_menu_item_new_with_label(check->text().c_str());
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), check->is_checked());
            gtk_widget_set_sensitive(widget, check->enabled() == Enabled::yes);
            // GTK flips the mark in its own activate handler, before ours runs.
            gulong handler = connect(
                widget, "activate",
                +[](GtkMenuItem* self, gpointer data) {
                    auto* clicked = static_cast<Bound<CheckMenuItem>*>(data);
                    deliver_click(*clicked->backend->m_events, clicked->value, shown_enabled(self),
                                  gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(self)));
                },
                Bound<CheckMenuItem>{this, *check});
            // Setting the mark activates the item too; only a user's choice
            // may reach the handlers, so ours is blocked meanwhile.
            check->attach_view([widget, handler](bool checked) {
                g_signal_handler_block(widget, handler);
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked);
                g_signal_handler_unblock(widget, handler);
            });
        } else if (std::holds_alternative<Separator>(entry)) {
            widget = gtk_separator_menu_item_new();
        } else if (auto* sub = std::get_if<Submenu>(&entry)) {
            widget = gtk_menu_item_new_with_label(sub->text.c_str());
            gtk_widget_set_sensitive(widget, sub->enabled == Enabled::yes);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu_shell(gtk_menu_new(), sub->items));
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
    }
    return shell;
}

Result<void> GtkBackend::set_menu(const Menu& menu) {
    if (m_menu_bar)
        return fail("the menu bar is already installed");
    m_menu_bar = build_menu_shell(gtk_menu_bar_new(), menu.items);
    for (auto& [label, parts] : m_windows) {
        gtk_box_pack_start(GTK_BOX(parts.box), m_menu_bar, FALSE, FALSE, 0);
        gtk_widget_show_all(m_menu_bar);
    }
    return success();
}

// An icon as a file where only we look (the runtime folder's folder of
// ours), for what takes its image from a file; empty when it cannot be written.
std::string GtkBackend::write_icon(const Image& icon, const std::string& name) {
    std::filesystem::path folder;
    if (auto runtime = os::runtime_dir())
        folder = *runtime / m_context->identifier;
    else
        folder = std::filesystem::path(g_get_user_runtime_dir()) / m_context->identifier;
    // The runtime folder is made private if we make it; the folder in it is ours.
    (void)os::make_private_folder(folder.parent_path(), os::ExistingFolder::keep);
    (void)os::make_private_folder(folder, os::ExistingFolder::tighten);
    auto path = folder / (name + ".png");
    if (!valid_image(icon))
        return {};
    GObjectPtr<GdkPixbuf> pixbuf(pixbuf_of(icon));
    GError* error = nullptr;
    if (!gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &error, nullptr)) {
        gtk::OwnedError failed(error);
        std::fprintf(stderr, "the icon could not be written: %s\n",
                     failed ? failed->message : "unknown error");
        return {};
    }
    return path.string();
}

// The application icon as a file for the desktop's notifications: the
// installed one when it is there, else the drawn one.
std::string GtkBackend::icon_file() {
    if (m_icon_file.empty()) {
        if (auto icons = installed_icons(); !icons.empty())
            m_icon_file =
                (icons / "hicolor" / "256x256" / "apps" / (std::string(app_icon_name) + ".png")).string();
        else
            m_icon_file = write_icon(m_context->default_window_icon.get(), "quillmere-icon");
    }
    return m_icon_file;
}

Result<void> GtkBackend::create_tray(const TraySpec& spec) {
    if (m_indicator)
        return fail("the tray icon already exists");
    // The indicator takes its image from a file, by name within a folder.
    std::filesystem::path icon;
    if (auto icons = installed_icons(); !icons.empty()) {
        icon = icons / "hicolor" / "256x256" / "apps" / (std::string(app_icon_name) + ".png");
    } else {
        if (!valid_image(spec.icon.get()))
            return fail("the tray icon has no image");
        auto drawn = write_icon(spec.icon.get(), "quillmere-tray");
        if (drawn.empty())
            return fail("the tray icon could not be written");
        icon = drawn;
    }
    std::string folder = icon.parent_path().string();
    std::string icon_name = icon.stem().string();

    m_tray_menu = build_menu_shell(gtk_menu_new(), spec.menu.items);
    gtk_widget_show_all(m_tray_menu);
    m_tray_icon_name = icon_name;
    m_tray_icon_folder = folder;
    m_tray_title = spec.tooltip;
    if (auto made = make_indicator(); !made)
        return made;
    m_tray_host = std::make_unique<gtk::TrayHostWatch>();
    m_tray_repair = once_after<&GtkBackend::repair_tray>(tray_repair_wait_s);
    m_tray_check = once_after<&GtkBackend::report_tray_not_shown>(tray_registration_wait_s);
    return success();
}

Result<void> GtkBackend::make_indicator() {
    m_indicator.reset(app_indicator_new_with_path(m_context->identifier.c_str(), m_tray_icon_name.c_str(),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                  m_tray_icon_folder.c_str()));
    if (!m_indicator)
        return fail("the tray icon could not be created");
    // The indicator has no tooltip of its own; its title carries the name.
    app_indicator_set_title(m_indicator.get(), tray_tooltip(m_tray_title, m_unread).c_str());
    app_indicator_set_attention_icon_full(m_indicator.get(), m_tray_icon_name.c_str(), m_tray_title.c_str());
    app_indicator_set_menu(m_indicator.get(), GTK_MENU(m_tray_menu));
    app_indicator_set_status(m_indicator.get(),
                             m_unread ? APP_INDICATOR_STATUS_ATTENTION : APP_INDICATOR_STATUS_ACTIVE);
    return success();
}

// The page's unread count in the tray: its title, and the attention state.
void GtkBackend::show_unread(std::optional<unsigned> unread) {
    m_unread = unread; // a remade indicator shows it too
    if (!m_indicator)
        return;
    app_indicator_set_title(m_indicator.get(), tray_tooltip(m_tray_title, unread).c_str());
    app_indicator_set_status(m_indicator.get(),
                             unread ? APP_INDICATOR_STATUS_ATTENTION : APP_INDICATOR_STATUS_ACTIVE);
}

// The indicator learns of the watcher (a name watch) and of the session
// bus (g_bus_get) through two callbacks of its own, in either order; when
// the watcher's comes first it builds its watcher proxy on no connection
// ("g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)'
// failed") and never registers the item while that watcher lives. A
// watcher that is there, an item it does not list and an indicator with no
// watcher proxy ("connected") a few seconds on mean that happened: make the
// indicator anew, once, on the connection it then finds at once.
void GtkBackend::repair_tray() {
    m_tray_repair = 0;
    if (tray_shown() || !m_tray_host->watcher_present())
        return;
    gboolean connected = FALSE;
    g_object_get(m_indicator.get(), "connected", &connected, nullptr);
    if (connected)
        return; // registered or on its way; the watcher's answer decides
    // The old indicator holds the menu's only reference. It also keeps the
    // reference it took for the proxy it never made, so dropping ours would
    // leave it, and its object path on the bus, alive: dispose it outright.
    g_object_ref(m_tray_menu);
    app_indicator_set_status(m_indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
    g_object_run_dispose(G_OBJECT(m_indicator.get()));
    m_indicator.reset();
    auto made = make_indicator();
    g_object_unref(m_tray_menu);
    if (!made)
        std::fprintf(stderr, "%s: %s\n", m_context->product_name.c_str(), made.message().c_str());
}

// The tray icon is not shown some seconds into the run: say so, once. The
// window stays as it is, and while no host shows the icon a close ends the
// program (tray_shown), so nothing is left hidden with no way back.
void GtkBackend::report_tray_not_shown() {
    m_tray_check = 0;
    if (tray_shown())
        return;
    const char* why = m_tray_host->host_present() ? "the notification area has not taken it"
                                                  : "no notification area is running";
    std::fprintf(stderr,
                 "%s: the tray icon is not shown after %u s (%s); closing the window ends the program\n",
                 m_context->product_name.c_str(), tray_registration_wait_s, why);
}

} // namespace

std::unique_ptr<Backend> make_gtk_backend(int argc, char** argv) {
    return std::make_unique<GtkBackend>(argc, argv);
}

} // namespace qm::shell

// The service page's Notification of ours in Tor mode, on the real engine:
// the web API as the page sees it, and what reaches a notification service
// of the test's own on the session bus (on a connection of its own, as the
// desktop's would be). The page is plain http on the onion's address.

#include "loop.hpp"
#include "shell/gtk/chat_view.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm::shell::gtk {
namespace {

constexpr const char* service = "http://abcdefghijklmnop.onion";
// Also serves as the interface name when signals are sent, because the XML below gives its
// interface the same name. The two must change together, or the program stops hearing the signals.
constexpr const char* bus_name = "org.freedesktop.Notifications";
constexpr const char* bus_path = "/org/freedesktop/Notifications";

// The desktop's notification service: records what it is asked, answers
// Notify with its own ids (the replaced one's for a replacement), and
// clicks or closes one the way a notification bubble does.
class FakeDesktop {
public:
    // One entry for each Notify that was answered. A replacement keeps the id it replaces, so two
    // entries can share an id; replaces is 0 for a fresh one. The texts are copies, as the strings
    // in the call belong to its parameters.
    struct Shown {
        std::uint32_t id, replaces;
        std::string app, title, body;
        bool silent;
    };

    // Opens a private connection, so calls and signals cross the real bus as they would between
    // two processes. The object is registered before the name is requested, so whoever sees the
    // name also finds the methods. Without a bus, m_bus stays null, the failure is recorded, and
    // the destructor has nothing to undo.
    FakeDesktop() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        EXPECT_NE(address, nullptr) << (error ? error->message : "no session bus: run under isolated.sh");
        g_clear_error(&error);
        // The client flag runs the client's side of authentication; the message bus flag makes
        // GDBus say Hello to the bus daemon. Without that greeting the connection gets no unique
        // name and cannot own another.
        m_bus = g_dbus_connection_new_for_address_sync(
            address ? address : "",
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        g_clear_error(&error);
        if (!m_bus)
            return;
        // GDBus checks incoming calls against this description before it hands them to call(), so
        // the argument types listed here must match the format strings there. A method that is not
        // listed is answered with an error by GDBus itself.
        m_node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.Notifications'>"
            "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
            "<arg type='u' direction='out'/></method>"
            "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
            "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
            "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
            "</interface></node>",
            nullptr);
        static const GDBusInterfaceVTable calls{&FakeDesktop::call, nullptr, nullptr, {}};
        m_object = g_dbus_connection_register_object(m_bus, bus_path, m_node->interfaces[0], &calls, this,
                                                     nullptr, nullptr);
        // Ownership is reported through the main loop, so the constructor has to spin it before it
        // can return. With no flags set, a name held by someone else is not taken over: the
        // request waits in the queue, m_owned stays false and the check below fails.
        m_owner = g_bus_own_name_on_connection(
            m_bus, bus_name, G_BUS_NAME_OWNER_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, gpointer self) {
                static_cast<FakeDesktop*>(self)->m_owned = true;
            },
            nullptr, this, nullptr);
        EXPECT_TRUE(spin_until([this] { return m_owned; })) << "the notification service's name is taken";
    }
    ~FakeDesktop() {
        if (!m_bus)
            return;
        // Undoes the constructor in reverse: the name goes first, then the object, then the
        // description it was registered with, and the connection last, since the earlier steps
        // still need it.
        g_bus_unown_name(m_owner);
        g_dbus_connection_unregister_object(m_bus, m_object);
        g_dbus_node_info_unref(m_node);
        g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
        g_object_unref(m_bus);
    }
    FakeDesktop(const FakeDesktop&) = delete;
    FakeDesktop& operator=(const FakeDesktop&) = delete;

    // The order matters: the action goes out before the close, so the page can hear its click
    // while the notification still exists. The close carries 2, unlike the 3 that follows a
    // CloseNotification.
    void click(std::uint32_t id) {
        emit("ActionInvoked", g_variant_new("(us)", id, "default"));
        emit("NotificationClosed", g_variant_new("(uu)", id, 2u));
    }

    std::vector<Shown> shown;
    std::vector<std::uint32_t> closed; // the program's CloseNotification calls
    // Set it before the page creates its notification. A refused call is not added to shown and
    // uses up no id.
    bool refuse = false;               // Notify answers with an error

private:
    // The null destination broadcasts the signal to whoever subscribed. The floating variant
    // passed in is consumed here, so callers don't free it.
    void emit(const char* signal, GVariant* parameters) {
        g_dbus_connection_emit_signal(m_bus, nullptr, bus_path, bus_name, signal, parameters, nullptr);
    }

    // Runs from the main loop of the thread that registered the object, the same one that runs the
    // tests. So shown and closed need no lock, but they change only while a test spins the loop.
    static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeDesktop*>(data);
        std::string name = method;
        if (name == "Notify") {
            if (self->refuse) {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                           "no room");
                return;
            }
            const gchar *app, *icon, *title, *body;
            guint32 replaces;
            GVariant *actions, *hints;
            gint32 timeout;
            // The strings read with & are borrowed from parameters and must not be freed. The two
            // containers read with @ are new references, which is why both are released below.
            g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &title, &body,
                          &actions, &hints, &timeout);
            // A missing hint leaves this at FALSE, so a notification counts as loud unless the
            // program says otherwise.
            gboolean silent = FALSE;
            (void)g_variant_lookup(hints, "suppress-sound", "b", &silent);
            // Fresh ids start at 1 because a replaces of 0 means there is nothing to replace.
            // After two fresh ones (1 and 2), a call that replaces 1 is answered with 1 again, and
            // the next fresh one still gets 3.
            std::uint32_t id = replaces ? replaces : self->m_next++;
            self->shown.push_back({id, replaces, app, title, body, silent != FALSE});
            g_variant_unref(actions);
            g_variant_unref(hints);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
        } else if (name == "CloseNotification") {
            guint32 id;
            g_variant_get(parameters, "(u)", &id);
            self->closed.push_back(id);
            // Answers the call first and then announces the close. This signal comes for a close
            // the program asked for too, so the program learns of the same close from two sides.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            self->emit("NotificationClosed", g_variant_new("(uu)", id, 3u));
        }
    }

    GDBusConnection* m_bus = nullptr;
    GDBusNodeInfo* m_node = nullptr;
    guint m_object = 0;
    guint m_owner = 0;
    bool m_owned = false;
    std::uint32_t m_next = 1;
};

// One window in Tor mode on a page at `address`, and a way to run script in
// the page's own world. The page keeps what it heard in `log`.
class Window {
public:
    // The order of setup is part of the test. The context and the content manager are prepared
    // before the view exists, because a view takes both only at construction; attach needs the
    // view and its window; the page loads last, so its script finds everything in place. The
    // context is ephemeral, so no stored state passes from one test to the next.
    explicit Window(const std::string& address)
        : m_chat(ChatViewSpec{ServiceSite{service, Routing::proxied, std::string(service) + "/app"},
                              std::nullopt, "Quillmere", "quillmere-desktop", "quillmere-desktop",
                              [this] { ++raised; }, [](std::optional<unsigned>) {}}) {
        m_context = webkit_web_context_new_ephemeral();
        m_chat.prepare_context(m_context);
        m_content = webkit_user_content_manager_new();
        m_chat.prepare_content(m_content);
        m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context,
                                              "user-content-manager", m_content, nullptr));
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
        m_chat.attach(m_view, GTK_WINDOW(m_window));
        gtk_widget_show_all(m_window);
        // A top-level const in a page script is visible by name to functions run later, which is
        // how run() reaches log and hear. Locals of a run() body end with it, so tests put a
        // notification on window if they need it again.
        EXPECT_TRUE(load_page(m_view,
                              "<!doctype html><title>chat</title><script>const log = [];"
                              "const hear = (n, name) => { for (const type of ['show', 'click', 'close', "
                              "'error']) n['on' + type] = () => log.push(name + ' ' + type); };</script>",
                              address));
    }
    // Destroying the window takes the view inside it along. m_chat is a member, so it ends after
    // this body and outlives the view it was attached to.
    ~Window() {
        gtk_widget_destroy(m_window);
        g_object_unref(m_content);
        g_object_unref(m_context);
    }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Runs an async function body in the page and returns what it gave, as text.
    std::string run(const std::string& body) {
        std::optional<std::string> outcome;
        // The null world name selects the page's own world, so the body sees the same Notification
        // as the page's scripts. WebKit waits for a returned promise, so a body may use await and
        // the callback gets the settled value.
        webkit_web_view_call_async_javascript_function(
            m_view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data) {
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                                        result, &error);
                auto* out = static_cast<std::optional<std::string>*>(data);
                // An exception or a rejected promise arrives here as a null value. Its message
                // becomes the result, so the comparison that fails in the test shows what went
                // wrong in the script.
                if (!value) {
                    *out = std::string("script failed: ") + (error ? error->message : "");
                    g_clear_error(&error);
                    return;
                }
                gchar* text = jsc_value_to_string(value);
                *out = text;
                g_free(text);
                g_object_unref(value);
            },
            &outcome);
        EXPECT_TRUE(spin_until([&] { return outcome.has_value(); }));
        return outcome.value_or("");
    }
    std::string log() { return run("return log.join(', ');"); }
    // Runs the script again until the whole log matches, and stops at the first match. It cannot
    // show that nothing follows; tests that need this spin for a fixed time and then compare log()
    // once.
    bool log_is(const std::string& want) {
        return spin_until([&] { return log() == want; });
    }

    // Counts runs of the callback given to m_chat. It stays declared above m_chat so that it is
    // already zero when the view receives a callback that writes to it.
    int raised = 0;

private:
    ChatView m_chat;
    WebKitWebContext* m_context = nullptr;
    WebKitUserContentManager* m_content = nullptr;
    WebKitWebView* m_view = nullptr;
    GtkWidget* m_window = nullptr;
};

struct PageNotification : ::testing::Test {
    void SetUp() override {
        // gtk_init_check reports a missing display instead of ending the process, and a fatal
        // failure in SetUp keeps the test body from running.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under isolated.sh";
    }
};

TEST_F(PageNotification, TheServicesPageIsGrantedWithoutBeingAsked) {
    FakeDesktop desktop;
    Window window(std::string(service) + "/app");
    EXPECT_EQ(window.run("return Notification.permission;"), "granted");
    EXPECT_EQ(window.run("return await Notification.requestPermission();"), "granted");
    // The older callback form must give the same answer as the promise, so the callback is wrapped
    // in a promise that run() can wait for.
    EXPECT_EQ(window.run("return await new Promise((ok) => Notification.requestPermission(ok));"), "granted");
    EXPECT_TRUE(desktop.shown.empty());
}

TEST_F(PageNotification, OneIsShownWithTheProgramsNameAndItsClickAndCloseReachThePage) {
    FakeDesktop desktop;
    Window window(std::string(service) + "/app");
    EXPECT_EQ(window.run("window.n = new Notification('New message', { body: 'Ada: <b>hi</b>', tag: 'm1', "
                         "silent: true, data: { thread: 7 } }); hear(n, 'n');"
                         "n.addEventListener('click', () => log.push('n click listener'));"
                         "return [n.title, n.body, n.tag, n.silent, n.data.thread].join('|');"),
              "New message|Ada: <b>hi</b>|m1|true|7");
    ASSERT_TRUE(window.log_is("n show"));
    ASSERT_EQ(desktop.shown.size(), 1u);
    // A reference into a vector that grows with the next Notify, so it must not be used once
    // 'Loud' has been created further down.
    const auto& shown = desktop.shown[0];
    EXPECT_EQ(shown.app, "Quillmere");
    EXPECT_EQ(shown.title, "New message");
    // The page keeps its raw text, as the comparison above shows, while the desktop gets it
    // escaped: a notification body may hold markup, and the page's tags should appear as plain
    // characters.
    EXPECT_EQ(shown.body, "Ada: &lt;b&gt;hi&lt;/b&gt;");
    EXPECT_TRUE(shown.silent);
    EXPECT_EQ(window.raised, 0);

    desktop.click(shown.id);
    // The onclick handler comes before the listener because hear() set it first. The close comes
    // last, as click() sends it second.
    EXPECT_TRUE(window.log_is("n show, n click, n click listener, n close"));
    EXPECT_EQ(window.raised, 1);
    // Sound unless the page says otherwise.
    window.run("new Notification('Loud');");
    ASSERT_TRUE(spin_until([&] { return desktop.shown.size() == 2; }));
    EXPECT_FALSE(desktop.shown[1].silent);
}

TEST_F(PageNotification, ThePageTakesOneBackFromTheDesktopAndHearsItsCloseOnce) {
    FakeDesktop desktop;
    Window window(std::string(service) + "/app");
    window.run(
        "window.n = new Notification('Taken back'); hear(n, 'n'); n.onshow = () => { log.push('n show'); "
        "n.close(); };");
    ASSERT_TRUE(spin_until([&] { return desktop.closed.size() == 1; }));
    ASSERT_EQ(desktop.shown.size(), 1u);
    EXPECT_EQ(desktop.closed[0], desktop.shown[0].id);
    // A second close would come late, so the log is read only after a pause; a match found by
    // log_is would miss it.
    spin_for(std::chrono::milliseconds(500));
    EXPECT_EQ(window.log(), "n show, n close");

    // Taken back before the desktop has shown it: shown, then closed, and
    // the page hears only its close.
    window.run("window.m = new Notification('Too late'); hear(m, 'm'); m.close();");
    ASSERT_TRUE(spin_until([&] { return desktop.closed.size() == 2; }));
    EXPECT_EQ(desktop.closed[1], desktop.shown[1].id);
    spin_for(std::chrono::milliseconds(500));
    EXPECT_EQ(window.log(), "n show, n close, m close");
}

TEST_F(PageNotification, ATagTakesTheEarlierOnesPlaceAndOnlyTheNewOneHearsTheClick) {
    FakeDesktop desktop;
    Window window(std::string(service) + "/app");
    window.run("window.a = new Notification('First', { tag: 'thread' }); hear(a, 'a');");
    // The first one must be on the desktop before the second is made, so that there is an id to
    // replace.
    ASSERT_TRUE(window.log_is("a show"));
    window.run("window.b = new Notification('Second', { tag: 'thread' }); hear(b, 'b');"
               "window.c = new Notification('Other', { tag: 'elsewhere' }); hear(c, 'c');");
    ASSERT_TRUE(spin_until([&] { return desktop.shown.size() == 3; }));
    EXPECT_EQ(desktop.shown[1].replaces, desktop.shown[0].id);
    EXPECT_EQ(desktop.shown[2].replaces, 0u);
    desktop.click(desktop.shown[1].id);
    // Both 'a' and 'b' have the same desktop id by now, yet 'a' hears neither the click nor the
    // close: the id belongs to the newest notification.
    EXPECT_TRUE(window.log_is("a show, b show, c show, b click, b close"));
    // The replaced one is no longer the page's to close.
    window.run("a.close();");
    spin_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(desktop.closed.empty());
}

TEST_F(PageNotification, OneTheDesktopRefusesIsAnErrorToThePage) {
    FakeDesktop desktop;
    desktop.refuse = true;
    Window window(std::string(service) + "/app");
    window.run("window.n = new Notification('Nowhere'); hear(n, 'n');");
    EXPECT_TRUE(window.log_is("n error"));
}

TEST_F(PageNotification, APageOfAnotherHostKeepsTheEnginesOwnAndShowsNothing) {
    FakeDesktop desktop;
    Window window("http://www.abcdefghijklmnop.onion/app");
    EXPECT_NE(window.run("return Notification.permission;"), "granted");
    // The message handler exists on this page too, so its absence is not what keeps the desktop
    // quiet. The page therefore also posts to it directly below, and that must show nothing
    // either.
    EXPECT_EQ(window.run("return typeof window.webkit.messageHandlers.quillmereNotifications;"), "object");
    window.run("try { new Notification('From elsewhere'); } catch (_) {}"
               "window.webkit.messageHandlers.quillmereNotifications.postMessage({ op: 'listen' }).catch(() "
               "=> {});");
    spin_for(std::chrono::milliseconds(1000));
    EXPECT_TRUE(desktop.shown.empty());
}

} // namespace
} // namespace qm::shell::gtk

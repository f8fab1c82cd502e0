// The camera and microphone question on the real engine. Xvfb has no camera,
// so the engine's own mock capture devices stand in for one: a page's
// getUserMedia then reaches the chat view's permission handler exactly as a
// real device's would, and the question the user sees is a real dialog.

#include "loop.hpp"
#include "shell/gtk/chat_view.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm::shell::gtk {
namespace {

constexpr const char* service = "https://chat.example";

std::vector<GtkMessageDialog*> questions() {
    std::vector<GtkMessageDialog*> out;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it; it = it->next)
        if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
            out.push_back(GTK_MESSAGE_DIALOG(it->data));
    g_list_free(toplevels);
    return out;
}

std::string text_property(GtkMessageDialog* dialog, const char* name) {
    gchar* value = nullptr;
    g_object_get(dialog, name, &value, nullptr);
    std::string out = value ? value : "";
    g_free(value);
    return out;
}

// One window with a chat view on a page of the service's origin; the profile
// folder outlives the window, as it outlives a restart.
class Window {
public:
    Window(Routing route, const std::filesystem::path& profile)
        : m_chat(ChatViewSpec{ServiceSite{service, route, std::string(service) + "/"}, profile, "Quillmere",
                              "quillmere-desktop", "quillmere-desktop", [] {},
                              [](std::optional<unsigned>) {}}) {
        m_context = webkit_web_context_new_ephemeral();
        m_chat.prepare_context(m_context);
        m_view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(m_context));
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
        m_chat.attach(m_view, GTK_WINDOW(m_window));
        webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(m_view), TRUE);
        gtk_widget_show_all(m_window);
        // The service's address gives the page that origin, a secure one, as
        // capture needs.
        EXPECT_TRUE(load_page(m_view, "<!doctype html><title>chat</title>", std::string(service) + "/"));
    }
    ~Window() {
        gtk_widget_destroy(m_window);
        g_object_unref(m_context);
    }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Asks for capture; what the page got comes back through `outcome`.
    void request(bool camera, bool microphone) {
        m_outcome.reset();
        std::string script = std::string("navigator.mediaDevices.getUserMedia({video: ") +
                             (camera ? "true" : "false") + ", audio: " + (microphone ? "true" : "false") +
                             "}).then(s => { s.getTracks().forEach(t => t.stop()); return 'granted'; },"
                             " e => 'refused: ' + e.name)";
        // The async call waits for the promise and hands back what it settled to.
        webkit_web_view_call_async_javascript_function(
            m_view,
            ("try { return await " + script + "; } catch (e) { return 'no capture: ' + e.name; }").c_str(),
            -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer self) {
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                                        result, &error);
                auto* window = static_cast<Window*>(self);
                if (!value) {
                    window->m_outcome = std::string("script failed: ") + (error ? error->message : "");
                    g_clear_error(&error);
                    return;
                }
                gchar* text = jsc_value_to_string(value);
                window->m_outcome = text;
                g_free(text);
                g_object_unref(value);
            },
            this);
    }
    const std::optional<std::string>& outcome() const { return m_outcome; }

private:
    ChatView m_chat;
    WebKitWebContext* m_context = nullptr;
    WebKitWebView* m_view = nullptr;
    GtkWidget* m_window = nullptr;
    std::optional<std::string> m_outcome;
};

struct CaptureQuestion : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under isolated.sh";
        char pattern[] = "/tmp/qm-capture-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        profile = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(profile); }

    // Asks, waits for the page's outcome, and returns it with the question
    // shown on the way (empty when none was) answered with `response`.
    std::pair<std::string, std::string> ask(Window& window, bool camera, bool microphone, gint response) {
        window.request(camera, microphone);
        std::string asked;
        bool settled = spin_until([&] {
            if (window.outcome())
                return true;
            auto shown = questions();
            if (!shown.empty()) {
                EXPECT_EQ(shown.size(), 1u);
                asked = text_property(shown[0], "text") + " | " + text_property(shown[0], "secondary-text");
                gtk_dialog_response(GTK_DIALOG(shown[0]), response);
            }
            return false;
        });
        EXPECT_TRUE(settled) << "getUserMedia never settled";
        return {asked, window.outcome().value_or("")};
    }

    std::filesystem::path profile;
};

TEST_F(CaptureQuestion, TheUserIsAskedOnceNamingTheSiteAndTheAnswerIsKeptAcrossARestart) {
    struct Case {
        bool camera, microphone;
        gint response;
        std::string question;
        std::string outcome;
    };
    const std::string kept = " | Your answer is kept for https://chat.example in this connection mode.";
    const std::vector<Case> cases = {
        {true, false, GTK_RESPONSE_ACCEPT, "chat.example wants to use your camera." + kept, "granted"},
        {false, true, GTK_RESPONSE_REJECT, "chat.example wants to use your microphone." + kept,
         "refused: NotAllowedError"},
        {true, true, GTK_RESPONSE_ACCEPT, "chat.example wants to use your camera and microphone." + kept,
         "granted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        std::filesystem::remove_all(profile);
        std::filesystem::create_directories(profile);
        {
            Window window(Routing::direct, profile);
            EXPECT_EQ(ask(window, c.camera, c.microphone, c.response), std::make_pair(c.question, c.outcome));
            // The same question again is answered from what was kept.
            EXPECT_EQ(ask(window, c.camera, c.microphone, GTK_RESPONSE_ACCEPT),
                      std::make_pair(std::string(), c.outcome));
        }
        // A new window on the same profile, as after a restart.
        Window again(Routing::direct, profile);
        EXPECT_EQ(ask(again, c.camera, c.microphone, GTK_RESPONSE_ACCEPT),
                  std::make_pair(std::string(), c.outcome));
    }
}

TEST_F(CaptureQuestion, ADialogClosedWithoutAnAnswerAllowsNothingAndKeepsNothing) {
    Window window(Routing::direct, profile);
    auto [asked, outcome] = ask(window, true, false, GTK_RESPONSE_DELETE_EVENT);
    EXPECT_EQ(asked.substr(0, asked.find(" | ")), "chat.example wants to use your camera.");
    EXPECT_EQ(outcome, "refused: NotAllowedError");
    // Asked again, since nothing was kept.
    auto again = ask(window, true, false, GTK_RESPONSE_ACCEPT);
    EXPECT_EQ(again.first.substr(0, again.first.find(" | ")), "chat.example wants to use your camera.");
    EXPECT_EQ(again.second, "granted");
}

TEST_F(CaptureQuestion, TorModeHasNoCaptureAndNeverAsks) {
    Window window(Routing::proxied, profile);
    auto [asked, outcome] = ask(window, true, true, GTK_RESPONSE_ACCEPT);
    // The engine has no capture at all in Tor mode: the page finds no
    // navigator.mediaDevices to ask.
    EXPECT_EQ(asked, "");
    EXPECT_EQ(outcome, "no capture: TypeError");
}

} // namespace
} // namespace qm::shell::gtk

// Check marks on the GTK path: a mark the program sets is only shown, while a
// user's choice (GTK's activation of the item) reaches the menu handlers.

#include "shell/gtk/gtk_backend.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace qm::shell {
namespace {

struct RecordingEvents final : BackendEvents {
    std::vector<std::string> menu_events;
    void loop_ready() override {}
    void loop_exiting() override {}
    void window_event(const std::string&, WindowEvent&) override {}
    void menu_event(const std::string& id) override { menu_events.push_back(id); }
    void second_instance(std::vector<std::string>, std::string) override {}
    void page_call(const std::string&, PageCall, Reply) override {}
    std::string_view asset(std::string_view) const override { return {}; }
};

// The check item widgets GTK made, by label. A menu lives in a popup window
// of its own, so every item is reachable from the toplevel windows.
void collect(GtkWidget* widget, std::map<std::string, GtkCheckMenuItem*>& out) {
    if (GTK_IS_CHECK_MENU_ITEM(widget))
        out[gtk_menu_item_get_label(GTK_MENU_ITEM(widget))] = GTK_CHECK_MENU_ITEM(widget);
    if (GTK_IS_CONTAINER(widget))
        gtk_container_foreach(
            GTK_CONTAINER(widget),
            [](GtkWidget* child, gpointer data) {
                collect(child, *static_cast<std::map<std::string, GtkCheckMenuItem*>*>(data));
            },
            &out);
}

std::map<std::string, GtkCheckMenuItem*> check_widgets() {
    std::map<std::string, GtkCheckMenuItem*> out;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it; it = it->next)
        collect(GTK_WIDGET(it->data), out);
    g_list_free(toplevels);
    return out;
}

struct GtkMenus : ::testing::Test {
    void SetUp() override {
        context.identifier = "chat.quillmere.desktop.test";
        ASSERT_TRUE(backend->init(context, Backend::Guard::none, {}, events))
            << "no display: run under isolated.sh";
        ASSERT_TRUE(backend->set_menu(Menu{{Submenu{"Connection", Enabled::yes, {on, off, greyed}}}}));
        widgets = check_widgets();
        ASSERT_EQ(widgets.size(), 3u);
    }

    std::unique_ptr<Backend> backend = make_gtk_backend(0, nullptr);
    Context context;
    RecordingEvents events;
    CheckMenuItem on{"on", "On", Enabled::yes, Checked::yes};
    CheckMenuItem off{"off", "Off", Enabled::yes, Checked::no};
    CheckMenuItem greyed{"greyed", "Greyed", Enabled::no, Checked::no};
    std::map<std::string, GtkCheckMenuItem*> widgets;
};

TEST_F(GtkMenus, marks_the_program_sets_are_shown_and_reach_no_handler) {
    struct Case {
        const CheckMenuItem& item;
        const char* label;
        bool mark;
    };
    for (auto c : {Case{on, "On", false}, Case{off, "Off", true}, Case{on, "On", true},
                   Case{off, "Off", true}, Case{greyed, "Greyed", true}}) {
        c.item.set_checked(c.mark);
        EXPECT_EQ(bool(gtk_check_menu_item_get_active(widgets.at(c.label))), c.mark) << c.label;
        EXPECT_EQ(c.item.is_checked(), c.mark) << c.label;
    }
    EXPECT_EQ(events.menu_events, std::vector<std::string>{});
}

TEST_F(GtkMenus, a_users_choice_flips_the_mark_and_reaches_the_handlers_once) {
    gtk_menu_item_activate(GTK_MENU_ITEM(widgets.at("Off")));
    EXPECT_TRUE(off.is_checked());
    EXPECT_TRUE(gtk_check_menu_item_get_active(widgets.at("Off")));
    gtk_menu_item_activate(GTK_MENU_ITEM(widgets.at("On")));
    EXPECT_FALSE(on.is_checked());
    // The handler puts a mark back the way the program does: shown, not delivered.
    on.set_checked(true);
    EXPECT_TRUE(gtk_check_menu_item_get_active(widgets.at("On")));
    // A greyed-out item can still be activated over D-Bus; it does nothing.
    gtk_menu_item_activate(GTK_MENU_ITEM(widgets.at("Greyed")));
    EXPECT_EQ(events.menu_events, (std::vector<std::string>{"off", "on"}));
}

} // namespace
} // namespace qm::shell

#pragma once
// Menus as the program builds them: plain items, check items, separators and
// submenus. A check item is a shared object: the program keeps a handle to set
// its mark later, and the backend shows the same item. Marks are read and set
// on the loop thread.

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace qm::shell {

enum class Enabled { no, yes };
enum class Checked { no, yes };

struct MenuItem {
    std::string id;
    std::string text;
    Enabled enabled = Enabled::yes;
};

class CheckMenuItem {
public:
    CheckMenuItem(std::string id, std::string text, Enabled enabled, Checked checked);

    const std::string& id() const { return m_state->id; }
    const std::string& text() const { return m_state->text; }
    Enabled enabled() const { return m_state->enabled; }
    bool is_checked() const { return m_state->checked; }
    // Sets the mark and shows it. Loop thread.
    void set_checked(bool checked) const;

    // For backends: a widget shows the item and reports the user's clicks.
    // `view` is told every mark the program sets; the backend calls
    // mark_from_user() when the user's click flipped the mark.
    void attach_view(std::function<void(bool)> view) const { m_state->view = std::move(view); }
    void mark_from_user(bool checked) const { m_state->checked = checked; }

private:
    struct State {
        std::string id;
        std::string text;
        Enabled enabled;
        bool checked;
        std::function<void(bool)> view;
    };
    std::shared_ptr<State> m_state;
};

struct Separator {};
struct Submenu;

using MenuEntry = std::variant<MenuItem, CheckMenuItem, Separator, Submenu>;

struct Submenu {
    std::string text;
    Enabled enabled = Enabled::yes;
    std::vector<MenuEntry> items;
};

struct Menu {
    std::vector<MenuEntry> items;
};

} // namespace qm::shell

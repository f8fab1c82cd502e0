/*
 * Builds Win32 menus from the program's menu description and leads a chosen command id back to its
 * item. Both builders make an empty menu and let fill add the entries, which recurses for submenus
 * and records each item under a fresh id with the menu that holds it. Later, command looks the id
 * up, reads the item's live state from Windows and passes the click to deliver_click. Records stay
 * in the map after their menu is destroyed, so command must cope with a dead menu.
 */
#include "shell/win32/menus.hpp"

#include "os/win32/text.hpp"

namespace qm::shell::win32 {

Result<MenuHandle> MenuSet::build_bar(const Menu& menu) {
    MenuHandle bar(CreateMenu());
    if (!bar)
        return os::win32::last_error().prefixed("the menu bar could not be made: ");
    if (auto done = fill(bar.get(), menu.items); !done)
        return done.error();
    return bar;
}

Result<MenuHandle> MenuSet::build_popup(const Menu& menu) {
    MenuHandle popup(CreatePopupMenu());
    if (!popup)
        return os::win32::last_error().prefixed("the menu could not be made: ");
    if (auto done = fill(popup.get(), menu.items); !done)
        return done.error();
    return popup;
}

// The id is a command id for an item, but the submenu's handle when flags has MF_POPUP, as
// AppendMenuW expects.
Result<void> MenuSet::append(HMENU menu, UINT flags, UINT_PTR id, const std::string& text) {
    auto wide = os::win32::widen(text);
    if (!wide)
        return fail("a menu text is not valid text");
    // "&" would mark a mnemonic; our texts mean it literally.
    std::wstring shown;
    // "Save & quit" goes in as "Save && quit", which Windows draws with a single ampersand.
    for (wchar_t c : *wide) {
        shown.push_back(c);
        if (c == L'&')
            shown.push_back(L'&');
    }
    if (!AppendMenuW(menu, flags, id, shown.c_str()))
        return os::win32::last_error().prefixed("a menu item could not be made: ");
    return success();
}

// Stops at the first failure. Ids used up to then are not given out again, and a builder that gets
// the error returns no menu.
Result<void> MenuSet::fill(HMENU menu, const std::vector<MenuEntry>& items) {
    for (const auto& entry : items) {
        if (auto* item = std::get_if<MenuItem>(&entry)) {
            UINT id = m_next_id++;
            UINT flags = MF_STRING | (item->enabled == Enabled::yes ? MF_ENABLED : MF_GRAYED);
            if (auto done = append(menu, flags, id, item->text); !done)
                return done;
            m_entries.emplace(id, Entry{*item, menu});
        } else if (auto* check = std::get_if<CheckMenuItem>(&entry)) {
            UINT id = m_next_id++;
            UINT flags = MF_STRING | (check->enabled() == Enabled::yes ? MF_ENABLED : MF_GRAYED) |
                         (check->is_checked() ? MF_CHECKED : MF_UNCHECKED);
            if (auto done = append(menu, flags, id, check->text()); !done)
                return done;
            m_entries.emplace(id, Entry{*check, menu});
            // The function works on the raw menu handle and the id, both held by value. The
            // leading :: picks the Win32 function, since the plain name means the shell's own
            // class here.
            check->attach_view([menu, id](bool checked) {
                ::CheckMenuItem(menu, id, MF_BYCOMMAND | (checked ? MF_CHECKED : MF_UNCHECKED));
            });
        } else if (std::holds_alternative<Separator>(entry)) {
            if (!AppendMenuW(menu, MF_SEPARATOR, 0, nullptr))
                return os::win32::last_error().prefixed("a menu separator could not be made: ");
        } else if (auto* sub = std::get_if<Submenu>(&entry)) {
            // The local handle owns the popup until append succeeds, so an early return does not
            // leak it. After that it must let go: destroying the parent also destroys its
            // submenus.
            MenuHandle popup(CreatePopupMenu());
            if (!popup)
                return os::win32::last_error().prefixed("a submenu could not be made: ");
            if (auto done = fill(popup.get(), sub->items); !done)
                return done;
            UINT flags = MF_POPUP | (sub->enabled == Enabled::yes ? MF_ENABLED : MF_GRAYED);
            if (auto done = append(menu, flags, UINT_PTR(popup.get()), sub->text); !done)
                return done;
            (void)popup.release(); // the parent menu owns it now
        }
    }
    return success();
}

void MenuSet::command(UINT command_id) {
    auto it = m_entries.find(command_id);
    if (it == m_entries.end())
        return;
    // Copied: a handler may build menus, which adds entries.
    Entry entry = it->second;
    UINT state = GetMenuState(entry.menu, command_id, MF_BYCOMMAND);
    if (state == UINT(-1))
        return; // the menu is gone
    // What the menu shows decides: a WM_COMMAND can name a grayed item.
    Enabled shown = (state & (MF_GRAYED | MF_DISABLED)) ? Enabled::no : Enabled::yes;
    if (auto* check = std::get_if<CheckMenuItem>(&entry.item)) {
        // Windows does not flip check marks by itself, so the opposite of the shown mark is set
        // here before the click is delivered. A grayed item keeps its mark, yet still goes to
        // deliver_click with Enabled::no.
        bool new_mark = !(state & MF_CHECKED);
        if (shown == Enabled::yes)
            ::CheckMenuItem(entry.menu, command_id, MF_BYCOMMAND | (new_mark ? MF_CHECKED : MF_UNCHECKED));
        deliver_click(m_events, *check, shown, new_mark);
    } else {
        deliver_click(m_events, std::get<MenuItem>(entry.item), shown);
    }
}

} // namespace qm::shell::win32

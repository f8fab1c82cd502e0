#pragma once
// The program's menus as Win32 menus: every item gets a command id of its
// own across all menus (menu bars and the tray's popup), and a chosen
// command id goes through the shell's one click rule (deliver_click): a
// grayed item does nothing, a check item's mark flips, then the program
// hears the item's id. Loop thread.

#include "base/result.hpp"
#include "shell/backend.hpp"
#include "shell/menu.hpp"
#include "shell/win32/win32_handles.hpp"

#include <map>
#include <string>
#include <variant>

namespace qm::shell::win32 {

class MenuSet {
public:
    explicit MenuSet(BackendEvents& events) : m_events(events) {}

    Result<MenuHandle> build_bar(const Menu& menu);   // CreateMenu
    Result<MenuHandle> build_popup(const Menu& menu); // CreatePopupMenu
    // The user chose the item with this command id (WM_COMMAND).
    void command(UINT command_id);

private:
    struct Entry {
        std::variant<MenuItem, CheckMenuItem> item;
        HMENU menu = nullptr;
    };
    Result<void> fill(HMENU menu, const std::vector<MenuEntry>& items);
    Result<void> append(HMENU menu, UINT flags, UINT_PTR id, const std::string& text);

    BackendEvents& m_events;
    std::map<UINT, Entry> m_entries;
    UINT m_next_id = 100;
};

} // namespace qm::shell::win32

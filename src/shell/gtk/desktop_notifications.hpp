#pragma once
// The desktop's notification service (org.freedesktop.Notifications on the
// session bus), the one way both kinds of notification reach the desktop: the
// engine's own, and those of the service page's Notification of ours. It
// sends them with the program's name and icon, the body as text, and tells
// the sender when the user clicks one or the desktop takes it down.
//
// Loop thread only. Its bus calls and signals end with it: what is still
// under way when it is destroyed calls nobody.

#include "base/result.hpp"
#include "shell/page_notifications.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qm::shell::gtk {

struct NotificationSender {
    std::string name;          // the program's name, as the desktop shows it
    std::string desktop_entry; // the desktop file's name without ".desktop"
    std::string icon;          // an icon name or an image file's path
};

struct DesktopNotice {
    std::string title;
    std::string body; // plain text; the desktop may read markup, so it is escaped
    Sound sound = Sound::play;
    std::uint32_t replaces = 0; // the desktop's id of one this takes the place of, or 0
};

// What the desktop does with one, later: each runs on the loop thread.
struct NoticeHandlers {
    std::function<void()> clicked; // the user clicked its body (the "default" action)
    std::function<void()> closed;  // gone from the desktop, for whatever reason; the last call
};

class DesktopNotifications {
public:
    explicit DesktopNotifications(NotificationSender sender);
    ~DesktopNotifications();
    DesktopNotifications(const DesktopNotifications&) = delete;
    DesktopNotifications& operator=(const DesktopNotifications&) = delete;

    // Shows one. `shown` runs once, with the desktop's id or why it is not
    // shown; from then on the handlers hear of it (those of one it replaces
    // no more).
    void show(const DesktopNotice& notice, NoticeHandlers handlers,
              std::function<void(Result<std::uint32_t>)> shown);
    // Asks the desktop to take one of ours down; its `closed` follows.
    void close(std::uint32_t id);
    // Whether the desktop shows it as ours still.
    bool showing(std::uint32_t id) const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace qm::shell::gtk

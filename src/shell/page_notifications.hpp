#pragma once
// The service page's Notification where the engine refuses it one. The onion
// page of Tor mode is plain http, which an engine does not count as a secure
// context, so it denies notifications before the permission rule is asked.
// There the backend puts a small Notification of its own into the service's
// top page, which hands each call to the program as a message; every message
// is read here before anything reaches the desktop. Pure functions, any thread.

#include "base/result.hpp"
#include "shell/web_rules.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shell {

// Whether the service's page needs the program's Notification: Tor mode with
// a plain-http service origin. Any other page keeps the engine's own.
bool page_notifications_needed(const ServiceSite& site);

// The page-script pattern ("http://host/*") that matches the service's host
// and nothing else, for the engine's allow list; empty for no service.
std::string page_notifications_pattern(const ServiceSite& site);

// What a page may send. The longest title, body and tag in bytes, and the
// longest message as its JSON text.
enum class PageNotificationOp {
    show,   // title, body, tag, sound: answered with the desktop's id
    close,  // id: the page took it back
    listen, // answered with the next clicks and closes, once there are any
};
inline constexpr std::size_t page_notification_title_max = 1024;
inline constexpr std::size_t page_notification_body_max = 8192;
inline constexpr std::size_t page_notification_tag_max = 256;
inline constexpr std::size_t page_notification_message_max = 16384;

enum class Sound { play, silent };

struct PageNotificationMessage {
    PageNotificationOp op = PageNotificationOp::listen;
    std::string title;
    std::string body;
    std::string tag;
    Sound sound = Sound::play;
    std::uint32_t id = 0; // close
};

// Reads one message (its JSON text) that reached the program while the view
// showed current_url. Refused, with the reason: a view that is not on an
// origin the notification rule grants (decide_permission), a token that is
// not this run's, and any other shape, type or size than the op's own.
Result<PageNotificationMessage> read_page_notification(const ServiceSite& site, std::string_view current_url,
                                                       std::string_view token, std::string_view message);

// What the desktop did with the page's notifications, for its listener:
// [{"event":"click","id":3},{"event":"close","id":3}].
enum class PageNotificationEvent { click, close };
struct PageNotificationHappening {
    PageNotificationEvent event;
    std::uint32_t id;
};
std::string page_notification_events(const std::vector<PageNotificationHappening>& happened);

} // namespace qm::shell

#pragma once
// What a web view may do beyond showing the service: permissions, links to
// other sites and other schemes, downloads, notifications, the context menu,
// the unread count in the tray and zoom. Each backend asks these and only
// carries the answer out, so both engines follow one rule. Pure functions,
// any thread, except the stores at the end, which read and write a file.

#include "base/result.hpp"
#include "shell/page_requests.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qm::shell {

// The service a window shows: its origin ("https://host", "http://x.onion")
// and how it is reached (proxied: Tor mode, where nothing may leave the
// machine around Tor without the user's word). An empty origin is no service: every permission is
// denied and every other origin counts as foreign.
struct ServiceSite {
    std::string origin;
    Routing route = Routing::direct;
    std::string home; // the service's own start address, where "Back to Quillmere" leads
};

// -------------------------------------------------------------- permissions

enum class Permission {
    notifications,
    camera,
    microphone,
    geolocation,
    clipboard_read,
    other, // anything an engine asks for that has no row of its own
};

enum class PermissionAnswer {
    grant,    // without asking
    ask_user, // a native dialog that names the site; its answer is kept per profile
    deny,
};

// The table: notifications for the service's own origin, in both modes;
// camera and microphone asked for the service's origin over the normal web,
// denied in Tor mode; everything else denied. `origin` is the asking
// document's origin; nullopt when the engine does not say, which is denied.
PermissionAnswer decide_permission(const ServiceSite& site, Permission permission,
                                   const std::optional<std::string>& origin);

// ------------------------------------------------------------------- links

// What started a navigation, as far as the engine tells.
enum class Trigger {
    program,    // the program's own load (its start address, Window::navigate)
    user_click, // a link the user clicked, in the view's own frame
    new_window, // target=_blank or window.open
    page,       // a script, a form, a redirect: the page's own doing
};

enum class LinkAction {
    stay,            // the view goes there (the engine's own rules apply)
    open_in_browser, // the user's default browser opens it; the view stays where it was
    ask_then_open,   // ask first (Tor mode: it leaves Tor); "Open anyway" opens it outside
    ask_mail,        // a mailto: link over the normal web: ask, then the mail program
    refuse,          // nothing happens
};

struct LinkDecision {
    LinkAction action = LinkAction::refuse;
    std::string url; // what to open outside (the target), for the outside actions
};

// Decides a navigation of a view that shows current_url to target_url. The
// local page's rule (may_navigate) comes first: nothing leads to it.
LinkDecision decide_link(const ServiceSite& site, std::string_view target_url, std::string_view current_url,
                         Trigger trigger);

// Whether target_url is the engine's fall-back to plain http for a link it
// had upgraded to https on its own, when that upgraded link (sent_outside)
// was just taken out of the view: the same address with http: in place of
// https:. Loaded, it would take the view to the other site after all.
bool is_upgrade_fallback(std::string_view sent_outside, std::string_view target_url);

// The question asked before a link leaves Tor, and its answers.
inline constexpr std::string_view outside_tor_question = "This link opens in your browser, outside Tor.";
enum class OutsideAnswer { copy_link, open_anyway, cancel };

// The question asked before a mailto: link starts the mail program.
std::string mail_question(std::string_view url);

// The service's origin, lower-cased, when Tor mode reaches it over plain
// http (an onion): Tor encrypts and authenticates that way, yet an engine
// counts the page as no secure context and denies it notifications before
// anyone is asked. nullopt for any other service; each engine makes up for
// it in its own way.
std::optional<std::string> plain_http_service_origin(const ServiceSite& site);

// Whether the window, showing current_url, is away from the service: then
// "Back to Quillmere" has somewhere to go.
bool away_from_service(const ServiceSite& site, std::string_view current_url);

// --------------------------------------------------------------- downloads

// The file name a download is offered under: the suggested name's last path
// part (either slash), without control characters and leading dots or
// spaces; "download" when nothing is left.
std::string download_file_name(std::string_view suggested);

// The note the save dialog carries once per run in Tor mode; empty otherwise.
std::string_view download_note(const ServiceSite& site);
inline constexpr std::string_view tor_download_note =
    "Opening a downloaded file may connect to the internet outside Tor.";

// The save dialog's title: "Save \u201cname\u201d", and the note after a dash
// when there is one to show.
std::string save_dialog_title(std::string_view name, std::string_view note);

// ------------------------------------------------------------ context menu

// The engine's context-menu items, by what they do.
enum class MenuAction {
    copy,
    cut,
    paste,
    select_all,
    copy_link,
    copy_image,
    spelling_guess,
    separator,
    other, // open in new window, download, back, reload, inspect, and the rest
};

// Whether the context menu keeps an item: copy, cut, paste, select all,
// copy link, copy image and the spelling suggestions. Separators are kept
// by the backend only between kept items.
bool keep_menu_item(MenuAction action);

// ----------------------------------------------------------- the tray

// The unread count a page title starts with: "(3) Inbox" is 3. nullopt for
// a title without one, "(0) …" included.
std::optional<unsigned> unread_count(std::string_view title);

// The tray's tooltip (and title) for a count: "Quillmere: 3 unread", or the
// product name alone.
std::string tray_tooltip(std::string_view product_name, std::optional<unsigned> unread);

// -------------------------------------------------------------------- zoom

enum class ZoomStep { in, out, reset };

// The zoom level after a step: along 0.5 … 3.0 in the steps browsers use;
// reset is 1.
double next_zoom(double level, ZoomStep step);

// A profile's own small files: the zoom level and the camera and microphone
// answers. Each lives in the window's profile folder, so each mode has its
// own. Loop thread.
class ProfileStore {
public:
    explicit ProfileStore(std::optional<std::filesystem::path> folder) : m_folder(std::move(folder)) {}

    // The stored zoom level; 1 when there is none or it cannot be read.
    double zoom() const;
    Result<void> set_zoom(double level) const;

    // The kept answer for an origin's camera or microphone, when there is one.
    std::optional<bool> permission(std::string_view origin, Permission permission) const;
    Result<void> keep_permission(std::string_view origin, Permission permission, bool granted) const;

private:
    std::optional<std::filesystem::path> m_folder;
};

} // namespace qm::shell

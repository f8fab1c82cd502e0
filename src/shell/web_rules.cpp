/*
 * Turns what an engine reports about a window (a URL, a permission request, a download name, a
 * page title) into a decision, and keeps zoom and permission answers in small JSON files. The URL
 * rules rest on scheme_of for the kind of address and on normal_origin, through same_origin and
 * is_service, for whether it belongs to the service; an address without an origin matches nothing.
 * The free functions hold no state. ProfileStore keeps only its folder: a read parses the file
 * afresh, and keep_permission reads, changes and rewrites the whole file, so two such calls must
 * not overlap.
 */
#include "shell/web_rules.hpp"

#include "os/files.hpp"
#include "shell/local_origin.hpp"
#include "shell/shell.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

namespace qm::shell {

namespace {

// std::tolower is undefined for negative values, so bytes go in as unsigned char; a UTF-8 byte
// above 0x7f would otherwise be negative where char is signed.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The scheme of an absolute URL, lower-cased; empty when it has none.
std::string scheme_of(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return {};
    auto scheme = url.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme.front())))
        return {};
    for (char c : scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return {};
    return lower(scheme);
}

// Origins compared as the web compares them: scheme and host without case,
// and the default port the same as none.
std::optional<std::string> normal_origin(std::string_view url) {
    auto origin = url_origin(url);
    if (!origin)
        return std::nullopt;
    std::string out = lower(*origin);
    for (std::string_view default_port : {std::string_view("http:"), std::string_view("https:")}) {
        std::string suffix = default_port == "http:" ? ":80" : ":443";
        if (out.rfind(default_port, 0) == 0 && out.size() > suffix.size() &&
            out.compare(out.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.resize(out.size() - suffix.size());
    }
    return out;
}

// Two addresses that both lack an origin are not the same origin: a missing side makes the answer
// false.
bool same_origin(std::string_view a, std::string_view b) {
    auto left = normal_origin(a);
    auto right = normal_origin(b);
    return left && right && *left == *right;
}

bool is_service(const ServiceSite& site, std::string_view url) {
    return !site.origin.empty() && same_origin(site.origin, url);
}

LinkDecision outside(const ServiceSite& site, std::string_view url) {
    return {site.route == Routing::proxied ? LinkAction::ask_then_open : LinkAction::open_in_browser,
            std::string(url)};
}

} // namespace

PermissionAnswer decide_permission(const ServiceSite& site, Permission permission,
                                   const std::optional<std::string>& origin) {
    if (!origin || !is_service(site, *origin))
        return PermissionAnswer::deny;
    // A value that matches no case leaves the switch and is denied by the last return.
    switch (permission) {
    case Permission::notifications:
        return PermissionAnswer::grant;
    case Permission::camera:
    case Permission::microphone:
        return site.route == Routing::direct ? PermissionAnswer::ask_user : PermissionAnswer::deny;
    case Permission::geolocation:
    case Permission::clipboard_read:
    case Permission::other:
        return PermissionAnswer::deny;
    }
    return PermissionAnswer::deny;
}

LinkDecision decide_link(const ServiceSite& site, std::string_view target_url, std::string_view current_url,
                         Trigger trigger) {
    auto source = trigger == Trigger::program ? NavigationSource::program : NavigationSource::page;
    // An empty LinkDecision means refuse, the default of its action; the other bare returns below
    // rely on that too.
    if (!may_navigate(target_url, current_url, source))
        return {};
    // The program's own load skips the scheme rules below, so may_navigate is the one check it
    // passes.
    if (trigger == Trigger::program)
        return {LinkAction::stay, {}};
    std::string scheme = scheme_of(target_url);
    bool by_user = trigger == Trigger::user_click || trigger == Trigger::new_window;
    if (scheme == local_scheme)
        return {LinkAction::stay, {}}; // the local page's own frames, by may_navigate
    if (scheme == "http" || scheme == "https") {
        if (!by_user || is_service(site, target_url))
            return {LinkAction::stay, {}};
        // A click that stays on the page's own origin (a step of a sign-in
        // page) stays too; a new window never does, there is only one.
        if (trigger == Trigger::user_click && same_origin(target_url, current_url))
            return {LinkAction::stay, {}};
        return outside(site, target_url);
    }
    if (scheme == "mailto") {
        if (!by_user || site.route == Routing::proxied)
            return {};
        return {LinkAction::ask_mail, std::string(target_url)};
    }
    // The engine's own documents: empty and srcdoc frames, a page's blobs
    // and data. Never in a window of their own, never by a click.
    if ((scheme == "about" || scheme == "blob" || scheme == "data") && trigger == Trigger::page)
        return {LinkAction::stay, {}};
    return {}; // file:, javascript:, other programs' schemes and anything else
}

bool is_upgrade_fallback(std::string_view sent_outside, std::string_view target_url) {
    if (scheme_of(sent_outside) != "https" || scheme_of(target_url) != "http")
        return false;
    return sent_outside.substr(std::string_view("https:").size()) ==
           target_url.substr(std::string_view("http:").size());
}

std::string mail_question(std::string_view url) {
    // substr throws when it starts past the end, hence the min for a URL shorter than the prefix.
    // "mailto:x?subject=hi" gives "x"; without a question mark, find returns npos and the whole
    // rest is kept.
    std::string address(url.substr(std::min(url.size(), std::string_view("mailto:").size())));
    address = address.substr(0, address.find('?'));
    if (address.empty())
        return "Open your mail program to write a message?";
    return "Open your mail program to write to " + address + "?";
}

std::optional<std::string> plain_http_service_origin(const ServiceSite& site) {
    if (site.route != Routing::proxied || scheme_of(site.origin) != "http")
        return std::nullopt;
    return lower(site.origin);
}

bool away_from_service(const ServiceSite& site, std::string_view current_url) {
    auto scheme = scheme_of(current_url);
    // Only web pages count as away: the local page and the engine's own documents have other
    // schemes and give false.
    return !site.origin.empty() && (scheme == "http" || scheme == "https") && !is_service(site, current_url);
}

std::string download_file_name(std::string_view suggested) {
    auto slash = suggested.find_last_of("/\\");
    if (slash != std::string_view::npos)
        suggested.remove_prefix(slash + 1);
    // Control characters go first, so that one in front of a dot cannot shield it from the
    // trimming below. The suggestion "a/.. x.txt. " becomes ".. x.txt. ", then "x.txt. ", then
    // "x.txt".
    std::string name;
    for (char c : suggested)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
            name += c;
    auto start = name.find_first_not_of(". ");
    name = start == std::string::npos ? std::string() : name.substr(start);
    // Windows drops dots and spaces at the end of a file name, so they are removed here and the
    // offered name is the one that gets saved.
    while (!name.empty() && (name.back() == ' ' || name.back() == '.'))
        name.pop_back();
    return name.empty() ? "download" : name;
}

std::string_view download_note(const ServiceSite& site) {
    return site.route == Routing::proxied ? tor_download_note : std::string_view();
}

std::string save_dialog_title(std::string_view name, std::string_view note) {
    std::string title = "Save \u201c" + std::string(name) + "\u201d";
    if (!note.empty())
        title += " \u2014 " + std::string(note);
    return title;
}

bool keep_menu_item(MenuAction action) {
    return action != MenuAction::other && action != MenuAction::separator;
}

std::optional<unsigned> unread_count(std::string_view title) {
    if (title.size() < 3 || title.front() != '(')
        return std::nullopt;
    auto close = title.find(')');
    // Rejects "()" and more than six digits. The largest count is thus 999999, which cannot
    // overflow the sum below.
    if (close == std::string_view::npos || close == 1 || close > 7)
        return std::nullopt;
    unsigned count = 0;
    for (char c : title.substr(1, close - 1)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        count = count * 10 + unsigned(c - '0');
    }
    if (count == 0)
        return std::nullopt;
    return count;
}

std::string tray_tooltip(std::string_view product_name, std::optional<unsigned> unread) {
    std::string out(product_name);
    if (unread)
        out += ": " + std::to_string(*unread) + " unread";
    return out;
}

namespace {

// Must stay in ascending order: next_zoom takes the first match from either end, and
// ProfileStore::zoom uses the first and last entries as its limits.
constexpr std::array<double, 13> zoom_levels{0.5,  0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                             1.25, 1.5,  1.75, 2.0, 2.5, 3.0};

} // namespace

double next_zoom(double level, ZoomStep step) {
    if (step == ZoomStep::reset || !std::isfinite(level))
        return 1.0;
    // A level this close to a step counts as being on it. From 1.0999, zooming in skips 1.1 and
    // gives 1.25. A level between steps moves to its neighbour: 1.3 goes in to 1.5 and out to
    // 1.25. At either end the level stays there.
    constexpr double slack = 0.001;
    if (step == ZoomStep::in) {
        for (double next : zoom_levels)
            if (next > level + slack)
                return next;
        return zoom_levels.back();
    }
    for (auto it = zoom_levels.rbegin(); it != zoom_levels.rend(); ++it)
        if (*it < level - slack)
            return *it;
    return zoom_levels.front();
}

// ------------------------------------------------------------ ProfileStore

namespace {

constexpr const char* zoom_file = "zoom.json";
constexpr const char* permissions_file = "permissions.json";
constexpr std::size_t store_max_bytes = 64 * 1024;

// The result is an object in every case, so callers can search it without a check. A missing
// folder, a failed read and malformed text all look like an empty store.
nlohmann::json read_json(const std::optional<std::filesystem::path>& folder, const char* name) {
    if (!folder)
        return nlohmann::json::object();
    auto bytes = os::read_file(*folder / name, store_max_bytes);
    if (!bytes)
        return nlohmann::json::object();
    // The last argument turns exceptions off: malformed text yields a discarded value, which is
    // not an object.
    auto value = nlohmann::json::parse(*bytes, nullptr, false);
    return value.is_object() ? value : nlohmann::json::object();
}

Result<void> write_json(const std::optional<std::filesystem::path>& folder, const char* name,
                        const nlohmann::json& value) {
    if (!folder)
        return fail("the window has no profile folder");
    return os::write_file_synced(*folder / name, value.dump() + "\n");
}

// Null marks a permission whose answer is not stored; both callers test for it before touching the
// file.
const char* permission_key(Permission permission) {
    switch (permission) {
    case Permission::camera:
        return "camera";
    case Permission::microphone:
        return "microphone";
    default:
        return nullptr;
    }
}

} // namespace

double ProfileStore::zoom() const {
    auto stored = read_json(m_folder, zoom_file);
    auto level = stored.find("zoom");
    if (level == stored.end() || !level->is_number())
        return 1.0;
    double value = level->get<double>();
    // A level outside 0.5 to 3.0 is dropped, not clamped: a stored 10 reads as 1, not 3.
    if (!std::isfinite(value) || value < zoom_levels.front() || value > zoom_levels.back())
        return 1.0;
    return value;
}

Result<void> ProfileStore::set_zoom(double level) const {
    return write_json(m_folder, zoom_file, nlohmann::json{{"zoom", level}});
}

// Three outcomes: true and false are kept answers, and nullopt means there is none. A kept refusal
// must not be mistaken for no answer.
std::optional<bool> ProfileStore::permission(std::string_view origin, Permission permission) const {
    const char* key = permission_key(permission);
    auto normal = normal_origin(origin);
    if (!key || !normal)
        return std::nullopt;
    auto stored = read_json(m_folder, permissions_file);
    auto site = stored.find(*normal);
    if (site == stored.end() || !site->is_object())
        return std::nullopt;
    auto answer = site->find(key);
    if (answer == site->end() || !answer->is_boolean())
        return std::nullopt;
    return answer->get<bool>();
}

Result<void> ProfileStore::keep_permission(std::string_view origin, Permission permission,
                                           bool granted) const {
    const char* key = permission_key(permission);
    auto normal = normal_origin(origin);
    if (!key || !normal)
        return fail("only camera and microphone answers of a web origin are kept");
    auto stored = read_json(m_folder, permissions_file);
    // Indexing a missing origin creates a null entry, and a damaged file may hold some other type
    // there; both become an object before the key is set. Other origins and the origin's other
    // answer survive: adding a refused microphone to {"camera":true} gives both keys.
    if (!stored[*normal].is_object())
        stored[*normal] = nlohmann::json::object();
    stored[*normal][key] = granted;
    return write_json(m_folder, permissions_file, stored);
}

} // namespace qm::shell

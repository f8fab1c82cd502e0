// The rule every web view backend asks before it lets a page do more than
// show itself: which origin may do what in which mode.
#include "shell/web_rules.hpp"

#include "files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qm::shell {
namespace {

// Runs the decisions a web view takes for a page against tables of inputs and expected answers:
// permissions, links, downloads, menu items, titles, zoom and the stored profile. The two sites
// below are the shared fixtures, one reached directly and one through the proxy, and the
// permission and link tables run every row against both, with one expected column for each. The
// name overloads turn an answer into a short word, so that the tables stay readable and a failure
// prints the word. Only the profile test works with files, each time in a temporary folder.
const ServiceSite web{"https://quillmere.chat", Routing::direct, "https://quillmere.chat/app"};
const ServiceSite tor{"http://abcdefghijklmnop.onion", Routing::proxied, "http://abcdefghijklmnop.onion/app"};

// There is no default case, so a compiler that checks enum switches can report an answer added
// later. A value outside the cases falls through to "?", which no table expects, so the comparison
// fails instead of passing unnoticed.
const char* name(PermissionAnswer answer) {
    switch (answer) {
    case PermissionAnswer::grant:
        return "grant";
    case PermissionAnswer::ask_user:
        return "ask";
    case PermissionAnswer::deny:
        return "deny";
    }
    return "?";
}

// One row gives one request and its answer in each mode. The origin "service" is a marker,
// replaced by the origin of the site under test; any other text is passed on as it stands.
struct PermissionCase {
    Permission permission;
    const char* origin; // nullptr: the engine does not say
    const char* normal_web;
    const char* tor_mode;
};

TEST(WebRules, the_permission_table_row_by_row_for_the_service_and_for_everyone_else) {
    const PermissionCase cases[] = {
        {Permission::notifications, "service", "grant", "grant"},
        {Permission::camera, "service", "ask", "deny"},
        {Permission::microphone, "service", "ask", "deny"},
        {Permission::geolocation, "service", "deny", "deny"},
        {Permission::clipboard_read, "service", "deny", "deny"},
        {Permission::other, "service", "deny", "deny"},
        // A frame or a page of another origin gets nothing, in either mode.
        {Permission::notifications, "https://evil.example", "deny", "deny"},
        {Permission::camera, "https://evil.example", "deny", "deny"},
        {Permission::microphone, "https://evil.example", "deny", "deny"},
        {Permission::notifications, "http://quillmere.chat", "deny", "deny"},
        {Permission::notifications, "https://quillmere.chat.evil.example", "deny", "deny"},
        {Permission::notifications, "null", "deny", "deny"},
        {Permission::notifications, "quillmere://localhost", "deny", "deny"},
        {Permission::notifications, nullptr, "deny", "deny"},
    };
    for (const auto& c : cases) {
        for (auto [site, want] : {std::pair{&web, c.normal_web}, std::pair{&tor, c.tor_mode}}) {
            // Stays empty for the nullptr row, so the rule sees an unknown origin, not an empty
            // text. That case must be denied even for notifications, which the service itself is
            // granted.
            std::optional<std::string> origin;
            if (c.origin)
                origin = std::string(c.origin) == "service" ? site->origin : c.origin;
            // EXPECT_STREQ compares the characters; EXPECT_EQ on two const char pointers would
            // compare addresses and could fail on equal words.
            EXPECT_STREQ(name(decide_permission(*site, c.permission, origin)), want)
                << int(c.permission) << " " << origin.value_or("(unknown)") << " route " << int(site->route);
        }
    }
}

// Notifications are granted to the service in both modes, so here the answer shows only whether
// the origin matched. Letter case in scheme and host, the default port 443 and anything after the
// host make no difference; another port, user info, a trailing dot or another scheme makes it a
// different origin.
TEST(WebRules, origins_match_as_the_web_compares_them) {
    const std::pair<const char*, const char*> granted[] = {
        {"https://quillmere.chat", "grant"},     {"https://QuillMere.Chat", "grant"},
        {"https://quillmere.chat:443", "grant"}, {"HTTPS://quillmere.chat/app?x#y", "grant"},
        {"https://quillmere.chat:8443", "deny"}, {"https://user@quillmere.chat", "deny"},
        {"https://quillmere.chat.", "deny"},     {"wss://quillmere.chat", "deny"},
    };
    for (auto [origin, want] : granted)
        EXPECT_STREQ(name(decide_permission(web, Permission::notifications, std::string(origin))), want)
            << origin;
    // A site with nothing filled in grants nothing, not even to an empty origin: two blanks must
    // not count as a match.
    EXPECT_STREQ(name(decide_permission(ServiceSite{}, Permission::notifications, std::string(""))), "deny");
}

const char* name(LinkAction action) {
    switch (action) {
    case LinkAction::stay:
        return "stay";
    case LinkAction::open_in_browser:
        return "browser";
    case LinkAction::ask_then_open:
        return "ask";
    case LinkAction::ask_mail:
        return "mail";
    case LinkAction::refuse:
        return "refuse";
    }
    return "?";
}

// Both target and current may hold the "S" marker. The current address is empty where the program
// loads a page with none shown before.
struct LinkCase {
    const char* target;
    const char* current;
    Trigger trigger;
    const char* normal_web;
    const char* tor_mode;
};

TEST(WebRules, links_stay_leave_for_the_browser_ask_or_are_refused) {
    // "S" in a URL stands for the service's origin of the mode.
    const LinkCase cases[] = {
        // Within the service: stays, however it started.
        {"S/app/room/2", "S/app", Trigger::user_click, "stay", "stay"},
        {"S/app/room/2", "S/app", Trigger::new_window, "stay", "stay"},
        {"S/app/room/2", "S/app", Trigger::page, "stay", "stay"},
        // Another site, by the user: the browser; in Tor mode only after asking.
        {"https://example.org/a", "S/app", Trigger::user_click, "browser", "ask"},
        {"https://example.org/a", "S/app", Trigger::new_window, "browser", "ask"},
        {"http://example.org:8080/", "S/app", Trigger::user_click, "browser", "ask"},
        // A page-started navigation or redirect (a sign-in round trip) stays.
        {"https://login.example.org/sso", "S/app", Trigger::page, "stay", "stay"},
        // On the sign-in page, its own links stay and the way back too.
        {"https://login.example.org/next", "https://login.example.org/sso", Trigger::user_click, "stay",
         "stay"},
        {"S/app", "https://login.example.org/sso", Trigger::user_click, "stay", "stay"},
        {"https://third.example/", "https://login.example.org/sso", Trigger::user_click, "browser", "ask"},
        // Mail: asked over the normal web, refused in Tor mode, never without a click.
        {"mailto:someone@example.org", "S/app", Trigger::user_click, "mail", "refuse"},
        {"mailto:someone@example.org", "S/app", Trigger::new_window, "mail", "refuse"},
        {"mailto:someone@example.org", "S/app", Trigger::page, "refuse", "refuse"},
        // Everything else is refused.
        {"file:///etc/passwd", "S/app", Trigger::user_click, "refuse", "refuse"},
        {"file:///etc/passwd", "S/app", Trigger::page, "refuse", "refuse"},
        {"javascript:alert(1)", "S/app", Trigger::user_click, "refuse", "refuse"},
        {"steam://run/1", "S/app", Trigger::user_click, "refuse", "refuse"},
        {"tel:+100", "S/app", Trigger::new_window, "refuse", "refuse"},
        {"ftp://example.org/", "S/app", Trigger::user_click, "refuse", "refuse"},
        {"about:blank", "S/app", Trigger::new_window, "refuse", "refuse"},
        {"data:text/html,x", "S/app", Trigger::user_click, "refuse", "refuse"},
        {"not a url", "S/app", Trigger::user_click, "refuse", "refuse"},
        // The engine's own frame documents load.
        {"about:blank", "S/app", Trigger::page, "stay", "stay"},
        {"about:srcdoc", "S/app", Trigger::page, "stay", "stay"},
        {"blob:S/1234", "S/app", Trigger::page, "stay", "stay"},
        // Nothing leads to the local page, not even a click; the program may.
        {"quillmere://localhost/index.html", "S/app", Trigger::user_click, "refuse", "refuse"},
        {"quillmere://localhost/index.html", "S/app", Trigger::new_window, "refuse", "refuse"},
        {"quillmere://localhost/index.html", "S/app", Trigger::page, "refuse", "refuse"},
        {"quillmere://localhost/index.html", "", Trigger::program, "stay", "stay"},
        {"quillmere://localhost/frame.html", "quillmere://localhost/index.html", Trigger::page, "stay",
         "stay"},
        {"S/app", "quillmere://localhost/index.html", Trigger::program, "stay", "stay"},
        {"https://example.org/a", "S/app", Trigger::program, "stay", "stay"},
    };
    auto fill = [](std::string text, const ServiceSite& site) {
        if (auto at = text.find('S'); at != std::string::npos && (at == 0 || text[at - 1] == ':'))
            if (text.compare(at, 2, "S/") == 0)
                text.replace(at, 1, site.origin);
        return text;
    };
    for (const auto& c : cases) {
        for (auto [site, want] : {std::pair{&web, c.normal_web}, std::pair{&tor, c.tor_mode}}) {
            auto target = fill(c.target, *site);
            auto decision = decide_link(*site, target, fill(c.current, *site), c.trigger);
            EXPECT_STREQ(name(decision.action), want) << target << " from " << c.current << " trigger "
                                                      << int(c.trigger) << " route " << int(site->route);
            // The decision carries an address only when something outside the view is to receive
            // it. For stay and refuse it must be empty, so a caller has nothing to hand on by
            // mistake.
            bool outside = decision.action == LinkAction::open_in_browser ||
                           decision.action == LinkAction::ask_then_open ||
                           decision.action == LinkAction::ask_mail;
            EXPECT_EQ(decision.url, outside ? target : "") << target;
        }
    }
}

TEST(WebRules, away_from_the_service_is_any_other_web_page) {
    EXPECT_FALSE(away_from_service(web, "https://quillmere.chat/app"));
    EXPECT_TRUE(away_from_service(web, "https://login.example.org/sso"));
    EXPECT_FALSE(away_from_service(web, "quillmere://localhost/index.html"));
    EXPECT_FALSE(away_from_service(web, "about:blank"));
    EXPECT_TRUE(away_from_service(tor, "https://quillmere.chat/app"));
}

// The order of the arguments matters: first the address sent outside, then the new target. Only
// https turning into http with host, port, path, query and fragment unchanged counts, so port 8443
// must still be 8443 afterwards.
TEST(WebRules, the_engines_fall_back_to_http_is_the_same_address_only) {
    struct Case {
        const char* sent_outside;
        const char* target;
        bool fallback;
    };
    const Case cases[] = {
        {"https://other.example/a?b#c", "http://other.example/a?b#c", true},
        {"HTTPS://other.example/a", "http://other.example/a", true},
        {"https://other.example:8443/a", "http://other.example:8443/a", true},
        {"https://other.example/a", "http://other.example/b", false},
        {"https://other.example/a", "http://another.example/a", false},
        {"https://other.example/a", "https://other.example/a", false},
        {"http://other.example/a", "http://other.example/a", false},
        {"http://other.example/a", "https://other.example/a", false},
        {"mailto:someone@example.org", "http://someone@example.org", false},
        {"", "http://other.example/a", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_upgrade_fallback(c.sent_outside, c.target), c.fallback)
            << c.sent_outside << " " << c.target;
}

// Both slash kinds separate parts, whatever the platform. "../../.bashrc" is cut to ".bashrc" and
// then loses its leading dot; "dir/" leaves an empty last part and becomes "download". Control
// characters are dropped, while inner spaces and UTF-8 bytes stay.
TEST(WebRules, a_download_is_offered_under_its_last_name_part_only) {
    const std::pair<const char*, const char*> cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../.bashrc", "bashrc"},
        {"/etc/cron.d/job", "job"},
        {"C:\\Users\\x\\evil.exe", "evil.exe"},
        {"a/b\\c.txt", "c.txt"},
        {"line\nbreak\t.txt", "linebreak.txt"},
        {"  ..hidden", "hidden"},
        {"name. . ", "name"},
        {"..", "download"},
        {"dir/", "download"},
        {"", "download"},
        {"caf\xc3\xa9 menu.txt", "caf\xc3\xa9 menu.txt"},
    };
    for (auto [suggested, want] : cases)
        EXPECT_EQ(download_file_name(suggested), want) << suggested;
    EXPECT_EQ(download_note(tor), tor_download_note);
    EXPECT_EQ(download_note(web), "");
}

// Separators are dropped as well, so a menu filtered by this rule shows its kept items without
// dividers.
TEST(WebRules, the_context_menu_keeps_only_the_editing_and_copying_items) {
    for (auto kept : {MenuAction::copy, MenuAction::cut, MenuAction::paste, MenuAction::select_all,
                      MenuAction::copy_link, MenuAction::copy_image, MenuAction::spelling_guess})
        EXPECT_TRUE(keep_menu_item(kept)) << int(kept);
    EXPECT_FALSE(keep_menu_item(MenuAction::other));
    EXPECT_FALSE(keep_menu_item(MenuAction::separator));
}

// The brackets must open the title, be closed and hold digits only. Zero counts as no number, and
// so does an eight-digit one, while six digits still pass.
TEST(WebRules, the_unread_count_comes_from_a_leading_number_in_brackets) {
    const std::pair<const char*, std::optional<unsigned>> cases[] = {
        {"(3) Quillmere", 3u},       {"(12) #general", 12u},          {"(999999) x", 999999u},
        {"Quillmere", std::nullopt}, {"(0) Quillmere", std::nullopt}, {"() x", std::nullopt},
        {"(3a) x", std::nullopt},    {"x (3)", std::nullopt},         {"(3", std::nullopt},
        {"(-1) x", std::nullopt},    {"(12345678) x", std::nullopt},  {"", std::nullopt},
    };
    for (auto [title, want] : cases)
        EXPECT_EQ(unread_count(title), want) << title;
    EXPECT_EQ(tray_tooltip("Quillmere", 3u), "Quillmere: 3 unread");
    EXPECT_EQ(tray_tooltip("Quillmere", std::nullopt), "Quillmere");
}

TEST(WebRules, zoom_steps_through_the_levels_and_stops_at_the_ends) {
    EXPECT_DOUBLE_EQ(next_zoom(1.0, ZoomStep::in), 1.1);
    EXPECT_DOUBLE_EQ(next_zoom(1.0, ZoomStep::out), 0.9);
    EXPECT_DOUBLE_EQ(next_zoom(1.05, ZoomStep::in), 1.1);
    EXPECT_DOUBLE_EQ(next_zoom(1.05, ZoomStep::out), 1.0);
    EXPECT_DOUBLE_EQ(next_zoom(3.0, ZoomStep::in), 3.0);
    EXPECT_DOUBLE_EQ(next_zoom(0.5, ZoomStep::out), 0.5);
    EXPECT_DOUBLE_EQ(next_zoom(2.5, ZoomStep::reset), 1.0);
}

TEST(WebRules, the_profile_keeps_zoom_and_camera_answers_in_its_own_folder) {
    test::TempDir dir;
    ProfileStore store(dir.path());
    EXPECT_DOUBLE_EQ(store.zoom(), 1.0);
    EXPECT_FALSE(store.permission("https://quillmere.chat", Permission::camera));

    ASSERT_TRUE(store.set_zoom(1.25));
    // Kept under a differently written origin and read back below under the plain one, so both
    // spellings must lead to the same entry.
    ASSERT_TRUE(store.keep_permission("https://QuillMere.chat:443", Permission::camera, true));
    ASSERT_TRUE(store.keep_permission("https://quillmere.chat", Permission::microphone, false));

    // A second store on the same folder can know the answers only from disk, which shows that the
    // setters wrote them out.
    ProfileStore again(dir.path());
    EXPECT_DOUBLE_EQ(again.zoom(), 1.25);
    EXPECT_EQ(again.permission("https://quillmere.chat", Permission::camera), true);
    // A kept refusal is an answer of its own: an empty optional would not equal false, so this
    // tells "refused" from "never asked".
    EXPECT_EQ(again.permission("https://quillmere.chat", Permission::microphone), false);
    EXPECT_FALSE(again.permission("https://evil.example", Permission::camera));
    EXPECT_FALSE(again.keep_permission("https://quillmere.chat", Permission::geolocation, true));
    // Another profile (the other mode's) shares nothing.
    test::TempDir other;
    EXPECT_DOUBLE_EQ(ProfileStore(other.path()).zoom(), 1.0);
    EXPECT_FALSE(ProfileStore(other.path()).permission("https://quillmere.chat", Permission::camera));

    // A damaged or absurd file is no answer.
    for (const char* text : {"not json", "{\"zoom\":\"big\"}", "{\"zoom\":1e9}", "[]"}) {
        // The temporary stream closes at the end of this statement, so the text is on file before
        // the store below reads it. It overwrites the 1.25 saved earlier, and 1e9, though a valid
        // number, must also fall back to 1.0.
        std::ofstream(dir.path() / "zoom.json") << text;
        EXPECT_DOUBLE_EQ(ProfileStore(dir.path()).zoom(), 1.0) << text;
    }
}

} // namespace
} // namespace qm::shell

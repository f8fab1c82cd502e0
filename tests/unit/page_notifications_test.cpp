// The service page's Notification in Tor mode: which page gets it, and which
// of its messages the program takes.
#include "shell/page_notifications.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qm::shell {
namespace {

// Drives the page-to-program notification path as text in and text out, with no web view or
// desktop involved. One test table decides from a site's origin and routing whether the page needs
// the bridge and which address pattern goes with it. The others hand JSON messages to
// read_page_notification along with the view's current address and the run's token, and check that
// it accepts or refuses them and what it parsed. The last test covers the way back, where click
// and close events become a JSON array. The constants here are the matching site, token and
// address, so a refusal case needs to spoil just one thing.
const ServiceSite tor{"http://abcdefghijklmnop.onion", Routing::proxied, "http://abcdefghijklmnop.onion/app"};
constexpr const char* token = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr const char* page = "http://abcdefghijklmnop.onion/app";

// The defaults make a complete, acceptable message, so a case can change one argument and pin the
// refusal on it. `silent` is a string because it goes in as raw JSON: "true" becomes a boolean,
// while a value with its own quotes becomes JSON text.
std::string show(const std::string& title, const std::string& body = "b", const std::string& tag = "t",
                 const std::string& silent = "false", const std::string& with_token = token) {
    // Nothing is escaped here. A quote or backslash in an argument would change the JSON itself,
    // and a case would then be refused for the wrong reason.
    return R"({"token":")" + with_token + R"(","op":"show","title":")" + title + R"(","body":")" + body +
           R"(","tag":")" + tag + R"(","silent":)" + silent + "}";
}

// Both conditions have to hold: an https onion in Tor mode and loopback http over the direct route
// each come out false. The pattern is built whether or not the bridge is needed. It keeps scheme
// and host but drops the port, so an origin on port 8080 gives the same pattern as one without a
// port, and an empty origin gives an empty pattern.
TEST(PageNotifications, only_a_plain_http_service_in_tor_mode_gets_the_programs_notification) {
    struct Case {
        ServiceSite site;
        bool needed;
        const char* pattern;
    } cases[] = {
        {tor, true, "http://abcdefghijklmnop.onion/*"},
        {{"http://abcdefghijklmnop.onion:8080", Routing::proxied, ""},
         true,
         "http://abcdefghijklmnop.onion/*"},
        {{"https://abcdefghijklmnop.onion", Routing::proxied, ""}, false, "https://abcdefghijklmnop.onion/*"},
        // Over the normal web the engine's own decides, loopback http included.
        {{"http://127.0.0.1:18080", Routing::direct, ""}, false, "http://127.0.0.1/*"},
        {{"https://quillmere.chat", Routing::direct, ""}, false, "https://quillmere.chat/*"},
        {{"", Routing::proxied, ""}, false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(page_notifications_needed(c.site), c.needed) << c.site.origin;
        EXPECT_EQ(page_notifications_pattern(c.site), c.pattern) << c.site.origin;
    }
}

TEST(PageNotifications, a_message_is_taken_only_from_the_service_with_the_runs_token_in_its_own_shape) {
    // These sit exactly on the limits and must pass; the later cases add one more "x" to each and
    // must fail, which fixes the limits as inclusive.
    std::string long_title(page_notification_title_max, 'x');
    std::string long_body(page_notification_body_max, 'x');
    std::string long_tag(page_notification_tag_max, 'x');
    struct Case {
        const char* what;
        // The address the view is at when the message arrives. It has to match the service's
        // scheme, host and port, so a correct token sent from a subdomain or another port is still
        // refused.
        std::string current;
        // Cases that call insert(1, ...) add text just after the opening brace. The JSON stays
        // well formed, so the extra field or the excess length alone causes the refusal.
        std::string message;
        bool taken;
    } cases[] = {
        {"a notification", page, show("New message"), true},
        {"the longest title, body and tag", page, show(long_title, long_body, long_tag), true},
        {"an empty title", page, show(""), true},
        // Where the view is.
        {"another host of the onion", "http://www.abcdefghijklmnop.onion/app", show("m"), false},
        {"https of the onion", "https://abcdefghijklmnop.onion/app", show("m"), false},
        {"another port", "http://abcdefghijklmnop.onion:81/app", show("m"), false},
        {"the local page", "quillmere://localhost/index.html", show("m"), false},
        {"no page", "", show("m"), false},
        // The token.
        {"a guessed token", page, show("m", "b", "t", "false", "0f1e2d3c4b5a69788796a5b4c3d2e1f1"), false},
        {"a part of the token", page, show("m", "b", "t", "false", "0f1e2d3c4b5a6978"), false},
        {"an empty token", page, show("m", "b", "t", "false", ""), false},
        {"no token", page, R"({"op":"listen"})", false},
        {"a token that is a number", page, R"({"token":1,"op":"listen"})", false},
        // Shape and sizes.
        {"a title too long", page, show(long_title + "x"), false},
        {"a body too long", page, show("m", long_body + "x"), false},
        {"a tag too long", page, show("m", "b", long_tag + "x"), false},
        {"silent as text", page, show("m", "b", "t", "\"yes\""), false},
        {"a title that is a number", page,
         R"({"token":")" + std::string(token) +
             R"(","op":"show","title":5,"body":"","tag":"","silent":false})",
         false},
        {"a field more", page, show("m").insert(1, R"("icon":"x",)"), false},
        {"a field less", page, R"({"token":")" + std::string(token) + R"(","op":"show","title":"m"})", false},
        {"a message too long, in white space", page,
         show("m").insert(1, std::string(page_notification_message_max, ' ')), false},
        {"not UTF-8", page, show("\xff\xfe"), false},
        {"not JSON", page, "{token", false},
        {"an array", page, "[]", false},
        {"an unknown op", page, R"({"token":")" + std::string(token) + R"(","op":"open"})", false},
        {"listen", page, R"({"token":")" + std::string(token) + R"(","op":"listen"})", true},
        {"listen with more", page, R"({"token":")" + std::string(token) + R"(","op":"listen","id":1})",
         false},
    };
    for (const auto& c : cases) {
        auto read = read_page_notification(tor, c.current, token, c.message);
        // The reader's error text is added only when it refused, so a wrongly refused case shows
        // its reason.
        EXPECT_EQ(read.ok(), c.taken) << c.what << (read ? "" : ": " + read.message());
    }
    auto read = read_page_notification(tor, page, token, show("New message", "Ada: hi", "thread-7", "true"));
    // Stops the test here on a refusal, since the lines below dereference the result.
    ASSERT_TRUE(read);
    EXPECT_EQ(read->op, PageNotificationOp::show);
    EXPECT_EQ(read->title, "New message");
    EXPECT_EQ(read->body, "Ada: hi");
    EXPECT_EQ(read->tag, "thread-7");
    EXPECT_EQ(read->sound, Sound::silent);
    // A run without a token takes nothing, not even an empty token.
    EXPECT_FALSE(read_page_notification(tor, page, "", show("m", "b", "t", "false", "")));
}

TEST(PageNotifications, a_close_names_one_notification_by_the_desktops_id) {
    struct Case {
        const char* id;
        // Ids fill an unsigned 32-bit range without zero: 4294967295 is the largest taken, and
        // 4294967296, which would wrap to 0 if narrowed, is refused.
        std::optional<std::uint32_t> taken; // nullopt: refused
    } cases[] = {{"7", 7u},
                 {"4294967295", 4294967295u},
                 {"0", std::nullopt},
                 {"-1", std::nullopt},
                 {"1.5", std::nullopt},
                 {"\"7\"", std::nullopt},
                 {"4294967296", std::nullopt},
                 {"null", std::nullopt}};
    for (const auto& c : cases) {
        auto read = read_page_notification(
            tor, page, token, R"({"token":")" + std::string(token) + R"(","op":"close","id":)" + c.id + "}");
        // ASSERT rather than EXPECT, because a message accepted against expectation would
        // otherwise reach `*c.taken` while it is empty.
        ASSERT_EQ(read.ok(), c.taken.has_value()) << c.id;
        if (read) {
            EXPECT_EQ(read->op, PageNotificationOp::close);
            EXPECT_EQ(read->id, *c.taken);
        }
    }
}

// The output is compared as exact text, so key order and spacing count too. No events still gives
// a valid empty array, and a click followed by a close of the same id stays two entries.
TEST(PageNotifications, the_listener_hears_each_click_and_close_in_order) {
    EXPECT_EQ(page_notification_events({}), "[]");
    EXPECT_EQ(
        page_notification_events({{PageNotificationEvent::click, 3}, {PageNotificationEvent::close, 3}}),
        R"([{"event":"click","id":3},{"event":"close","id":3}])");
}

} // namespace
} // namespace qm::shell

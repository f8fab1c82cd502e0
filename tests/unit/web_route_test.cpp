// The engine-neutral pieces a web view backend decides with: which origin a
// URL lies in (the bridge's sender check), which asset a local URL asks
// for, the browser switches for a window's proxy, what a page may ask of
// the engine, and the message bridge's wire format.
#include "shell/browser_arguments.hpp"
#include "shell/local_origin.hpp"
#include "shell/message_bridge.hpp"

#include "shell/page_requests.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>
#endif

namespace qm::shell {
namespace {

struct OriginCase {
    const char* url;
    bool local;
    const char* asset; // nullptr: not a local asset URL
};

TEST(LocalOrigin, only_urls_exactly_in_the_local_origin_are_local_and_every_path_is_an_asset) {
    const OriginCase cases[] = {
        {"quillmere://localhost/index.html", true, "/index.html"},
        {"quillmere://localhost/", true, "/"},
        {"quillmere://localhost", true, "/"},
        {"quillmere://localhost/a/b?x=1#top", true, "/a/b"},
        {"quillmere://localhost?x", true, "/"},
        {"quillmere://localhost#frag", true, "/"},
        {"quillmere://localhost:80/index.html", false, nullptr},
        {"quillmere://localhost./index.html", false, nullptr},
        {"quillmere://localhost.evil/index.html", false, nullptr},
        {"quillmere://user@localhost/index.html", false, nullptr},
        {"quillmere://evil@localhost/", false, nullptr},
        {"quillmere://localhost\\@evil/", false, nullptr},
        {"QUILLMERE://localhost/", false, nullptr},
        {"quillmere://LOCALHOST/", false, nullptr},
        {"quillmere:localhost/index.html", false, nullptr},
        {"quillmere:/localhost/index.html", false, nullptr},
        {"https://localhost/index.html", false, nullptr},
        {"https://quillmere.chat/app", false, nullptr},
        {"http://vrqp5frfh22fbq3zcxtuedsh7woxjh6jmjf6lcha7dtssd3f6ag6idqd.onion/app", false, nullptr},
        {"about:blank", false, nullptr},
        {"", false, nullptr},
        {"quillmere://", false, nullptr},
    };
    for (const auto& c : cases) {
        // A URL without an origin gives an empty optional, which equals no value, so "about:blank"
        // and "" come out as not local without a case of their own.
        EXPECT_EQ(url_origin(c.url) == local_origin, c.local) << c.url;
        auto key = local_asset_key(c.url);
        // With value_or a missing key fails as a readable mismatch instead of reading an empty
        // optional.
        if (c.asset)
            EXPECT_EQ(key.value_or("(none)"), c.asset) << c.url;
        else
            EXPECT_FALSE(key) << c.url;
    }
}

TEST(LocalOrigin, a_remote_origin_is_what_the_url_names_and_userinfo_has_none) {
    // Path and query are dropped from an origin, while a port that is written out stays part of
    // it, as ":8080" does below.
    EXPECT_EQ(url_origin("https://quillmere.chat/app?x").value_or(""), "https://quillmere.chat");
    EXPECT_EQ(url_origin("http://a.onion:8080/app").value_or(""), "http://a.onion:8080");
    // Userinfo makes the whole result empty rather than being stripped. Stripping it would give
    // this URL the same origin as the plain address.
    EXPECT_FALSE(url_origin("https://user:pw@quillmere.chat/"));
    EXPECT_FALSE(url_origin("about:blank"));
    // What the bridge then decides: only the local origin passes.
    EXPECT_NE(url_origin("https://quillmere.chat/app").value_or(""), local_origin);
}

// How the WebView2 view knows its own load when the engine reports it back.
TEST(LocalOrigin, an_address_is_the_same_however_the_engine_writes_its_scheme_host_and_empty_path) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"quillmere://localhost", "quillmere://localhost/", true},
        {"quillmere://localhost?x=1", "quillmere://localhost/?x=1", true},
        {"HTTP://Example.ONION/app", "http://example.onion/app", true},
        {"http://example.onion/app#top", "http://example.onion/app", true},
        {"http://example.onion/app", "http://example.onion/App", false},
        {"http://example.onion/app", "http://example.onion/app/", false},
        {"http://example.onion/app", "http://example.onion:80/app", false},
        {"http://example.onion/app", "https://example.onion/app", false},
        {"http://example.onion/a%20b", "http://example.onion/a b", false},
        {"about:blank", "about:blank", true},
        {"about:blank", "ABOUT:blank", false},
        {"", "quillmere://localhost/", false},
    };
    for (const auto& [a, b, same] : cases) {
        EXPECT_EQ(same_address(a, b), same) << a << " | " << b;
        EXPECT_EQ(same_address(b, a), same) << b << " | " << a;
    }
}

// A command line split as a Windows program splits its own: the real
// CommandLineToArgvW under Windows (and Wine), elsewhere its documented rules
// (whitespace outside quotes ends an argument; 2n backslashes before a quote
// give n and the quote opens or closes; 2n+1 give n and a literal quote;
// "" inside quotes is a literal quote).
std::vector<std::string> split_command_line(const std::string& arguments) {
    std::vector<std::string> args;
#ifdef _WIN32
    int count = 0;
    std::wstring line = L"engine.exe " + std::wstring(arguments.begin(), arguments.end());
    wchar_t** parsed = ::CommandLineToArgvW(line.c_str(), &count);
    for (int i = 1; i < count; ++i)
        args.push_back(std::string(parsed[i], parsed[i] + std::wcslen(parsed[i])));
    ::LocalFree(parsed);
#else
    std::string current;
    bool in_argument = false;
    bool quoted = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        char c = arguments[i];
        if (c == '\\') {
            std::size_t run = arguments.find_first_not_of('\\', i) - i;
            if (i + run < arguments.size() && arguments[i + run] == '"') {
                current.append(run / 2, '\\');
                if (run % 2)
                    current.push_back('"');
                else
                    quoted = !quoted;
                i += run;
            } else {
                current.append(run, '\\');
                i += run - 1;
            }
            in_argument = true;
        } else if (c == '"') {
            if (quoted && i + 1 < arguments.size() && arguments[i + 1] == '"') {
                current.push_back('"');
                ++i;
            } else {
                quoted = !quoted;
            }
            in_argument = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (in_argument)
                args.push_back(std::exchange(current, {}));
            in_argument = false;
        } else {
            current.push_back(c);
            in_argument = true;
        }
    }
    if (in_argument)
        args.push_back(current);
#endif
    return args;
}

TEST(BrowserArguments, tor_mode_proxies_everything_and_resolves_nothing_here_normal_web_adds_nothing) {
    WindowSpec tor;
    tor.proxy = "socks5://127.0.0.1:19050";
    // Each switch arrives as one argument, the resolver rule with its spaces.
    EXPECT_EQ(split_command_line(browser_arguments(tor)),
              (std::vector<std::string>{"--proxy-server=socks5://127.0.0.1:19050",
                                        "--proxy-bypass-list=<-loopback>",
                                        "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
                                        "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"}));
    WindowSpec web;
    EXPECT_EQ(browser_arguments(web), "");
}

// Tor mode counts a plain-http service as a secure context, its own origin
// and nothing more; an origin that could split, widen or end the switch
// gets none. Each line must still split into the switches it was built from.
TEST(BrowserArguments, a_plain_http_service_through_the_proxy_is_a_secure_context_its_exact_origin_only) {
    const std::vector<std::string> proxied{"--proxy-server=socks5://127.0.0.1:19050",
                                           "--proxy-bypass-list=<-loopback>",
                                           "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
                                           "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"};
    const std::string secure = "--unsafely-treat-insecure-origin-as-secure=";
    const std::pair<const char*, const char*> cases[] = {
        {"http://abcdefgh.onion", "http://abcdefgh.onion"},
        {"HTTP://AbcDefgh.Onion:8080", "http://abcdefgh.onion:8080"},
        {"http://abcdefgh.onion:65535", "http://abcdefgh.onion:65535"},
        {"https://abcdefgh.onion", nullptr}, // secure already
        {"quillmere://localhost", nullptr},
        {"", nullptr},
        {"http://", nullptr},
        {"http://abcdefgh.onion,http://evil.example", nullptr},
        {"http://abcdefgh.onion --no-sandbox", nullptr},
        {"http://abcdefgh.onion\t--no-sandbox", nullptr},
        {"http://abc\"defgh.onion", nullptr},
        {"http://*.onion", nullptr},
        {"http://abcdefgh.onion/app", nullptr},
        {"http://abcdefgh.onion?x", nullptr},
        {"http://me@abcdefgh.onion", nullptr},
        {"http://[::1]:80", nullptr},
        {"http://abcdefgh.onion:", nullptr},
        {"http://abcdefgh.onion:80x", nullptr},
        {"http://abcdefgh.onion:65536", nullptr},
        {"http://abcdefgh.onion:8080:1", nullptr},
        {"http://.onion", nullptr},
        {"http://-x.onion", nullptr},
        {"http://\xc3\xa9t\xc3\xa9.onion", nullptr},
    };
    for (const auto& [origin, expected] : cases) {
        WindowSpec tor;
        tor.proxy = "socks5://127.0.0.1:19050";
        tor.site.origin = origin;
        tor.site.route = Routing::proxied;
        auto want = proxied;
        if (expected)
            want.push_back(secure + expected);
        EXPECT_EQ(split_command_line(browser_arguments(tor)), want) << origin;
    }
    // Over the normal web the engine's own rules stand, whatever the origin.
    WindowSpec web;
    web.site.origin = "http://abcdefgh.onion";
    EXPECT_EQ(browser_arguments(web), "");
}

// The splitter above is the yardstick: it must split as Windows does.
TEST(BrowserArguments, the_splitter_follows_the_windows_rules) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"a b\tc", {"a", "b", "c"}},    {"\"a b\" c", {"a b", "c"}},
        {"--x=\"1 2\"3", {"--x=1 23"}}, {"a\\\\\"b c\"", {"a\\b c"}},
        {"a\\\"b", {"a\"b"}},           {"a\\b", {"a\\b"}},
        {"\"a\"\"b\"", {"a\"b"}},       {"\"\"", {""}},
    };
    for (const auto& [line, expected] : cases)
        EXPECT_EQ(split_command_line(line), expected) << line;
}

TEST(PageRequests, through_a_proxy_every_request_is_refused_directly_the_engine_asks) {
    struct Case {
        PageRequest request;
        Routing routing;
        PageAnswer answer;
    };
    const Case cases[] = {
        {PageRequest::permission, Routing::proxied, PageAnswer::refuse},
        {PageRequest::download, Routing::proxied, PageAnswer::refuse},
        {PageRequest::external_program, Routing::proxied, PageAnswer::refuse},
        {PageRequest::permission, Routing::direct, PageAnswer::engine_prompt},
        {PageRequest::download, Routing::direct, PageAnswer::engine_prompt},
        {PageRequest::external_program, Routing::direct, PageAnswer::engine_prompt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decide_page_request(c.request, c.routing), c.answer)
            << int(c.request) << " " << int(c.routing);
}

TEST(PageRequests, only_schemes_the_engine_loads_itself_are_not_external) {
    const std::pair<const char*, bool> cases[] = {
        {"mailto:someone@example.com", true},
        {"MAILTO:someone@example.com", true},
        {"ms-settings:privacy", true},
        {"steam://run/1", true},
        {"tel:+100", true},
        {"edge://settings", true},
        {"http://example.onion/app", false},
        {"HTTPS://quillmere.chat/app", false},
        {"quillmere://localhost/", false},
        {"about:blank", false},
        {"data:text/html,x", false},
        {"blob:https://quillmere.chat/1", false},
        {"file:///C:/x.html", false},
        {"", false},
        {"relative/path", false},
        {":nothing", false},
    };
    for (const auto& [url, external] : cases)
        EXPECT_EQ(is_external_scheme(url), external) << url;
}

TEST(MessageBridge, calls_parse_only_in_their_exact_shape) {
    auto call = parse_bridge_call(R"({"id":7,"command":"tor_status","args":"{}"})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->id, 7);
    EXPECT_EQ(call->command, "tor_status");
    // The arguments travel as JSON text inside a JSON string, and parsing the call leaves that
    // inner text untouched.
    EXPECT_EQ(call->args_json, "{}");
    // Nearly every row breaks one rule of the shape: a field is missing, the id is text or a
    // fraction, the command is a number, or args is an object where text is required. The first
    // three are not a JSON object at all.
    const char* malformed[] = {
        "",
        "not json",
        "[]",
        R"({"command":"tor_status","args":"{}"})",
        R"({"id":"7","command":"tor_status","args":"{}"})",
        R"({"id":1.5,"command":"tor_status","args":"{}"})",
        R"({"id":7,"command":5,"args":"{}"})",
        R"({"id":7,"command":"tor_status","args":{}})",
        R"({"id":7,"command":"tor_status"})",
    };
    for (const char* text : malformed)
        EXPECT_FALSE(parse_bridge_call(text)) << text;
}

TEST(MessageBridge, replies_carry_the_id_and_the_value_or_the_error_as_text) {
    auto ok = nlohmann::json::parse(bridge_reply(3, true, R"({"progress":5})"));
    // The value stays a string that holds JSON, so its reader has to parse it a second time.
    // Comparing parsed objects ignores key order but still fails on an extra or missing key.
    EXPECT_EQ(ok, (nlohmann::json{{"id", 3}, {"ok", true}, {"value", R"({"progress":5})"}}));
    auto rejected = nlohmann::json::parse(bridge_reply(4, false, "this page may not call the app"));
    EXPECT_EQ(rejected,
              (nlohmann::json{{"id", 4}, {"ok", false}, {"error", "this page may not call the app"}}));
    // Invalid UTF-8 in a payload still gives a reply the page can parse.
    auto replaced = nlohmann::json::parse(bridge_reply(5, false, "bad \xff byte"));
    // The byte 0xff can't occur in UTF-8. It becomes U+FFFD, the three bytes EF BF BD, and the
    // text on both sides is kept.
    EXPECT_EQ(replaced["error"], "bad \xEF\xBF\xBD byte");
}

// An address handed to a script as a literal stays one literal, whatever it holds.
TEST(MessageBridge, script_strings_quote_everything_a_script_would_read) {
    for (std::string text :
         {std::string("http://example.onion/app"), std::string(R"(a"b\c)"), std::string("line\nbreak"),
          std::string("sep\u2028arator"), std::string("</script><script>x()")}) {
        std::string literal = script_string(text);
        // A literal of one lone quote would pass both the front and the back check, and an empty
        // one has no front to read, so the length is settled first.
        ASSERT_GE(literal.size(), 2u);
        EXPECT_EQ(literal.front(), '"');
        EXPECT_EQ(literal.back(), '"');
        // Reading the literal back as JSON proves that escaping lost nothing: the newline in
        // "line\nbreak" is written as a backslash and an n, and returns as one character.
        EXPECT_EQ(nlohmann::json::parse(literal), text) << literal;
        // Only ASCII: no raw line separator that ends a script's string early.
        for (unsigned char byte : literal)
            EXPECT_LT(byte, 0x80) << literal;
        // A raw newline is ASCII and would get through the byte check above, so it needs its own.
        EXPECT_EQ(literal.find('\n'), std::string::npos) << literal;
    }
}

} // namespace
} // namespace qm::shell

// A message the onion page's Notification posts, whatever its bytes: reading
// it never crashes; one taken has its operation's fields within their sizes
// and reads back the same when written again; and the same bytes are never
// taken from a view on another origin, and when taken, never with another
// token or none. The
// bytes are tried as a whole message and as a notification's title.

#include "base/utf8.hpp"
#include "shell/page_notifications.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

using namespace qm::shell;

const ServiceSite site{"http://abcdefghijklmnop.onion", Routing::proxied,
                       "http://abcdefghijklmnop.onion/app"};
constexpr std::string_view page = "http://abcdefghijklmnop.onion/app";
constexpr std::string_view token = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

void check_message(std::string_view text) {
    auto read = read_page_notification(site, page, token, text);
    for (std::string_view elsewhere :
         {"http://www.abcdefghijklmnop.onion/app", "https://abcdefghijklmnop.onion/",
          "http://abcdefghijklmnop.onion:81/", "quillmere://localhost/", ""})
        check(!read_page_notification(site, elsewhere, token, text));
    if (!read)
        return;
    // Taken with the run's token: with any other, or none, it is not.
    check(!read_page_notification(site, page, "0f1e2d3c4b5a69788796a5b4c3d2e1f1", text));
    check(!read_page_notification(site, page, "", text));
    check(text.size() <= page_notification_message_max);
    nlohmann::json again{{"token", std::string(token)}};
    switch (read->op) {
    case PageNotificationOp::show:
        check(read->title.size() <= page_notification_title_max &&
              read->body.size() <= page_notification_body_max &&
              read->tag.size() <= page_notification_tag_max);
        again.update({{"op", "show"},
                      {"title", read->title},
                      {"body", read->body},
                      {"tag", read->tag},
                      {"silent", read->sound == Sound::silent}});
        break;
    case PageNotificationOp::close:
        check(read->id != 0);
        again.update({{"op", "close"}, {"id", read->id}});
        break;
    case PageNotificationOp::listen:
        again.update({{"op", "listen"}});
        break;
    }
    auto back = read_page_notification(site, page, token, again.dump());
    check(back && back->op == read->op && back->title == read->title && back->body == read->body &&
          back->tag == read->tag && back->sound == read->sound && back->id == read->id);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_message(text);

    // As a title: taken exactly when it is text (UTF-8) of the title's size.
    nlohmann::json message{{"token", std::string(token)},
                           {"op", "show"},
                           {"title", std::string(text)},
                           {"body", ""},
                           {"tag", ""},
                           {"silent", false}};
    std::string written = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto read = read_page_notification(site, page, token, written);
    if (qm::valid_utf8(text))
        check(read.ok() == (size <= page_notification_title_max) && (!read || read->title == text));
    return 0;
}

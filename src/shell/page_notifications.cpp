/*
 * Reads the JSON messages with which a page asks for notifications, and writes the JSON that tells
 * it of clicks and closes. A message is judged in a fixed order: the view's current address, the
 * length, the token, and only then the operation and its fields. Each operation accepts its exact
 * set of keys and nothing more. The remaining functions tell whether a site needs this path and
 * which address pattern covers its pages.
 */
#include "shell/page_notifications.hpp"

#include "shell/local_origin.hpp"

#include <nlohmann/json.hpp>

#include <initializer_list>

namespace qm::shell {

namespace {

// Compares every byte whatever the first difference, so the time a refusal
// takes says nothing of how much of the token a guess got right.
bool same_token(std::string_view a, std::string_view b) {
    // Two empty tokens do not match either, so an empty token on the program's side lets no
    // message through.
    if (a.size() != b.size() || a.empty())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// Whether the object holds exactly these keys.
bool has_exactly(const nlohmann::json& object, std::initializer_list<const char*> keys) {
    // Keys in a parsed object are unique, so an equal count with each key present leaves no room
    // for an extra one.
    if (object.size() != keys.size())
        return false;
    for (const char* key : keys)
        if (!object.contains(key))
            return false;
    return true;
}

// at() throws on a missing key, so callers run has_exactly() first. The limit counts UTF-8 bytes
// and not characters: "é" takes 2.
std::optional<std::string> text(const nlohmann::json& object, const char* key, std::size_t longest) {
    const auto& value = object.at(key);
    if (!value.is_string() || value.get_ref<const std::string&>().size() > longest)
        return std::nullopt;
    return value.get<std::string>();
}

} // namespace

bool page_notifications_needed(const ServiceSite& site) {
    return plain_http_service_origin(site).has_value();
}

std::string page_notifications_pattern(const ServiceSite& site) {
    auto origin = url_origin(site.origin);
    if (!origin)
        return {};
    // The pattern has no port: the host alone, which the program checks
    // again, port and all, for every message.
    auto scheme_end = origin->find("://") + 3;
    auto host_end = origin->find(':', scheme_end);
    return origin->substr(0, host_end) + "/*";
}

Result<PageNotificationMessage> read_page_notification(const ServiceSite& site, std::string_view current_url,
                                                       std::string_view token, std::string_view message) {
    // The address is an argument of its own, so nothing written in the message can affect this
    // test.
    if (decide_permission(site, Permission::notifications, url_origin(current_url)) !=
        PermissionAnswer::grant)
        return fail("the view is not on the service's origin");
    // Comes before the parse, so an overlong text is never parsed.
    if (message.size() > page_notification_message_max)
        return fail("the message is too long");
    // With exceptions off, malformed JSON gives a discarded value, which is not an object and
    // fails the next test.
    auto json = nlohmann::json::parse(message, nullptr, false);
    if (!json.is_object() || !json.contains("token") || !json["token"].is_string() ||
        !same_token(json["token"].get_ref<const std::string&>(), token))
        return fail("the message does not carry this run's token");
    if (!json.contains("op") || !json["op"].is_string())
        return fail("the message names no operation");
    const auto& op = json["op"].get_ref<const std::string&>();
    PageNotificationMessage read;
    if (op == "show") {
        if (!has_exactly(json, {"token", "op", "title", "body", "tag", "silent"}) ||
            !json["silent"].is_boolean())
            return fail("a notification's fields are not title, body, tag and silent");
        auto title = text(json, "title", page_notification_title_max);
        auto body = text(json, "body", page_notification_body_max);
        auto tag = text(json, "tag", page_notification_tag_max);
        if (!title || !body || !tag)
            return fail("a notification's title, body or tag is not text of its size");
        read.op = PageNotificationOp::show;
        read.title = std::move(*title);
        read.body = std::move(*body);
        read.tag = std::move(*tag);
        read.sound = json["silent"].get<bool>() ? Sound::silent : Sound::play;
        return read;
    }
    if (op == "close") {
        // operator[] would add a missing key to this object, so contains() is asked first; the
        // null used instead is no unsigned number. Ids run from 1 to 4294967295: 0, -1, 1.5 and
        // 4294967296 are refused, and the narrowing below loses nothing.
        const auto& id = json.contains("id") ? json["id"] : nlohmann::json();
        if (!has_exactly(json, {"token", "op", "id"}) || !id.is_number_unsigned() ||
            id.get<std::uint64_t>() == 0 || id.get<std::uint64_t>() > UINT32_MAX)
            return fail("a close names no notification");
        read.op = PageNotificationOp::close;
        read.id = id.get<std::uint32_t>();
        return read;
    }
    if (op == "listen") {
        if (!has_exactly(json, {"token", "op"}))
            return fail("a listen carries nothing else");
        read.op = PageNotificationOp::listen;
        return read;
    }
    return fail("an unknown operation");
}

std::string page_notification_events(const std::vector<PageNotificationHappening>& happened) {
    // Made an array from the start, so that an empty list gives "[]" and not "null".
    auto out = nlohmann::json::array();
    for (const auto& one : happened)
        out.push_back(
            {{"event", one.event == PageNotificationEvent::click ? "click" : "close"}, {"id", one.id}});
    return out.dump();
}

} // namespace qm::shell

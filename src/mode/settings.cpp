#include "mode/settings.hpp"

#include "base/utf8.hpp"
#include "bridges/bridge_line.hpp"
#include "os/files.hpp"
#include "os/folders.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

namespace qm {

namespace {

// The grammar of RFC 8259 over the whole text, and what the top-level
// object's `tor` members hold. Values are checked, never converted: a number
// of any size and any escape, a lone surrogate's included, are fine here.
// Containers are tracked on a stack of our own, so any depth that fits in the
// file is read without recursion.
class JsonScan {
public:
    explicit JsonScan(std::string_view text) : m_text(text) {}

    // The document is exactly one value, with white space around it.
    bool well_formed() {
        if (!value())
            return false;
        skip_white_space();
        return m_at == m_text.size();
    }

    // The top level is an object, and its last `tor` member holds a boolean.
    std::optional<bool> tor() const { return m_tor; }
    // The text of the top-level object's last `bridges` member's value.
    std::optional<std::string_view> bridges() const { return m_bridges; }

private:
    enum class Container : char { object, array };

    bool value() {
        for (;;) {
            skip_white_space();
            bool top_level_member = m_open.size() == 1 && m_open.back() == Container::object;
            bool for_tor = top_level_member && m_key == Key::tor;
            if (for_tor)
                m_tor.reset(); // the last occurrence counts, whatever it holds
            if (top_level_member && m_key == Key::bridges) {
                m_bridges.reset();
                m_bridges_from = m_at;
                m_in_bridges = true;
            }
            char c = peek();
            if (c == '{' || c == '[') {
                ++m_at;
                m_open.push_back(c == '{' ? Container::object : Container::array);
                skip_white_space();
                if (peek() == (c == '{' ? '}' : ']')) {
                    ++m_at;
                    m_open.pop_back();
                } else if (c == '{') {
                    if (!member_name())
                        return false;
                    continue;
                } else {
                    continue;
                }
            } else if (c == '"') {
                if (!string(nullptr))
                    return false;
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                if (!number())
                    return false;
            } else if (literal("true")) {
                if (for_tor)
                    m_tor = true;
            } else if (literal("false")) {
                if (for_tor)
                    m_tor = false;
            } else if (!literal("null")) {
                return false;
            }
            // After a value: the next one in its container, or the container's end.
            for (;;) {
                if (m_in_bridges && m_open.size() == 1) {
                    m_bridges = m_text.substr(m_bridges_from, m_at - m_bridges_from);
                    m_in_bridges = false;
                }
                if (m_open.empty())
                    return true;
                skip_white_space();
                bool in_object = m_open.back() == Container::object;
                char next = peek();
                if (next == ',') {
                    ++m_at;
                    if (in_object && !member_name())
                        return false;
                    break;
                }
                if (next != (in_object ? '}' : ']'))
                    return false;
                ++m_at;
                m_open.pop_back();
            }
        }
    }

    // A member's name and its colon; notes whether the name is one we read.
    bool member_name() {
        skip_white_space();
        std::string name;
        if (peek() != '"' || !string(&name))
            return false;
        m_key = name == "tor" ? Key::tor : name == "bridges" ? Key::bridges : Key::other;
        skip_white_space();
        if (peek() != ':')
            return false;
        ++m_at;
        return true;
    }

    // A string; its text into `decoded` when given. A lone surrogate becomes
    // U+FFFD there, which no name we look for holds.
    bool string(std::string* decoded) {
        ++m_at;                 // the opening quote
        std::uint32_t high = 0; // a high surrogate waiting for its low half; 0: none
        auto emit = [&](std::uint32_t code_point) {
            if (decoded)
                append_utf8(*decoded, code_point);
        };
        auto flush_high = [&] {
            if (high != 0)
                emit(0xFFFD);
            high = 0;
        };
        while (m_at < m_text.size()) {
            auto c = static_cast<unsigned char>(m_text[m_at++]);
            if (c == '"') {
                flush_high();
                return true;
            }
            if (c < 0x20)
                return false;
            if (c != '\\') {
                flush_high();
                if (decoded)
                    decoded->push_back(static_cast<char>(c));
                continue;
            }
            if (m_at >= m_text.size())
                return false;
            std::uint32_t code_point = 0;
            switch (m_text[m_at++]) {
            case '"':
                code_point = '"';
                break;
            case '\\':
                code_point = '\\';
                break;
            case '/':
                code_point = '/';
                break;
            case 'b':
                code_point = '\b';
                break;
            case 'f':
                code_point = '\f';
                break;
            case 'n':
                code_point = '\n';
                break;
            case 'r':
                code_point = '\r';
                break;
            case 't':
                code_point = '\t';
                break;
            case 'u': {
                auto unit = hex4();
                if (!unit)
                    return false;
                bool is_low = *unit >= 0xDC00 && *unit <= 0xDFFF;
                if (high != 0 && is_low) {
                    emit(0x10000 + ((high - 0xD800) << 10) + (*unit - 0xDC00));
                    high = 0;
                    continue;
                }
                flush_high();
                if (*unit >= 0xD800 && *unit <= 0xDBFF) {
                    high = *unit;
                    continue;
                }
                code_point = is_low ? 0xFFFD : *unit;
                break;
            }
            default:
                return false;
            }
            flush_high();
            emit(code_point);
        }
        return false; // no closing quote
    }

    std::optional<std::uint32_t> hex4() {
        if (m_text.size() - m_at < 4)
            return std::nullopt;
        std::uint32_t unit = 0;
        for (int k = 0; k < 4; ++k) {
            char c = m_text[m_at++];
            unit <<= 4;
            if (c >= '0' && c <= '9')
                unit |= std::uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f')
                unit |= std::uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                unit |= std::uint32_t(c - 'A' + 10);
            else
                return std::nullopt;
        }
        return unit;
    }

    // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
    bool number() {
        if (peek() == '-')
            ++m_at;
        if (peek() == '0')
            ++m_at;
        else if (!digits())
            return false;
        if (peek() == '.') {
            ++m_at;
            if (!digits())
                return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_at;
            if (peek() == '+' || peek() == '-')
                ++m_at;
            if (!digits())
                return false;
        }
        return true;
    }

    // One or more ASCII digits.
    bool digits() {
        std::size_t from = m_at;
        while (peek() >= '0' && peek() <= '9')
            ++m_at;
        return m_at > from;
    }

    bool literal(std::string_view word) {
        if (m_text.substr(m_at, word.size()) != word)
            return false;
        m_at += word.size();
        return true;
    }

    // Space, tab, line feed and carriage return only.
    void skip_white_space() {
        while (m_at < m_text.size() &&
               (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n' || m_text[m_at] == '\r'))
            ++m_at;
    }

    // The next byte, or NUL at the end (NUL is never valid here).
    char peek() const { return m_at < m_text.size() ? m_text[m_at] : '\0'; }

    static void append_utf8(std::string& out, std::uint32_t code_point) {
        if (code_point < 0x80) {
            out.push_back(static_cast<char>(code_point));
        } else if (code_point < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
            out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
        } else if (code_point < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
        }
    }

    std::string_view m_text;
    std::size_t m_at = 0;
    std::vector<Container> m_open; // the containers around the current place, innermost last
    enum class Key { other, tor, bridges };
    Key m_key = Key::other; // the name of the member whose value comes next
    std::optional<bool> m_tor;
    std::optional<std::string_view> m_bridges;
    std::size_t m_bridges_from = 0; // where the current `bridges` value begins
    bool m_in_bridges = false;
};

} // namespace

namespace {

bridges::BridgeChoice parse_bridges(std::string_view value) {
    using bridges::BridgeSet;
    auto json = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
    if (json.is_string()) {
        const auto& name = json.get_ref<const std::string&>();
        if (name == "obfs4")
            return {BridgeSet::obfs4, {}};
        if (name == "snowflake")
            return {BridgeSet::snowflake, {}};
        return {};
    }
    if (!json.is_array() || json.size() > bridges::max_bridges)
        return {};
    bridges::BridgeChoice own{BridgeSet::own, {}};
    for (const auto& line : json) {
        if (!line.is_string() || line.get_ref<const std::string&>().size() > bridges::max_line_bytes)
            return {};
        own.lines.push_back(line.get<std::string>());
    }
    return own;
}

} // namespace

Settings parse_settings(std::string_view bytes) {
    if (!valid_utf8(bytes))
        return {};
    // A byte-order mark and a NUL are not JSON white space, so the grammar
    // refuses both. Duplicate names: the last one counts.
    JsonScan scan(bytes);
    if (!scan.well_formed())
        return {};
    Settings settings;
    if (auto tor = scan.tor(); tor && !*tor)
        settings.mode = Mode::normal_web;
    if (auto value = scan.bridges())
        settings.bridges = parse_bridges(*value);
    return settings;
}

Mode parse_tor_mode(std::string_view bytes) {
    return parse_settings(bytes).mode;
}

std::string settings_text(Mode mode) {
    return mode == Mode::tor ? R"({"tor":true})" : R"({"tor":false})";
}

std::string settings_text(const Settings& settings) {
    std::string text = settings_text(settings.mode);
    using bridges::BridgeSet;
    switch (settings.bridges.set) {
    case BridgeSet::none:
        return text;
    case BridgeSet::obfs4:
        text.insert(text.size() - 1, R"(,"bridges":"obfs4")");
        return text;
    case BridgeSet::snowflake:
        text.insert(text.size() - 1, R"(,"bridges":"snowflake")");
        return text;
    case BridgeSet::own:
        break;
    }
    nlohmann::json lines = settings.bridges.lines;
    text.insert(text.size() - 1, ",\"bridges\":" + lines.dump(-1, ' ', /*ensure_ascii=*/true,
                                                              nlohmann::json::error_handler_t::replace));
    return text;
}

std::optional<std::filesystem::path> settings_path(const shell::AppHandle& app) {
    auto folder = app.config_dir();
    if (!folder)
        return std::nullopt;
    return *folder / "settings.json";
}

Settings read_settings(const shell::AppHandle& app) {
    auto path = settings_path(app);
    if (!path)
        return {};
    auto bytes = os::read_file(*path, settings_max_bytes);
    if (!bytes)
        return {};
    return parse_settings(*bytes);
}

Mode read_tor_mode(const shell::AppHandle& app) {
    return read_settings(app).mode;
}

void write_settings(const shell::AppHandle& app, const Settings& settings) {
    auto path = settings_path(app);
    if (!path)
        return;
    (void)os::make_private_folder(path->parent_path(), os::ExistingFolder::tighten);
    (void)os::write_file_synced(*path, settings_text(settings));
}

void write_tor_mode(const shell::AppHandle& app, Mode mode) {
    Settings settings = read_settings(app);
    settings.mode = mode;
    write_settings(app, settings);
}

} // namespace qm

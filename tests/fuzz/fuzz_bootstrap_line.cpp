// Feeds arbitrary bytes to the reading of Tor's output, in reads of varying
// size and with a varying limit on a line's length, and checks what comes
// out against what the rules say:
//   - the splitter yields the lines a plain split at line feeds gives (one
//     carriage return before each line feed removed, the last line as is),
//     each cut to the limit: a longer line keeps a prefix of it, at most
//     3 bytes shorter than the limit, which for UTF-8 text ends at a
//     character's end; the line after it starts after its line feed;
//   - a line is a bootstrap line exactly when it contains "Bootstrapped ", an
//     error line exactly when it is not one and contains "[err]";
//   - a bootstrap line's status is a piece of the line holding no "): ", and
//     a nonzero percentage is what its number text says;
//   - an error line's status is the whole line up to 1,024 characters;
//   - no status holds more than 1,024 characters.
// A line that is not UTF-8 (base/utf8, the check the settings fuzzer tests
// too) is skipped, as the monitor does.

#include "base/utf8.hpp"
#include "tor/bootstrap.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

// A line as the rules give it, before the cut, and whether a line feed ended it.
struct PlainLine {
    std::string bytes;
    bool ended;
};

std::vector<PlainLine> plain_split(std::string_view bytes) {
    std::vector<PlainLine> lines;
    std::size_t start = 0;
    for (;;) {
        auto end = bytes.find('\n', start);
        if (end == std::string_view::npos)
            break;
        lines.push_back({std::string(bytes.substr(start, end - start)), true});
        start = end + 1;
    }
    if (start < bytes.size())
        lines.push_back({std::string(bytes.substr(start)), false});
    return lines;
}

bool continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    for (char c : text)
        count += continuation(c) ? 0 : 1;
    return count;
}

// How many bytes the character that starts with `lead` announces.
std::size_t announced(unsigned char lead) {
    return lead >= 0xF0 && lead <= 0xF4   ? 4
           : lead >= 0xE0 && lead <= 0xEF ? 3
           : lead >= 0xC2 && lead <= 0xDF ? 2
                                          : 1;
}

// What the splitter must give for one line, with at most `limit` bytes kept:
// the first `limit` bytes, less a last character that they cut short, then,
// when a line feed ended the line, one carriage return removed.
void check_split_line(const PlainLine& plain, const std::string& got, std::size_t limit) {
    std::string_view raw = plain.bytes;
    std::size_t kept = std::min(raw.size(), limit);
    if (raw.size() > limit) {
        std::size_t start = kept;
        while (start > 0 && kept - start < 4 && continuation(raw[start - 1]))
            --start;
        if (start > 0 && announced(static_cast<unsigned char>(raw[start - 1])) > kept - start + 1)
            kept = start - 1;
        check(kept + 3 >= limit);
        // UTF-8 text is cut at a character's end, and no whole character that fits is dropped.
        if (qm::valid_utf8(raw.substr(0, std::min(raw.size(), limit + 3)))) {
            check(!continuation(raw[kept]) && qm::valid_utf8(raw.substr(0, kept)));
            check(kept + announced(static_cast<unsigned char>(raw[kept])) > limit);
        }
    }
    std::string expected(raw.substr(0, kept));
    if (plain.ended && !expected.empty() && expected.back() == '\r')
        expected.pop_back();
    check(got == expected);
}

void check_line(const std::string& line) {
    using namespace qm::tor;
    auto effect = parse_line(line);
    bool has_marker = line.find(bootstrap_marker) != std::string::npos;
    bool has_err = line.find(error_marker) != std::string::npos;
    if (has_marker) {
        check(effect.kind == LineKind::bootstrap);
        check(line.find(effect.status) != std::string::npos);
        check(effect.status.find("): ") == std::string::npos);
        auto rest = std::string_view(line).substr(line.find(bootstrap_marker) + bootstrap_marker.size());
        auto number = trim_unicode_whitespace(rest.substr(0, rest.find('%')));
        check(qm::valid_utf8(number));
        if (effect.progress != 0) {
            if (!number.empty() && number.front() == '+')
                number.remove_prefix(1);
            unsigned value = 0;
            for (char c : number) {
                check(c >= '0' && c <= '9');
                value = value * 10 + static_cast<unsigned>(c - '0');
                if (value > 255)
                    break;
            }
            check(value == effect.progress);
        }
    } else if (has_err) {
        check(effect.kind == LineKind::error);
        check(line.starts_with(effect.status));
        check(effect.status == line || characters(effect.status) == max_status_characters);
    } else {
        check(effect.kind == LineKind::other);
        check(effect.status.empty());
    }
    check(characters(effect.status) <= max_status_characters);
    (void)end_of_output_text(std::chrono::seconds(effect.progress), effect.status);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    // The first byte sets the size of each read, as a pipe may cut anywhere;
    // the second the most of one line that is kept.
    std::size_t read_size = 1 + data[0];
    std::size_t limit = 4 + data[1];
    std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

    qm::tor::LineSplitter splitter(limit);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < bytes.size(); at += read_size) {
        splitter.feed(bytes.substr(at, read_size));
        while (auto line = splitter.next_line())
            lines.push_back(*line);
    }
    if (auto last = splitter.finish())
        lines.push_back(*last);
    auto plain = plain_split(bytes);
    check(lines.size() == plain.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        check_split_line(plain[i], lines[i], limit);

    for (const auto& line : lines) {
        if (!qm::valid_utf8(line))
            continue;
        check(line.find('\n') == std::string::npos);
        check(qm::valid_utf8(qm::tor::trim_unicode_whitespace(line)));
        check_line(line);
    }
    return 0;
}

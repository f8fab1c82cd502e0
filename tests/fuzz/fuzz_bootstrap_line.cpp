// Feeds arbitrary bytes to the reading of Tor's output, in reads of varying
// size, and checks what comes out against what the rules say:
//   - the splitter yields exactly the lines a plain split at line feeds gives
//     (one carriage return before each line feed removed, the last line as is);
//   - a line is a bootstrap line exactly when it contains "Bootstrapped ", an
//     error line exactly when it is not one and contains "[err]";
//   - a bootstrap line's status is a piece of the line holding no "): ", and
//     a nonzero percentage is what its number text says;
//   - an error line's status is the whole line.
// Reading stops at the first line that is not UTF-8 (base/utf8, the check the
// settings fuzzer tests too), as the monitor does.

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

std::vector<std::string> plain_split(std::string_view bytes) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        auto end = bytes.find('\n', start);
        if (end == std::string_view::npos)
            break;
        std::string line(bytes.substr(start, end - start));
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    if (start < bytes.size())
        lines.emplace_back(bytes.substr(start));
    return lines;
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
        check(effect.status == line);
    } else {
        check(effect.kind == LineKind::other);
        check(effect.status.empty());
    }
    (void)end_of_output_text(std::chrono::seconds(effect.progress), effect.status);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The first byte sets the size of each read, as a pipe may cut anywhere.
    std::size_t read_size = 1 + data[0];
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    qm::tor::LineSplitter splitter;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < bytes.size(); at += read_size) {
        splitter.feed(bytes.substr(at, read_size));
        while (auto line = splitter.next_line())
            lines.push_back(*line);
    }
    if (auto last = splitter.finish())
        lines.push_back(*last);
    check(lines == plain_split(bytes));

    for (const auto& line : lines) {
        if (!qm::valid_utf8(line))
            break;
        check(line.find('\n') == std::string::npos);
        check(qm::valid_utf8(qm::tor::trim_unicode_whitespace(line)));
        check_line(line);
    }
    return 0;
}

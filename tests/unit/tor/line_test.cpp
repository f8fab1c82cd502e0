// One line of Tor's output and what it does to the record and the window.

#include "base/utf8.hpp"
#include "config/context.hpp"
#include "support.hpp"
#include "tor/bootstrap.hpp"
#include "tor/monitor.hpp"

#include <gtest/gtest.h>

namespace qm::test {
namespace {

// Each row runs against a fresh record preset to 77 and "before", so a row that expects 77 and
// "before" shows that its line left the record alone. A bootstrap line whose number can't be used
// is different: it still stores its description and sets progress to 0.
struct LineCase {
    const char* name;
    std::string line;
    // 0 here means that 0 was written, since the record held 77 before. For example, 255 is kept
    // as 255, while 256 no longer counts as a number and gives 0.
    int progress;       // afterwards; the record starts at 77
    std::string status; // afterwards; the record starts with "before"
    // How many times the window is sent to the onion address by this one line. Rows that end at
    // 100 or more expect 1, and 99 expects none.
    int navigations;
};

// Every number text and description rule in one place.
const LineCase line_cases[] = {
    {"tor_format",
     "Dec 21 09:10:10.000 [notice] Bootstrapped 45% (requesting_descriptors): Asking for relay descriptors",
     45, "Asking for relay descriptors", 0},
    {"two_separators", "Bootstrapped 50% (tag): first): second", 50, "first", 0},
    {"no_separator", "Bootstrapped 50% (tag) no separator", 50, "", 0},
    {"description_not_trimmed", "Bootstrapped 5% (conn):   spaced  ", 5, "  spaced  ", 0},
    {"plus_sign", "Bootstrapped +7% (t): d", 7, "d", 0},
    {"spaces_around_number", "Bootstrapped   12  % (t): d", 12, "d", 0},
    {"unicode_spaces_around_number", "Bootstrapped \u00a012\u3000\u2003% (t): d", 12, "d", 0},
    {"leading_zeros", "Bootstrapped 007% (t): d", 7, "d", 0},
    {"above_255", "Bootstrapped 256% (t): d", 0, "d", 0},
    {"far_above_255", "Bootstrapped 99999999999999999999% (t): d", 0, "d", 0},
    {"minus", "Bootstrapped -5% (t): d", 0, "d", 0},
    {"minus_zero", "Bootstrapped -0% (t): d", 0, "d", 0},
    {"letters", "Bootstrapped abc% (t): d", 0, "d", 0},
    {"sign_alone", "Bootstrapped +% (t): d", 0, "d", 0},
    {"two_signs", "Bootstrapped ++5% (t): d", 0, "d", 0},
    {"empty_number", "Bootstrapped % (t): d", 0, "d", 0},
    {"space_inside_number", "Bootstrapped 1 2% (t): d", 0, "d", 0},
    {"fraction", "Bootstrapped 99.5% (t): d", 0, "d", 0},
    {"digits_only_no_percent", "Bootstrapped 100", 100, "", 1},
    {"complete", "Bootstrapped 100% (done): Done", 100, "Done", 1},
    {"between_100_and_255", "Bootstrapped 150% (t): d", 150, "d", 1},
    {"at_255", "Bootstrapped 255% (t): d", 255, "d", 1},
    {"just_below_complete", "Bootstrapped 99% (t): d", 99, "d", 0},
    {"first_occurrence_counts", "Bootstrapped 10% (a): Bootstrapped 20% (b): c", 10, "Bootstrapped 20% (b",
     0},
    {"bootstrap_wins_over_err", "[err] Bootstrapped 30% (x): y", 30, "y", 0},
    {"word_at_end_without_space", "[notice] Still not Bootstrapped", 77, "before", 0},
    {"lower_case_word", "[notice] bootstrapped 40% (x): y", 77, "before", 0},
    {"err_alone", "[err]", 77, "[err]", 0},
    {"err_line_kept_whole", "Dec 21 09:10:15.000 [err] No, it's still there.  Exiting.", 77,
     "Dec 21 09:10:15.000 [err] No, it's still there.  Exiting.", 0},
    {"upper_case_err", "Dec 21 [ERR] something", 77, "before", 0},
    {"notice_line", "Dec 21 09:10:10.000 [notice] Opening Socks listener on 127.0.0.1:9050", 77, "before", 0},
    {"warn_line", "Dec 21 09:10:10.000 [warn] You are running Tor as root.", 77, "before", 0},
    {"empty_line", "", 77, "before", 0},
    {"err_line_clipped_to_1024_characters", "[err] " + std::string(5000, 'e'), 77,
     "[err] " + std::string(1018, 'e'), 0},
    {"description_clipped_to_1024_characters", "Bootstrapped 5% (t): " + repeat("\u00e9", 3000), 5,
     repeat("\u00e9", 1024), 0},
    {"description_of_1024_characters_kept", "Bootstrapped 5% (t): " + repeat("\u20ac", 1024), 5,
     repeat("\u20ac", 1024), 0},
};

class LineTest : public ::testing::TestWithParam<LineCase> {};

// Feeds one line straight to handle_line, without a pipe or a splitter, then compares the whole
// record and the window's navigation list.
TEST_P(LineTest, SetsRecordAndNavigates) {
    const auto& c = GetParam();
    TestApp app({});
    // A starting value that is neither 0 nor 100 keeps "untouched", "set to 0" and "complete"
    // apart in the result.
    app.tor().progress.set(77);
    app.tor().status.set("before");

    handle_line(app.tor(), app.handle(), c.line);

    EXPECT_EQ(app.tor().progress.get(), c.progress);
    EXPECT_EQ(app.tor().status.get(), c.status);
    EXPECT_EQ(app.tor().failed.get(), "") << "a line never stores a failure";
    // navigations() drains the backend before it copies the list, so a navigation that is still
    // queued is counted too.
    auto navigations = app.navigations();
    // The count is checked first and stops the test on a mismatch. The loop below alone would pass
    // on an empty list.
    ASSERT_EQ(navigations.size(), static_cast<std::size_t>(c.navigations));
    for (const auto& url : navigations)
        EXPECT_EQ(url, config::onion_url());
}

// The row's name becomes part of the test's name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, LineTest, ::testing::ValuesIn(line_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// With MainWindow::none no "main" window is created. The line must still store its progress and
// status, and navigations() then finds no such window and returns an empty list.
TEST(LineWithoutWindow, CompleteLineStillSetsTheRecord) {
    TestApp app({}, MainWindow::none);
    handle_line(app.tor(), app.handle(), "Bootstrapped 100% (done): Done");
    EXPECT_EQ(app.tor().progress.get(), 100);
    EXPECT_EQ(app.tor().status.get(), "Done");
    EXPECT_TRUE(app.navigations().empty());
}

// rfind with position 0 can only match at the very start, so it acts as a prefix check.
// ".onion/app" has 10 characters, hence the last 10 are compared, which rules out anything after
// the path.
TEST(LineOnion, AddressIsHttpOnionWithAppPath) {
    auto url = config::onion_url();
    EXPECT_EQ(url.rfind("http://", 0), 0u);
    EXPECT_NE(url.find(".onion/app"), std::string::npos);
    EXPECT_EQ(url.substr(url.size() - 10), ".onion/app") << url;
}

// ------------------------------------------------------------ line splitting

struct SplitCase {
    const char* name;
    // Each entry is fed as one separate read, so the places where the entries divide are part of
    // the case: "a\r" followed by "\nb" puts a CRLF across two reads.
    std::vector<std::string> chunks;
    std::vector<std::string> lines; // the last one from finish() when the stream ends without LF
};

const SplitCase split_cases[] = {
    {"lf", {"a\nb\n"}, {"a", "b"}},
    {"crlf", {"a\r\nb\r\n"}, {"a", "b"}},
    {"only_one_cr_removed", {"a\r\r\n"}, {"a\r"}},
    {"cr_inside_kept", {"a\rb\n"}, {"a\rb"}},
    {"empty_lines", {"\n\r\n\n"}, {"", "", ""}},
    {"last_line_without_lf", {"a\nlast"}, {"a", "last"}},
    {"last_line_cr_without_lf_kept", {"a\nlast\r"}, {"a", "last\r"}},
    {"crlf_split_across_reads", {"a\r", "\nb", "c\n"}, {"a", "bc"}},
    {"nothing", {}, {}},
    {"long_line_in_pieces",
     {std::string(9000, 'x'), std::string(9000, 'y'), "\n"},
     {std::string(9000, 'x') + std::string(9000, 'y')}},
    // At most 64 KiB of one line is kept; the rest is dropped up to its line feed.
    {"line_of_64_KiB_kept_whole", {std::string(65536, 'x') + "\nnext\n"}, {std::string(65536, 'x'), "next"}},
    {"overlong_line_cut_and_ended_at_its_lf",
     {std::string(70000, 'x') + "\r\nnext\n"},
     {std::string(65536, 'x'), "next"}},
    {"overlong_line_in_pieces",
     {std::string(40000, 'x'), std::string(40000, 'y'), std::string(90000, 'z'), "z\nnext"},
     {std::string(40000, 'x') + std::string(25536, 'y'), "next"}},
    {"cut_keeps_whole_characters", {std::string(65535, 'x') + "\u00e9\u00e9\n"}, {std::string(65535, 'x')}},
    {"overlong_last_line_without_lf", {std::string(100000, 'x')}, {std::string(65536, 'x')}},
    {"lines_after_an_overlong_one_in_the_same_read",
     {std::string(65537, 'x') + "\na\nb\n"},
     {std::string(65536, 'x'), "a", "b"}},
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

// Runs the splitter through its calling order: feed one chunk, take the lines until none is left,
// and call finish() once after the last chunk.
TEST_P(SplitTest, Lines) {
    tor::LineSplitter splitter;
    std::vector<std::string> lines;
    for (const auto& chunk : GetParam().chunks) {
        splitter.feed(chunk);
        // One chunk can complete several lines, as "a\nb\n" does, or none, so this loops until
        // next_line() has nothing more to give.
        while (auto line = splitter.next_line())
            lines.push_back(*line);
    }
    // finish() hands over an unterminated rest. After a stream that ended with a line feed, or had
    // no data, it must return nothing, or the comparison below would see an extra line.
    if (auto last = splitter.finish())
        lines.push_back(*last);
    EXPECT_EQ(lines, GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(Split, SplitTest, ::testing::ValuesIn(split_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Besides plain damage, this covers sequences that have the right bit pattern but are still
// forbidden: overlong forms, surrogates and values above the Unicode range.
TEST(Utf8, StrictValidation) {
    struct Case {
        // Filled from a C string literal, which ends at the first zero byte, so a row with an
        // embedded NUL would need an explicit length.
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"plain ascii", true},
        {"\u00e9t\u00e9 \u20ac \U0001F600", true},
        {"\xff", false},
        {"\xc0\x80", false},         // overlong NUL
        {"\xe0\x80\xaf", false},     // overlong "/"
        {"\xed\xa0\x80", false},     // a surrogate
        {"\xf4\x90\x80\x80", false}, // above U+10FFFF
        {"\xe2\x82", false},         // cut short
        {"a\x80", false},            // stray continuation byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

} // namespace
} // namespace qm::test

// Bridge lines: what people paste is taken in Tor's form, and every line that
// Tor would take but never connect with is refused with what is wrong.

#include "bridges/bridge_line.hpp"
#include "bridges/builtin.hpp"

#include "files.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace qm::bridges {
namespace {

// Forty hexadecimal digits in capitals, the form a parsed line carries. The refused cases cut or
// swap characters here: dropping the first leaves 39, and putting a G or a dollar sign in its
// place brings the length back to 40, so only the alphabet can be at fault.
const std::string fp = "0123456789ABCDEF0123456789ABCDEF01234567";
// Seventy base64 characters without padding, which hold 52 bytes (70 × 6 = 420 bits, the last 4
// spare). The short case drops one to leave 69, while the bad-alphabet case drops one and adds a
// hyphen, so its length stays right.
const std::string cert = "ssH+9rP8dG2NLDN2XuFw63hIO/9MNNinLmxQDpVa+7kTOa9/m+tGWT1SmSYpQ9uTBGa6Hw";
// Built from the two strings above, so it must stay below them: globals in one file are
// initialised in the order written. The last character must remain the single iat-mode digit,
// because the empty_value case cuts exactly that one off to leave "iat-mode=".
const std::string obfs4 = "obfs4 192.0.2.1:443 " + fp + " cert=" + cert + " iat-mode=0";
// The fronts list has to stay the last argument, since the snowflake_bad_front case appends
// ",bad_name" straight to this string and means it as one more front.
const std::string snowflake =
    "snowflake 192.0.2.3:80 " + fp + " url=https://broker.example/ fronts=a.example,b.example";

// One case whose pasted text must parse. The name becomes the test's suffix, so it may hold only
// letters, digits and underscores and must differ from the others in its list.
struct Accepted {
    const char* name;
    std::string pasted;
    Transport transport;
    std::string text; // as Tor takes it
};

class AcceptedLine : public testing::TestWithParam<Accepted> {};

TEST_P(AcceptedLine, becomes_tors_form) {
    auto parsed = parse_bridge_line(GetParam().pasted);
    // An assertion that ends the test, because the lines after it read through the result. The
    // message is only evaluated when the check fails, which is when there is an error to show.
    ASSERT_TRUE(parsed) << parsed.message();
    EXPECT_EQ(parsed->transport, GetParam().transport);
    EXPECT_EQ(parsed->text, GetParam().text);
}

// The cases show what is rewritten and what is kept. A leading "Bridge" in either case, a dash or
// a round bullet goes, runs of spaces and tabs become one space, and the fingerprint is put in
// capitals. Padding on the cert and the arguments with their order stay as pasted. The round
// bullet is three non-ASCII bytes, so it has to be taken off before the plain ASCII rule applies.
// A broker over plain http passes here only on a loopback address; the refused cases hold the same
// scheme with a host name.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptedLine,
    testing::Values(
        Accepted{"obfs4", obfs4, Transport::obfs4, obfs4},
        Accepted{"bridge_prefix_and_blanks",
                 "  Bridge \tobfs4  192.0.2.1:443 " + fp + "  cert=" + cert + " iat-mode=0 ",
                 Transport::obfs4, obfs4},
        Accepted{"lower_case_prefix", "bridge " + obfs4, Transport::obfs4, obfs4},
        Accepted{"dash_bullet", "- " + obfs4, Transport::obfs4, obfs4},
        Accepted{"round_bullet", "\xE2\x80\xA2 " + obfs4, Transport::obfs4, obfs4},
        Accepted{"fingerprint_in_capitals",
                 "obfs4 192.0.2.1:443 0123456789abcdef0123456789abcdef01234567 cert=" + cert + " iat-mode=2",
                 Transport::obfs4, "obfs4 192.0.2.1:443 " + fp + " cert=" + cert + " iat-mode=2"},
        Accepted{"padded_cert", "obfs4 192.0.2.1:443 " + fp + " cert=" + cert + "== iat-mode=1",
                 Transport::obfs4, "obfs4 192.0.2.1:443 " + fp + " cert=" + cert + "== iat-mode=1"},
        Accepted{"plain_ipv4", "198.51.100.7:9001 " + fp, Transport::plain, "198.51.100.7:9001 " + fp},
        Accepted{"plain_ipv6", "[2001:db8::1]:443 " + fp, Transport::plain, "[2001:db8::1]:443 " + fp},
        Accepted{"ipv6_full_and_v4_tail", "[2001:db8:0:0:0:0:2:1]:1 " + fp, Transport::plain,
                 "[2001:db8:0:0:0:0:2:1]:1 " + fp},
        Accepted{"ipv6_mapped", "[::ffff:192.0.2.1]:65535 " + fp, Transport::plain,
                 "[::ffff:192.0.2.1]:65535 " + fp},
        Accepted{"snowflake", snowflake, Transport::snowflake, snowflake},
        Accepted{"snowflake_front_and_more",
                 "snowflake 192.0.2.3:80 " + fp + " fingerprint=" + fp +
                     " url=https://broker.example:8443/x front=a.example ice=stun:s.example:3478 "
                     "utls-imitate=hellorandomizedalpn",
                 Transport::snowflake,
                 "snowflake 192.0.2.3:80 " + fp + " fingerprint=" + fp +
                     " url=https://broker.example:8443/x front=a.example ice=stun:s.example:3478 "
                     "utls-imitate=hellorandomizedalpn"},
        Accepted{"snowflake_loopback_broker_over_http",
                 "snowflake 127.0.0.1:1 " + fp + " url=http://127.0.0.1:8080/ fronts=a.example",
                 Transport::snowflake,
                 "snowflake 127.0.0.1:1 " + fp + " url=http://127.0.0.1:8080/ fronts=a.example"}),
    [](const testing::TestParamInfo<Accepted>& info) { return std::string(info.param.name); });

// One case that must fail. The expected text is a fragment of the message, so wording around it
// can change, but the fragment has to be specific enough to show that the intended rule refused
// the line.
struct Refused {
    const char* name;
    std::string line;
    const char* says; // the error names this
};

class RefusedLine : public testing::TestWithParam<Refused> {};

TEST_P(RefusedLine, says_what_is_wrong) {
    auto parsed = parse_bridge_line(GetParam().line);
    // The parsed text is streamed only when the line was wrongly taken, so it is never read from a
    // failed result.
    ASSERT_FALSE(parsed) << GetParam().line << " -> " << parsed->text;
    EXPECT_NE(parsed.message().find(GetParam().says), std::string::npos) << parsed.message();
}

// Most cases start from a good line and break one thing, so that no other rule can answer first.
// For example, key_twice adds a second iat-mode to a line that already has one, and
// snowflake_other_fingerprint adds forty A's where the matching fingerprint is accepted above. The
// too_long case fills the whole limit with x and puts a bridge before it, so it is over the limit
// whatever that is.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedLine,
    testing::Values(
        // What Tor itself would take and never connect with.
        Refused{"no_cert", "obfs4 192.0.2.1:443 " + fp + " iat-mode=0", "no cert="},
        Refused{"no_port", "obfs4 192.0.2.1 " + fp + " cert=" + cert + " iat-mode=0", "no port"},
        Refused{"no_iat_mode", "obfs4 192.0.2.1:443 " + fp + " cert=" + cert, "no iat-mode="},
        Refused{"short_cert", "obfs4 192.0.2.1:443 " + fp + " cert=" + cert.substr(1) + " iat-mode=0",
                "cert="},
        Refused{"cert_not_base64", "obfs4 192.0.2.1:443 " + fp + " cert=" + cert.substr(1) + "- iat-mode=0",
                "cert="},
        Refused{"iat_mode_3", "obfs4 192.0.2.1:443 " + fp + " cert=" + cert + " iat-mode=3", "iat-mode"},
        Refused{"unknown_obfs4_key", obfs4 + " colour=blue", "colour="},
        Refused{"key_twice", obfs4 + " iat-mode=1", "twice"},
        Refused{"no_fingerprint", "obfs4 192.0.2.1:443 cert=" + cert + " iat-mode=0", "fingerprint"},
        Refused{"short_fingerprint", "obfs4 192.0.2.1:443 " + fp.substr(1) + " cert=" + cert + " iat-mode=0",
                "40 hexadecimal"},
        Refused{"fingerprint_not_hex", "192.0.2.1:443 " + fp.substr(1) + "G", "40 hexadecimal"},
        Refused{"dollar_fingerprint", "192.0.2.1:443 $" + fp.substr(1), "40 hexadecimal"},
        Refused{"no_address", "obfs4", "address is missing"},
        Refused{"host_name", "obfs4 bridge.example:443 " + fp + " cert=" + cert + " iat-mode=0",
                "not an IPv4"},
        Refused{"octet_too_big", "192.0.2.256:443 " + fp, "not an IPv4"},
        Refused{"leading_zero_octet", "192.0.2.01:443 " + fp, "not an IPv4"},
        Refused{"three_octets", "192.0.2:443 " + fp, "not an IPv4"},
        Refused{"empty_octet", "192..2.1:443 " + fp, "not an IPv4"},
        Refused{"port_zero", "192.0.2.1:0 " + fp, "1 to 65535"},
        Refused{"port_too_big", "192.0.2.1:65536 " + fp, "1 to 65535"},
        Refused{"port_not_a_number", "192.0.2.1:https " + fp, "1 to 65535"},
        Refused{"ipv6_without_brackets", "2001:db8::1:443 " + fp, "brackets"},
        Refused{"ipv6_two_gaps", "[2001::db8::1]:443 " + fp, "not an IPv6"},
        Refused{"ipv6_nine_groups", "[1:2:3:4:5:6:7:8:9]:443 " + fp, "not an IPv6"},
        Refused{"ipv6_no_port", "[2001:db8::1] " + fp, "no port"},
        Refused{"plain_with_arguments", "192.0.2.1:443 " + fp + " cert=" + cert, "nothing after"},
        Refused{"transport_we_do_not_ship", "webtunnel 192.0.2.1:443 " + fp + " url=https://x.example/",
                "webtunnel"},
        Refused{"meek_is_not_ours", "meek_lite 192.0.2.1:443 " + fp, "meek_lite"},
        Refused{"capitalised_transport", "OBFS4 192.0.2.1:443 " + fp + " cert=" + cert + " iat-mode=0",
                "OBFS4"},
        Refused{"not_key_value", obfs4 + " extra", "key=value"},
        Refused{"empty_value", obfs4.substr(0, obfs4.size() - 1), "no value"},
        Refused{"snowflake_no_url", "snowflake 192.0.2.3:80 " + fp + " fronts=a.example", "no url="},
        Refused{"snowflake_no_fronts", "snowflake 192.0.2.3:80 " + fp + " url=https://broker.example/",
                "no fronts="},
        Refused{"snowflake_plain_http",
                "snowflake 192.0.2.3:80 " + fp + " url=http://broker.example/ fronts=a.example", "https://"},
        Refused{"snowflake_bad_front", snowflake + ",bad_name", "domain names"},
        Refused{"snowflake_empty_front",
                "snowflake 192.0.2.3:80 " + fp + " url=https://b.example/ fronts=a.example,,b",
                "domain names"},
        Refused{"snowflake_other_fingerprint", snowflake + " fingerprint=" + std::string(40, 'A'), "differs"},
        Refused{"snowflake_unknown_key", snowflake + " cert=" + cert, "cert="},
        Refused{"non_ascii", obfs4 + " \xC3\xA9=1", "plain ASCII"},
        Refused{"no_break_space",
                "obfs4\xC2\xA0"
                "192.0.2.1:443 " +
                    fp,
                "plain ASCII"},
        Refused{"control_character", obfs4 + "\r", "control character"}, Refused{"empty", "   ", "empty"},
        Refused{"prefix_only", "Bridge", "not a transport"},
        Refused{"too_long", obfs4 + " " + std::string(max_line_bytes, 'x'), "too long"}),
    [](const testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

TEST(PastedBridges, numbers_every_line_and_skips_blank_ones) {
    std::string text = "\r\n" + obfs4 + "\r\n  \n- " + snowflake + "\nobfs4 192.0.2.1 " + fp + "\n\n";
    auto lines = parse_pasted_bridges(text);
    // Must end the test on a mismatch, as the entries are indexed below.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].number, 2u);
    ASSERT_TRUE(lines[0].bridge);
    EXPECT_EQ(lines[0].bridge->text, obfs4);
    EXPECT_TRUE(lines[0].error.empty());
    EXPECT_EQ(lines[1].number, 4u);
    ASSERT_TRUE(lines[1].bridge);
    EXPECT_EQ(lines[1].bridge->transport, Transport::snowflake);
    EXPECT_EQ(lines[2].number, 5u);
    // A refused line still gets its entry, with its number and an error in place of the bridge.
    EXPECT_FALSE(lines[2].bridge);
    EXPECT_NE(lines[2].error.find("no port"), std::string::npos) << lines[2].error;
}

TEST(PastedBridges, empty_text_has_no_lines) {
    EXPECT_TRUE(parse_pasted_bridges("").empty());
    // Blank text gives no entries at all, whereas parse_bridge_line given only spaces reports an
    // error.
    EXPECT_TRUE(parse_pasted_bridges("\n \t\n\r\n").empty());
}

TEST(BuiltinBridges, sorts_the_file_by_transport_and_reads_its_date) {
    // The date line ends in a carriage return that must not reach the date. The plain bridge is a
    // valid line but belongs to neither list, and the last line is a good obfs4 bridge commented
    // out, which would show up as an extra entry if comments were read.
    std::string file = "# The built-in bridges\n# date: 2026-11-30\r\n" + obfs4 + "\n" + snowflake +
                       "\n198.51.100.7:9001 " + fp + "\nobfs4 192.0.2.9 " + fp + "\n\n# " + obfs4 + "\n";
    auto builtin = parse_builtin_bridges(file);
    EXPECT_EQ(builtin.date, "2026-11-30");
    ASSERT_EQ(builtin.obfs4.size(), 1u); // the line without a port and the comment are left out
    EXPECT_EQ(builtin.obfs4[0].text, obfs4);
    ASSERT_EQ(builtin.snowflake.size(), 1u);
    EXPECT_EQ(builtin.snowflake[0].text, snowflake);
}

} // namespace
} // namespace qm::bridges

namespace qm::bridges {
namespace {

// The file we ship: every line that is not a comment is a bridge we take,
// and both sets have some.
TEST(BuiltinBridges, the_shipped_file_holds_only_lines_we_take) {
    // An unreadable file comes back as empty text. The loop then checks nothing and the final sum
    // holds as 0 = 0, so the checks that the date and both lists are not empty are what make the
    // test fail.
    auto text = test::read_text(QM_BRIDGES_FILE);
    std::size_t count = 0;
    std::size_t number = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Counted before comments and blank lines are skipped, so a failure names the line's place
        // in the file.
        ++number;
        // Only the newline is stripped by getline, so a bridge line ending in a carriage return
        // would go on to the parser and be refused: the shipped file needs bare newlines.
        if (line.empty() || line.starts_with('#'))
            continue;
        ++count;
        auto parsed = parse_bridge_line(line);
        EXPECT_TRUE(parsed) << "line " << number << ": " << parsed.message();
    }
    auto builtin = parse_builtin_bridges(text);
    EXPECT_FALSE(builtin.date.empty());
    EXPECT_FALSE(builtin.obfs4.empty());
    EXPECT_FALSE(builtin.snowflake.empty());
    // A plain bridge would pass the parser in the loop and be counted, yet land in neither list,
    // so this sum also keeps the shipped file to obfs4 and snowflake lines.
    EXPECT_EQ(builtin.obfs4.size() + builtin.snowflake.size(), count);
}

} // namespace
} // namespace qm::bridges

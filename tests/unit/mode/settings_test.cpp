/*
 * Pins down how the settings text is parsed and written, and how the settings file behaves on a
 * real file system. Two tables of inputs cover parsing: what cannot be read as normal web counts
 * as Tor, and a bridges value that cannot be used counts as no bridges without changing the mode.
 * The file tests use a program that is not started, and compare stored bytes as well as what reads
 * back. Reading falls back to Tor when the file is missing, too large or a folder, and a write
 * that cannot succeed must leave things as they were without throwing.
 */
#include "bridges/bridge_line.hpp"
#include "mode/settings.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include "os/files.hpp"
#include "os/handle.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <future>
#include <thread>

namespace qm {
namespace {

// name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. bytes is a std::string rather than a pointer so that it can hold NUL bytes; the
// cases with one need the s suffix, because a plain literal would be cut at the first NUL.
struct ParseCase {
    const char* name;
    std::string bytes;
    Mode expected;
};

class ParseTorMode : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTorMode, reads_the_mode_or_falls_back_to_tor) {
    EXPECT_EQ(parse_tor_mode(GetParam().bytes), GetParam().expected) << GetParam().bytes;
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTorMode,
    testing::Values(
        ParseCase{"written_false", R"({"tor":false})", Mode::normal_web},
        ParseCase{"written_true", R"({"tor":true})", Mode::tor},
        ParseCase{"white_space_around", " \t\r\n{ \"tor\" : false }\n", Mode::normal_web},
        ParseCase{"trailing_line_break", "{\"tor\":false}\r\n", Mode::normal_web},
        ParseCase{"other_members_kept_out", R"({"theme":"dark","tor":false,"x":[1,{"tor":true}]})",
                  Mode::normal_web},
        ParseCase{"last_duplicate_counts_true", R"({"tor":false,"tor":true})", Mode::tor},
        ParseCase{"last_duplicate_counts_false", R"({"tor":true,"tor":false})", Mode::normal_web},
        ParseCase{"last_duplicate_not_boolean", R"({"tor":false,"tor":"false"})", Mode::tor},
        ParseCase{"empty", "", Mode::tor}, ParseCase{"only_white_space", "  \n", Mode::tor},
        ParseCase{"byte_order_mark", "\xEF\xBB\xBF{\"tor\":false}", Mode::tor},
        ParseCase{"text_after_object", R"({"tor":false} x)", Mode::tor},
        ParseCase{"second_value", R"({"tor":false}{"tor":false})", Mode::tor},
        ParseCase{"top_level_array", R"([{"tor":false}])", Mode::tor},
        ParseCase{"bare_boolean", "false", Mode::tor},
        ParseCase{"no_tor_member", R"({"mode":"web"})", Mode::tor},
        ParseCase{"string_false", R"({"tor":"false"})", Mode::tor},
        ParseCase{"string_true", R"({"tor":"true"})", Mode::tor},
        ParseCase{"number_zero", R"({"tor":0})", Mode::tor}, ParseCase{"null", R"({"tor":null})", Mode::tor},
        ParseCase{"nested_object", R"({"tor":{"tor":false}})", Mode::tor},
        ParseCase{"capitalised_key", R"({"Tor":false})", Mode::tor},
        ParseCase{"nul_byte_inside", "{\"tor\":false}\0"s, Mode::tor},
        ParseCase{"nul_byte_in_white_space", "\0{\"tor\":false}"s, Mode::tor},
        ParseCase{"invalid_utf8_in_other_member", "{\"a\":\"\xC3\x28\",\"tor\":false}", Mode::tor},
        ParseCase{"overlong_utf8", "{\"a\":\"\xC0\xAF\",\"tor\":false}", Mode::tor},
        ParseCase{"valid_utf8_other_member", "{\"a\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\",\"tor\":false}",
                  Mode::normal_web},
        ParseCase{"truncated_object", R"({"tor":false)", Mode::tor},
        ParseCase{"single_quotes", "{'tor':false}", Mode::tor},
        ParseCase{"comment", "{\"tor\":false /* web */}", Mode::tor},
        // Other members are skipped whatever they hold, as long as the JSON is well-formed.
        ParseCase{"number_out_of_range", R"({"tor":false,"x":1e400})", Mode::normal_web},
        ParseCase{"huge_integer", R"({"x":-123456789012345678901234567890123,"tor":false})",
                  Mode::normal_web},
        ParseCase{"number_forms", R"({"x":[0,-0,1.5,-0.0e0,2E+10,3e-7,10],"tor":false})", Mode::normal_web},
        ParseCase{"lone_high_surrogate", R"({"tor":false,"x":"\ud800"})", Mode::normal_web},
        ParseCase{"lone_low_surrogate_in_a_key", R"({"\udc00x":1,"tor":false})", Mode::normal_web},
        ParseCase{"surrogate_pair_and_escapes",
                  R"({"x":"\ud83d\ude00 \" \\ \/ \b\f\n\r\t \u00e9","tor":false})", Mode::normal_web},
        ParseCase{"escaped_key_is_tor", R"({"t\u006fr":false})", Mode::normal_web},
        ParseCase{"key_with_lone_surrogate_is_not_tor", R"({"tor":false,"tor\ud800":true})",
                  Mode::normal_web},
        ParseCase{"empty_key_and_containers", R"({"":{},"y":[],"z":[[]],"tor":false})", Mode::normal_web},
        ParseCase{"literals_in_other_members", R"({"a":true,"b":null,"c":false,"tor":false})",
                  Mode::normal_web},
        // Not well-formed JSON, wherever the fault is.
        ParseCase{"leading_zero", R"({"x":01,"tor":false})", Mode::tor},
        ParseCase{"fraction_without_digits", R"({"x":1.,"tor":false})", Mode::tor},
        ParseCase{"fraction_without_integer", R"({"x":.5,"tor":false})", Mode::tor},
        ParseCase{"exponent_without_digits", R"({"x":1e+,"tor":false})", Mode::tor},
        ParseCase{"plus_sign", R"({"x":+1,"tor":false})", Mode::tor},
        ParseCase{"minus_alone", R"({"x":-,"tor":false})", Mode::tor},
        ParseCase{"not_a_number", R"({"x":NaN,"tor":false})", Mode::tor},
        ParseCase{"infinity", R"({"x":Infinity,"tor":false})", Mode::tor},
        ParseCase{"raw_tab_in_a_string", "{\"x\":\"a\tb\",\"tor\":false}", Mode::tor},
        ParseCase{"raw_line_feed_in_a_key", "{\"x\ny\":1,\"tor\":false}", Mode::tor},
        ParseCase{"unknown_escape", R"({"x":"\x41","tor":false})", Mode::tor},
        ParseCase{"short_unicode_escape", R"({"x":"\u12","tor":false})", Mode::tor},
        ParseCase{"unicode_escape_not_hex", R"({"x":"\u12g4","tor":false})", Mode::tor},
        ParseCase{"unterminated_string", R"({"tor":false,"x":"abc})", Mode::tor},
        ParseCase{"trailing_comma_in_object", R"({"tor":false,})", Mode::tor},
        ParseCase{"trailing_comma_in_array", R"({"x":[1,],"tor":false})", Mode::tor},
        ParseCase{"missing_comma", R"({"x":1 "tor":false})", Mode::tor},
        ParseCase{"missing_colon", R"({"x" 1,"tor":false})", Mode::tor},
        ParseCase{"unquoted_key", R"({x:1,"tor":false})", Mode::tor},
        ParseCase{"misspelt_literal", R"({"x":tru,"tor":false})", Mode::tor},
        ParseCase{"capitalised_literal", R"({"tor":False})", Mode::tor},
        ParseCase{"unclosed_array", R"({"x":[1,"tor":false})", Mode::tor},
        ParseCase{"mismatched_brackets", R"({"x":[1},"tor":false})", Mode::tor},
        ParseCase{"extra_closing_bracket", R"({"tor":false}])", Mode::tor},
        ParseCase{"form_feed_is_not_white_space", "\f{\"tor\":false}", Mode::tor},
        ParseCase{"no_break_space_is_not_white_space", "\u00a0{\"tor\":false}", Mode::tor}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(ParseTorMode, deep_nesting_is_handled_without_crashing) {
    // 20000 levels would cost a recursive parser as many nested calls. The bare arrays give Tor
    // because the top level is no object, not because of their depth: the same value inside a
    // member is skipped and false still counts.
    std::string deep(20000, '[');
    deep += std::string(20000, ']');
    EXPECT_EQ(parse_tor_mode(deep), Mode::tor);
    std::string deep_member = R"({"tor":false,"x":)" + deep + "}";
    EXPECT_EQ(parse_tor_mode(deep_member), Mode::normal_web);
}

TEST(SettingsText, is_exactly_the_compact_form) {
    EXPECT_EQ(settings_text(Mode::tor), R"({"tor":true})");
    EXPECT_EQ(settings_text(Mode::normal_web), R"({"tor":false})");
}

class SettingsFile : public testing::Test {
protected:
    // No mode is given, so no settings file exists at first, and the program is not started: the
    // functions under test need only its handle.
    test::ProgramFixture program{std::nullopt, /*start=*/false};
};

TEST_F(SettingsFile, lives_in_the_config_folder) {
    EXPECT_EQ(settings_path(program.handle()), program.config / "settings.json");
}

TEST_F(SettingsFile, missing_file_reads_as_tor) {
    EXPECT_EQ(read_tor_mode(program.handle()), Mode::tor);
}

TEST_F(SettingsFile, write_creates_the_folders_and_the_exact_form_then_reads_back) {
    write_tor_mode(program.handle(), Mode::normal_web);
    EXPECT_EQ(test::read_text(program.settings_file()), R"({"tor":false})");
    EXPECT_EQ(read_tor_mode(program.handle()), Mode::normal_web);
    // The new text is shorter, 12 bytes over 13, so the exact comparison would show a leftover
    // last byte if the old text were not fully replaced.
    write_tor_mode(program.handle(), Mode::tor);
    EXPECT_EQ(test::read_text(program.settings_file()), R"({"tor":true})");
}

#ifndef _WIN32 // modes and the umask are POSIX things
TEST_F(SettingsFile, write_makes_a_private_folder_and_file_whatever_the_umask) {
    // With a umask of 0 nothing is masked out, so the 0700 and 0600 below can come only from the
    // modes the write itself sets. The umask belongs to the whole process, so it is restored
    // straight after the write.
    const mode_t old_umask = umask(0);
    write_tor_mode(program.handle(), Mode::normal_web);
    umask(old_umask);
    struct stat folder {
    }, file{};
    ASSERT_EQ(stat(program.config.c_str(), &folder), 0);
    ASSERT_EQ(stat(program.settings_file().c_str(), &file), 0);
    // 07777 takes in the set-id and sticky bits besides the permissions, so none of those may be
    // set either.
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
}
#endif

TEST_F(SettingsFile, write_drops_other_members) {
    std::filesystem::create_directories(program.config);
    // Over 5000 bytes give way to 13, so this also shows that nothing of a much longer old file
    // remains.
    test::write_text(program.settings_file(),
                     R"({"tor":false,"theme":"dark","padding":")" + std::string(5000, 'x') + "\"}");
    EXPECT_EQ(read_tor_mode(program.handle()), Mode::normal_web);
    write_tor_mode(program.handle(), Mode::normal_web);
    EXPECT_EQ(test::read_text(program.settings_file()), R"({"tor":false})");
}

TEST_F(SettingsFile, a_folder_in_place_of_the_file_reads_as_tor_and_write_gives_up) {
    std::filesystem::create_directories(program.settings_file());
    EXPECT_EQ(read_tor_mode(program.handle()), Mode::tor);
    write_tor_mode(program.handle(), Mode::normal_web); // must not throw or crash
    EXPECT_TRUE(std::filesystem::is_directory(program.settings_file()));
}

#ifndef _WIN32 // FIFOs and device links are POSIX things
// Something other than a regular file at the settings path: the write gives
// up at once, silently, and leaves it as it was.
enum class Planted { fifo_without_reader, fifo_with_reader, link_to_a_device };

// Each planted thing would defeat a plain open and write in its own way: a FIFO without a reader
// blocks the open, one with a reader takes the bytes, and the link leads to a device that swallows
// them. The write runs on its own thread and reports through a future, so a block shows as a
// timeout after 5 s instead of hanging the test.
TEST_F(SettingsFile, write_refuses_what_is_not_a_regular_file_without_blocking) {
    for (auto planted :
         {Planted::fifo_without_reader, Planted::fifo_with_reader, Planted::link_to_a_device}) {
        const auto path = program.settings_file();
        std::filesystem::remove(path);
        std::filesystem::create_directories(program.config);
        os::Handle reader;
        if (planted == Planted::link_to_a_device) {
            std::filesystem::create_symlink("/dev/null", path);
        } else {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            // O_NONBLOCK lets the reader open a FIFO that has no writer yet; a blocking open would
            // wait for one.
            if (planted == Planted::fifo_with_reader)
                reader = os::Handle(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        }
        std::promise<Result<void>> written;
        auto outcome = written.get_future();
        // write_tor_mode returns nothing, so the same text is written once more through
        // write_file_synced, whose result shows the refusal. The promise is set last, so ready
        // means that both calls returned.
        std::thread writer([&] {
            write_tor_mode(program.handle(), Mode::normal_web);
            written.set_value(os::write_file_synced(path, settings_text(Mode::normal_web)));
        });
        bool blocked = outcome.wait_for(std::chrono::seconds(5)) != std::future_status::ready;
        os::Handle unblock; // a reader lets a blocked open return, so the thread can be joined
        if (blocked && planted == Planted::fifo_without_reader)
            unblock = os::Handle(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        // Must always be reached once the thread runs: destroying a joinable std::thread ends the
        // process, and the thread refers to locals of this pass.
        writer.join();
        EXPECT_FALSE(blocked) << int(planted);
        EXPECT_FALSE(outcome.get()) << int(planted) << ": the write was not refused";
        if (planted == Planted::fifo_with_reader) {
            // A non-blocking read gives 0 when no writer has the FIFO open and -1 when one has but
            // wrote nothing; 1 would mean a byte got through.
            char byte;
            EXPECT_LE(read(reader.get(), &byte, 1), 0) << "bytes reached the FIFO's reader";
        }
        // is_symlink looks at the link itself while is_fifo follows it, so for the link the second
        // check sees the device. Together they show that the write did not replace what was
        // planted.
        EXPECT_EQ(std::filesystem::is_symlink(path), planted == Planted::link_to_a_device);
        EXPECT_EQ(std::filesystem::is_fifo(path), planted != Planted::link_to_a_device);
        std::filesystem::remove(path); // no link to a device is left for any clean-up to follow
    }
}
#endif

TEST_F(SettingsFile, a_huge_file_reads_as_tor) {
    std::filesystem::create_directories(program.config);
    // The padding alone reaches settings_max_bytes, so with the members around it the text is over
    // the limit. It is otherwise valid and says false, so only its size can make it Tor.
    std::string huge = R"({"tor":false,"x":")" + std::string(settings_max_bytes, 'x') + "\"}";
    test::write_text(program.settings_file(), huge);
    EXPECT_EQ(read_tor_mode(program.handle()), Mode::tor);
}

#ifndef _WIN32 // a folder's mode bits do not stop writes on Windows
TEST_F(SettingsFile, an_unwritable_folder_is_silent_and_keeps_the_old_file) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root may write anywhere; the read-only case is covered by the relaunch test";
    std::filesystem::create_directories(program.config);
    test::write_text(program.settings_file(), R"({"tor":true})");
    // The file's mode stops writing in place, and the folder's stops creating or renaming inside
    // it. Both are set last, or the preparation itself would fail.
    chmod(program.settings_file().c_str(), 0444);
    chmod(program.config.c_str(), 0555);
    write_tor_mode(program.handle(), Mode::normal_web);
    EXPECT_EQ(test::read_text(program.settings_file()), R"({"tor":true})");
}
#endif

TEST(SettingsWithoutFolder, read_is_tor_and_write_does_nothing) {
    // A backend with empty Folders has no config folder to offer, so settings_path gives nothing.
    auto shared = std::make_shared<shell::MemoryBackend::Shared>();
    shell::Builder builder(std::make_unique<shell::MemoryBackend>(shell::MemoryBackend::Folders{}, shared));
    auto built = std::move(builder).build(shell::Context{});
    ASSERT_TRUE(built);
    auto app = built->app->handle();
    EXPECT_FALSE(settings_path(app));
    EXPECT_EQ(read_tor_mode(app), Mode::tor);
    // Nothing can be checked afterwards; returning without an exception is what counts.
    write_tor_mode(app, Mode::normal_web);
}

} // namespace
} // namespace qm

namespace qm {
namespace {

using bridges::BridgeChoice;
using bridges::BridgeSet;

// bridges is the whole expected choice: the set, and the lines that go with set own. An empty {}
// is the default choice, no bridges.
struct BridgesCase {
    const char* name;
    std::string bytes;
    Mode mode;
    BridgeChoice bridges;
};

class ParseBridges : public testing::TestWithParam<BridgesCase> {};

TEST_P(ParseBridges, reads_the_choice_beside_the_mode) {
    Settings settings = parse_settings(GetParam().bytes);
    EXPECT_EQ(settings.mode, GetParam().mode) << GetParam().bytes;
    EXPECT_EQ(settings.bridges, GetParam().bridges) << GetParam().bytes;
    // The mode reads as it did before the member existed.
    EXPECT_EQ(parse_tor_mode(GetParam().bytes), GetParam().mode);
}

// Mode and bridges are judged separately once the JSON is well-formed: an array holding a number
// loses the bridges but keeps normal web. A broken text loses both, giving Tor without bridges.
// The last bridges member decides even when unusable, so obfs4 followed by 7 gives none and does
// not fall back to obfs4. Set names are matched exactly, and the word none is not one of them. An
// empty array still means own. A lone surrogate, harmless in other members, spoils a bridge line.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseBridges,
    testing::Values(
        BridgesCase{"none_without_the_member", R"({"tor":true})", Mode::tor, {}},
        BridgesCase{"builtin_obfs4", R"({"tor":true,"bridges":"obfs4"})", Mode::tor, {BridgeSet::obfs4, {}}},
        BridgesCase{"builtin_snowflake_before_tor",
                    R"({"bridges":"snowflake","tor":false})",
                    Mode::normal_web,
                    {BridgeSet::snowflake, {}}},
        BridgesCase{
            "own_lines", R"({"tor":true,"bridges":["a b","c"]})", Mode::tor, {BridgeSet::own, {"a b", "c"}}},
        BridgesCase{"own_lines_escaped",
                    R"({"tor":true,"bridges":["\u0041\/x"]})",
                    Mode::tor,
                    {BridgeSet::own, {"A/x"}}},
        BridgesCase{
            "empty_array_is_own_with_none", R"({"tor":true,"bridges":[]})", Mode::tor, {BridgeSet::own, {}}},
        BridgesCase{"last_member_counts",
                    R"({"bridges":"obfs4","tor":true,"bridges":["x"]})",
                    Mode::tor,
                    {BridgeSet::own, {"x"}}},
        BridgesCase{"last_member_counts_when_unusable", R"({"bridges":"obfs4","bridges":7})", Mode::tor, {}},
        BridgesCase{"unknown_name", R"({"tor":true,"bridges":"meek"})", Mode::tor, {}},
        BridgesCase{"name_in_capitals", R"({"tor":true,"bridges":"OBFS4"})", Mode::tor, {}},
        BridgesCase{"none_is_not_a_name", R"({"tor":true,"bridges":"none"})", Mode::tor, {}},
        BridgesCase{"array_with_a_number", R"({"tor":false,"bridges":["x",1]})", Mode::normal_web, {}},
        BridgesCase{"nested_array", R"({"tor":true,"bridges":[["x"]]})", Mode::tor, {}},
        BridgesCase{"object", R"({"tor":true,"bridges":{"set":"obfs4"}})", Mode::tor, {}},
        BridgesCase{"null", R"({"tor":true,"bridges":null})", Mode::tor, {}},
        BridgesCase{
            "lone_surrogate_in_a_line", R"({"tor":false,"bridges":["\ud800"]})", Mode::normal_web, {}},
        BridgesCase{"nested_member_is_not_ours", R"({"tor":true,"x":{"bridges":"obfs4"}})", Mode::tor, {}},
        BridgesCase{"broken_file_is_tor_without_bridges", R"({"tor":false,"bridges":"obfs4")", Mode::tor, {}},
        BridgesCase{"white_space_around_the_value",
                    "{\"tor\":false,\"bridges\" : \n\"obfs4\" \n}",
                    Mode::normal_web,
                    {BridgeSet::obfs4, {}}}),
    [](const testing::TestParamInfo<BridgesCase>& info) { return std::string(info.param.name); });

TEST(ParseBridges, too_many_or_too_long_lines_are_no_bridges) {
    std::string many = R"({"tor":true,"bridges":[)";
    // Counts up to and including max_bridges, so one line more than allowed is built; the comma is
    // left out before the first.
    for (std::size_t i = 0; i <= bridges::max_bridges; ++i)
        many += std::string(i ? "," : "") + "\"x\"";
    many += "]}";
    EXPECT_EQ(parse_settings(many).bridges, BridgeChoice{});
    // Exactly max_line_bytes is still accepted; one byte more, below, drops the whole choice.
    std::string longest = R"({"tor":true,"bridges":[")" + std::string(bridges::max_line_bytes, 'x') + "\"]}";
    EXPECT_EQ(parse_settings(longest).bridges.set, BridgeSet::own);
    std::string too_long =
        R"({"tor":true,"bridges":[")" + std::string(bridges::max_line_bytes + 1, 'x') + "\"]}";
    EXPECT_EQ(parse_settings(too_long).bridges, BridgeChoice{});
}

TEST(SettingsText, writes_the_tor_member_first_and_the_bridges_after_it) {
    // No bridges means no member at all, which gives the same text as the overload that takes only
    // a mode.
    EXPECT_EQ(settings_text(Settings{Mode::tor, {}}), R"({"tor":true})");
    EXPECT_EQ(settings_text(Settings{Mode::normal_web, {BridgeSet::obfs4, {}}}),
              R"({"tor":false,"bridges":"obfs4"})");
    EXPECT_EQ(settings_text(Settings{Mode::tor, {BridgeSet::snowflake, {}}}),
              R"({"tor":true,"bridges":"snowflake"})");
    // The quote and the backslash must be escaped: y\z is stored as y\\z.
    Settings own{Mode::tor, {BridgeSet::own, {"obfs4 192.0.2.1:443 \"x\"", "y\\z"}}};
    EXPECT_EQ(settings_text(own), R"({"tor":true,"bridges":["obfs4 192.0.2.1:443 \"x\"","y\\z"]})");
    // What we write reads back as it was.
    for (const Settings& s : {own, Settings{Mode::normal_web, {BridgeSet::snowflake, {}}}}) {
        Settings back = parse_settings(settings_text(s));
        EXPECT_EQ(back.mode, s.mode);
        EXPECT_EQ(back.bridges, s.bridges);
    }
}

TEST_F(SettingsFile, a_mode_switch_keeps_the_bridges) {
    write_settings(program.handle(), Settings{Mode::tor, {BridgeSet::own, {"a"}}});
    // write_tor_mode is given only the mode, so the bridges must come from the file already there.
    // They survive the write, while write_drops_other_members shows that a member such as theme
    // does not.
    write_tor_mode(program.handle(), Mode::normal_web);
    EXPECT_EQ(test::read_text(program.settings_file()), R"({"tor":false,"bridges":["a"]})");
    write_tor_mode(program.handle(), Mode::tor);
    EXPECT_EQ(read_settings(program.handle()).bridges, (BridgeChoice{BridgeSet::own, {"a"}}));
}

} // namespace
} // namespace qm

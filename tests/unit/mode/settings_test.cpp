#include "mode/settings.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qm {
namespace {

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
        ParseCase{"comment", "{\"tor\":false /* web */}", Mode::tor}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(ParseTorMode, deep_nesting_is_handled_without_crashing) {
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
    write_tor_mode(program.handle(), Mode::tor);
    EXPECT_EQ(test::read_text(program.settings_file()), R"({"tor":true})");
}

TEST_F(SettingsFile, write_drops_other_members) {
    std::filesystem::create_directories(program.config);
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

TEST_F(SettingsFile, a_huge_file_reads_as_tor) {
    std::filesystem::create_directories(program.config);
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
    chmod(program.settings_file().c_str(), 0444);
    chmod(program.config.c_str(), 0555);
    write_tor_mode(program.handle(), Mode::normal_web);
    EXPECT_EQ(test::read_text(program.settings_file()), R"({"tor":true})");
}
#endif

TEST(SettingsWithoutFolder, read_is_tor_and_write_does_nothing) {
    auto shared = std::make_shared<shell::MemoryBackend::Shared>();
    shell::Builder builder(std::make_unique<shell::MemoryBackend>(shell::MemoryBackend::Folders{}, shared));
    auto built = std::move(builder).build(shell::Context{});
    ASSERT_TRUE(built);
    auto app = built->app->handle();
    EXPECT_FALSE(settings_path(app));
    EXPECT_EQ(read_tor_mode(app), Mode::tor);
    write_tor_mode(app, Mode::normal_web);
}

} // namespace
} // namespace qm

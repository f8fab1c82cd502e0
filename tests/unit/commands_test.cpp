#include "commands/commands.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

constexpr const char* local = "quillmere://localhost";

TEST(TorStatus, empty_record_gives_the_empty_reply_in_normal_web_mode) {
    test::ProgramFixture program(Mode::normal_web);
    auto [ok, json] = program.backend->page_call(local, "tor_status");
    EXPECT_TRUE(ok);
    EXPECT_EQ(json, R"({"failed":"","progress":0,"status":""})");
}

TEST(TorStatus, reports_the_record_escaped_and_ignores_arguments) {
    test::ProgramFixture program(Mode::normal_web);
    program.tor->progress.set(255);
    program.tor->status.set("Loading \"relay\" descriptors\\ \u00e9");
    program.tor->failed.set("Tor stopped after 12s. x\ny");
    auto [ok, json] = program.backend->page_call(local, "tor_status", R"({"anything":[1,2,3]})");
    EXPECT_TRUE(ok);
    EXPECT_EQ(json, "{\"failed\":\"Tor stopped after 12s. x\\ny\",\"progress\":255,"
                    "\"status\":\"Loading \\\"relay\\\" descriptors\\\\ \u00e9\"}");
}

struct BadArgs {
    const char* args;
    const char* named; // the rejection text names this
};

TEST(SwitchMode, rejects_unusable_arguments_and_changes_nothing) {
    test::ProgramFixture program(Mode::normal_web);
    const BadArgs cases[] = {
        {"{}", "missing"},
        {R"({"Tor":false})", "missing"},
        {R"({"tor":"true"})", "string"},
        {R"({"tor":"false"})", "string"},
        {R"({"tor":0})", "number"},
        {R"({"tor":1})", "number"},
        {R"({"tor":null})", "null"},
        {R"({"tor":[true]})", "array"},
        {R"([true])", "not an object"},
        {"not json", "not an object"},
    };
    for (const auto& c : cases) {
        auto [ok, text] = program.backend->page_call(local, "switch_mode", c.args);
        EXPECT_FALSE(ok) << c.args;
        EXPECT_NE(text.find(c.named), std::string::npos) << c.args << " -> " << text;
    }
    std::lock_guard lock(program.shared->lock);
    EXPECT_TRUE(program.shared->exit_requests.empty());
    EXPECT_EQ(test::read_text(program.settings_file()), R"({"tor":false})");
}

TEST(Commands, names_are_exact) {
    test::ProgramFixture program(Mode::normal_web);
    for (const char* name :
         {"Tor_status", "TOR_STATUS", "tor_status ", "switch_Mode", "open", "plugin:app|exit"}) {
        auto [ok, text] = program.backend->page_call(local, name);
        EXPECT_FALSE(ok) << name;
        EXPECT_FALSE(text.empty());
    }
    // The table the bridge allows and dispatches by holds exactly our names.
    std::vector<std::string> names;
    for (const auto& command : page_commands())
        names.push_back(command.name);
    EXPECT_EQ(names, (std::vector<std::string>{"tor_status", "switch_mode", "check_bridges", "save_bridges",
                                               "bridge_settings"}));
}

} // namespace
} // namespace qm

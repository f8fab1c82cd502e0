/*
 * Checks the commands a page can call, by sending raw argument text through the fixture's backend
 * and comparing what comes back. A call yields a flag and a text: the JSON reply on success, the
 * reason for the rejection otherwise. The status tests compare replies built from the Tor record,
 * and the bridge settings test rewrites files between calls. The tests of unusable arguments end
 * by reading the shared state under its lock, to show that no exit was requested and the settings
 * file kept its bytes.
 */
#include "commands/commands.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qm {
namespace {

constexpr const char* local = "quillmere://localhost";

TEST(TorStatus, empty_record_gives_the_empty_reply_in_normal_web_mode) {
    test::ProgramFixture program(Mode::normal_web);
    auto [ok, json] = program.backend->page_call(local, "tor_status");
    EXPECT_TRUE(ok);
    // Replies are compared byte for byte, so the alphabetical key order is part of the
    // expectation; these three keys stay even when empty or 0.
    EXPECT_EQ(json, R"({"failed":"","progress":0,"status":""})");
}

TEST(TorStatus, reports_the_record_escaped_and_ignores_arguments) {
    test::ProgramFixture program(Mode::normal_web);
    // 255 comes back as it was set: the reply does not clamp progress to 100. The quote, backslash
    // and line break are escaped, while the accented letter stays as plain UTF-8.
    program.tor->progress.set(255);
    program.tor->status.set("Loading \"relay\" descriptors\\ \u00e9");
    program.tor->failed.set("Tor stopped after 12s. x\ny");
    auto [ok, json] = program.backend->page_call(local, "tor_status", R"({"anything":[1,2,3]})");
    EXPECT_TRUE(ok);
    EXPECT_EQ(json, "{\"failed\":\"Tor stopped after 12s. x\\ny\",\"progress\":255,"
                    "\"status\":\"Loading \\\"relay\\\" descriptors\\\\ \u00e9\"}");
}

// named is searched for inside the rejection, so the wording around it may change.
struct BadArgs {
    const char* args;
    const char* named; // the rejection text names this
};

TEST(SwitchMode, rejects_unusable_arguments_and_changes_nothing) {
    test::ProgramFixture program(Mode::normal_web);
    // Keys are case-sensitive, so Tor counts as a missing tor, and no value is coerced: 0, 1 and
    // the strings true and false are refused like null or an array. Broken JSON and a non-object
    // get the same answer.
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

TEST(TorStatus, adds_the_bridges_hint_and_notice_only_when_they_say_something) {
    // The reply is built from the record alone; a Tor-mode fixture would start
    // the supervisor, whose failed launch (no resources here) races the reads.
    test::ProgramFixture program(Mode::normal_web);
    program.tor->bridges.set(bridges::BridgeSet::obfs4);
    program.tor->hint.set(Hint{Hint::Kind::clock, "Your computer's clock is off."});
    program.tor->notice.set(Notice::blocked);
    auto [ok, json] = program.backend->page_call(local, "tor_status");
    EXPECT_TRUE(ok);
    EXPECT_EQ(json,
              R"({"bridges":"obfs4","failed":"","hint":"Your computer's clock is off.","notice":"blocked",)"
              R"("progress":0,"status":""})");
    // The same record is changed in place: an empty hint removes its key from the next reply, and
    // the other two follow their new values.
    program.tor->notice.set(Notice::stopped);
    program.tor->bridges.set(bridges::BridgeSet::own);
    program.tor->hint.set({});
    EXPECT_EQ(program.backend->page_call(local, "tor_status").second,
              R"({"bridges":"own","failed":"","notice":"stopped","progress":0,"status":""})");
}

// fp and cert must stay above obfs4, which is built from them: these globals are initialised in
// the order they are defined.
const std::string fp = "0123456789ABCDEF0123456789ABCDEF01234567";
const std::string cert = "ssH+9rP8dG2NLDN2XuFw63hIO/9MNNinLmxQDpVa+7kTOa9/m+tGWT1SmSYpQ9uTBGa6Hw";
const std::string obfs4 = "obfs4 192.0.2.1:443 " + fp + " cert=" + cert + " iat-mode=0";

TEST(CheckBridges, names_each_bad_line_with_its_number) {
    test::ProgramFixture program(Mode::tor);
    nlohmann::json args = {{"text", "Bridge " + obfs4 + "\n\nobfs4 192.0.2.1 " + fp + "\n" + obfs4 + " x\n"}};
    auto [ok, json] = program.backend->page_call(local, "check_bridges", args.dump());
    // Stops here on a rejection, whose text is not JSON and would make parse throw.
    ASSERT_TRUE(ok) << json;
    auto reply = nlohmann::json::parse(json);
    EXPECT_EQ(reply["bridges"], 1);
    ASSERT_EQ(reply["errors"].size(), 2u) << json;
    EXPECT_EQ(reply["errors"][0]["line"], 3);
    EXPECT_NE(reply["errors"][0]["error"].get<std::string>().find("no port"), std::string::npos) << json;
    EXPECT_EQ(reply["errors"][1]["line"], 4);
    // No text is fine for a check, though save_bridges wants at least one bridge.
    EXPECT_EQ(program.backend->page_call(local, "check_bridges", R"({"text":""})").second,
              R"({"bridges":0,"errors":[]})");
}

TEST(BridgeCommands, reject_unusable_arguments_and_change_nothing) {
    test::ProgramFixture program(Mode::normal_web);
    const std::string big(max_pasted_bytes + 1, 'x');
    const BadArgs check_cases[] = {
        {"{}", "missing required key text"},
        {R"({"text":1})", "text must be a string, not number"},
        {R"({"text":"x","more":1})", "unknown key more"},
        {R"(["x"])", "not an object"},
        {"not json", "not an object"},
    };
    for (const auto& c : check_cases) {
        auto [ok, text] = program.backend->page_call(local, "check_bridges", c.args);
        EXPECT_FALSE(ok) << c.args;
        EXPECT_NE(text.find(c.named), std::string::npos) << c.args << " -> " << text;
    }
    auto [big_ok, big_text] =
        program.backend->page_call(local, "check_bridges", nlohmann::json{{"text", big}}.dump());
    EXPECT_FALSE(big_ok);
    EXPECT_NE(big_text.find("too long"), std::string::npos) << big_text;

    const std::string with_error =
        nlohmann::json{{"set", "own"}, {"text", obfs4 + "\nobfs4 192.0.2.1 " + fp}}.dump();
    const BadArgs save_cases[] = {
        {"{}", "set must be one of"},
        {R"({"set":"OBFS4"})", "set must be one of"},
        {R"({"set":["obfs4"]})", "set must be one of"},
        {R"({"set":"obfs4","text":""})", "text goes only with set own"},
        {R"({"set":"own"})", "missing required key text"},
        {R"({"set":"own","text":"\n \n"})", "from 1 to 64 bridges"},
        {with_error.c_str(), "line 2: The address 192.0.2.1 has no port"},
        {R"({"set":"none","tor":true})", "unknown key tor"},
    };
    for (const auto& c : save_cases) {
        auto [ok, text] = program.backend->page_call(local, "save_bridges", c.args);
        EXPECT_FALSE(ok) << c.args;
        EXPECT_NE(text.find(c.named), std::string::npos) << c.args << " -> " << text;
    }
    auto [extra_ok, extra] = program.backend->page_call(local, "bridge_settings", R"({"set":"obfs4"})");
    EXPECT_FALSE(extra_ok) << extra;
    std::lock_guard lock(program.shared->lock);
    EXPECT_TRUE(program.shared->exit_requests.empty());
    EXPECT_EQ(test::read_text(program.settings_file()), R"({"tor":false})");
}

TEST(BridgeSettings, reports_the_stored_choice_and_the_builtin_date) {
    test::ProgramFixture program(Mode::tor);
    std::filesystem::create_directories(program.resources);
    test::write_text(program.resources / "bridges.txt", "# date: 2026-11-30\n" + obfs4 + "\n");
    EXPECT_EQ(program.backend->page_call(local, "bridge_settings").second,
              R"({"date":"2026-11-30","lines":[],"set":"none"})");
    // The fixture stays the same, so each call must read the files afresh. The lines a and b come
    // back as stored, with set own derived from the array, so this reply does not validate them.
    test::write_text(program.settings_file(), R"({"tor":true,"bridges":["a","b"]})");
    EXPECT_EQ(program.backend->page_call(local, "bridge_settings").second,
              R"({"date":"2026-11-30","lines":["a","b"],"set":"own"})");
    test::write_text(program.settings_file(), R"({"tor":true,"bridges":"snowflake"})");
    EXPECT_EQ(program.backend->page_call(local, "bridge_settings", "{}").second,
              R"({"date":"2026-11-30","lines":[],"set":"snowflake"})");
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
    // Order counts too, so a new command needs its place in this list.
    EXPECT_EQ(names, (std::vector<std::string>{"tor_status", "switch_mode", "check_bridges", "save_bridges",
                                               "bridge_settings"}));
}

} // namespace
} // namespace qm

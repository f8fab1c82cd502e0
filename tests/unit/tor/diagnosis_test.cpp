// Tor's warnings in plain language, the early "looks blocked" notice, the
// notice when Tor ends after connecting, and the bridge arguments of Tor's
// command line. The warning lines are the forms Tor 0.4.9 prints; the clock
// ones cannot be had from a real Tor here (under libfaketime it aborts).

#include "config/context.hpp"
#include "support.hpp"
#include "tor/bootstrap.hpp"
#include "tor/diagnosis.hpp"
#include "tor/launch.hpp"
#include "tor/monitor.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qm::test {
namespace {

// A case with Kind::none expects no hint at all, and its says is not looked at. The hint and
// blocked are independent: an unreachable network expects both. The name becomes part of the
// test's name, so it has to be unique and made of letters, digits and underscores.
struct WarningCase {
    const char* name;
    std::string line;
    Hint::Kind kind;
    const char* says; // the hint holds this
    bool blocked;
};

class Warning : public testing::TestWithParam<WarningCase> {};

TEST_P(Warning, reads_as_a_hint_or_a_block) {
    const auto& c = GetParam();
    auto effect = tor::read_warning(c.line);
    EXPECT_EQ(effect.blocked, c.blocked);
    if (c.kind == Hint::Kind::none) {
        // The streamed text is evaluated only if the check fails, which is when there is a hint to
        // read, so the dereference never meets an empty one.
        EXPECT_FALSE(effect.hint) << effect.hint->text;
        return;
    }
    // A fatal check, because the two lines after it read the hint.
    ASSERT_TRUE(effect.hint);
    EXPECT_EQ(effect.hint->kind, c.kind);
    EXPECT_NE(effect.hint->text.find(c.says), std::string::npos) << effect.hint->text;
}

// Stands before the made-up lines; the recorded ones carry their own time.
const std::string stamp = "Dec 21 20:01:02.000 ";

// The cases pin where a bootstrap problem turns into a block: at 5% and 14% it is one, at 15% it
// no longer is. A clock skew at 10% is none either, since the clock already explains it. For a
// transport program, the hint names the transport if the file name tells it (obfs4proxy,
// snowflake-client) and otherwise just says bridge program, as for /bin/false. The status appears
// only if Tor's line gives one. Notices about a managed proxy and plain progress lines must give
// neither hint nor block.
INSTANTIATE_TEST_SUITE_P(
    Cases, Warning,
    testing::Values(
        WarningCase{
            "netinfo_skew_ahead",
            stamp + "[warn] Received NETINFO cell with skewed time (OR:127.0.0.1:5000): It seems that our "
                    "clock is ahead by 2 hours, 0 minutes, or that theirs is behind. Tor requires an "
                    "accurate clock to work: please check your time, timezone, and date settings.",
            Hint::Kind::clock, "ahead by 2 hours, 0 minutes", false},
        WarningCase{"consensus_skew_behind",
                    stamp +
                        "[warn] Our clock is 3 days, 1 hours behind the time published in the consensus "
                        "network status document (2026-12-24 21:00:00 UTC).  Tor needs an accurate clock to "
                        "work correctly. Please check your time and date settings!",
                    Hint::Kind::clock, "3 days, 1 hours behind", false},
        WarningCase{
            "bootstrap_problem_from_clock_skew_is_no_block",
            stamp + "[warn] Problem bootstrapping. Stuck at 10% (conn_done): Connected to a relay. (Clock "
                    "skew -7200 in NETINFO cell from OR; CLOCK_SKEW; count 3; recommendation warn; host "
                    "0123456789ABCDEF0123456789ABCDEF01234567 at 127.0.0.1:5000)",
            Hint::Kind::clock, "clock", false},
        WarningCase{"no_route_may_be_no_network_or_a_block",
                    stamp + "[warn] Problem bootstrapping. Stuck at 0% (starting): Starting. (Network is "
                            "unreachable; NOROUTE; count 1; recommendation warn; host ? at 127.0.0.1:5000)",
                    Hint::Kind::no_network, "no network connection, or the network blocks Tor", true},
        WarningCase{
            "refused_below_15_is_a_block",
            stamp + "[warn] Problem bootstrapping. Stuck at 5% (conn): Connecting to a relay. (Connection "
                    "refused; CONNECTREFUSED; count 2; recommendation warn; host "
                    "0123456789ABCDEF0123456789ABCDEF01234567 at 127.0.0.1:5000)",
            Hint::Kind::none, "", true},
        WarningCase{"timeout_at_14_is_a_block",
                    stamp +
                        "[warn] Problem bootstrapping. Stuck at 14% (handshake): Handshaking with a relay. "
                        "(DONE; DONE; count 9; recommendation warn; host A at 127.0.0.1:1)",
                    Hint::Kind::none, "", true},
        WarningCase{"problem_at_15_is_no_block",
                    stamp +
                        "[warn] Problem bootstrapping. Stuck at 15% (handshake_done): Handshake with a relay "
                        "done. (DONE; DONE; count 1; recommendation warn; host A at 127.0.0.1:1)",
                    Hint::Kind::none, "", false},
        WarningCase{"transport_program_ended",
                    stamp +
                        "[warn] Managed proxy \"./obfs4proxy\" having PID 4242 terminated with status code 1",
                    Hint::Kind::transport, "obfs4 bridge program stopped (status 1)", false},
        WarningCase{"transport_program_failed_to_start",
                    stamp + "[warn] Managed proxy at './snowflake-client' failed at launch.",
                    Hint::Kind::transport, "Snowflake bridge program stopped", false},
        // Recorded from Tor 0.4.9.11 here, with /bin/false as the transport program.
        WarningCase{
            "recorded_transport_exit",
            "Dec 21 20:52:18.000 [warn] Managed proxy \"/bin/false\" having PID 40 terminated with status "
            "code 1",
            Hint::Kind::transport, "The bridge program stopped (status 1).", false},
        WarningCase{"recorded_transport_death",
                    "Dec 21 20:52:18.000 [warn] Managed proxy at '/bin/false' died in state Launched",
                    Hint::Kind::transport, "The bridge program stopped.", false},
        WarningCase{"snowflake_broker_failing",
                    stamp + "[warn] Managed proxy \"./snowflake-client\": broker failure Post "
                            "\"http://127.0.0.1:9/\": dial tcp 127.0.0.1:9: connect: connection refused",
                    Hint::Kind::broker, "broker", false},
        WarningCase{"other_managed_proxy_news",
                    stamp + "[notice] Managed proxy \"./obfs4proxy\" changed state: starting -> running",
                    Hint::Kind::none, "", false},
        WarningCase{"bootstrap_line", stamp + "[notice] Bootstrapped 5% (conn): Connecting to a relay",
                    Hint::Kind::none, "", false}),
    [](const testing::TestParamInfo<WarningCase>& info) { return std::string(info.param.name); });

// Has no time in front, so handle_line must cope with a bare line. Its 5% lies below the limit of
// 15%, so on its own it raises the blocked notice.
const std::string problem_at_5 =
    "[warn] Problem bootstrapping. Stuck at 5% (conn): Connecting to a relay. "
    "(Connection refused; CONNECTREFUSED; count 1; recommendation warn; host A at "
    "127.0.0.1:5000)";

// Uses the same limit as the warnings: progress to 14% keeps the notice, because a blocked
// handshake can get that far, and 15% clears it.
TEST(Diagnosis, a_block_is_taken_back_once_bootstrap_goes_on) {
    TestApp app({});
    handle_line(app.tor(), app.handle(), problem_at_5);
    EXPECT_EQ(app.tor().notice.get(), Notice::blocked);
    handle_line(app.tor(), app.handle(), "Bootstrapped 14% (handshake): Handshaking with a relay");
    EXPECT_EQ(app.tor().notice.get(), Notice::blocked);
    handle_line(app.tor(), app.handle(), "Bootstrapped 15% (handshake_done): Handshake with a relay done");
    EXPECT_EQ(app.tor().notice.get(), Notice::none);
    EXPECT_TRUE(app.tor().failed.get().empty()); // a notice, never a failure: the stall stays as it is
}

// The order of the three lines is the point. The first sets a hint with the amount, the second is
// a vaguer clock warning that must not overwrite it, and the third would raise a block if no clock
// hint stood. The 3900 seconds in the second line are the same 1 hour and 5 minutes as in the
// first.
TEST(Diagnosis, a_clock_hint_explains_the_wait_instead_of_a_block) {
    TestApp app({});
    handle_line(
        app.tor(), app.handle(),
        "[warn] Received NETINFO cell with skewed time (OR:127.0.0.1:5000): It seems that our clock is "
        "behind by 1 hours, 5 minutes, or that theirs is ahead. Tor requires an accurate clock.");
    // Tor's own bootstrap problem names the skew without the amount: the amount stays.
    handle_line(
        app.tor(), app.handle(),
        "[warn] Problem bootstrapping. Stuck at 10% (conn_done): Connected to a relay. (Clock skew 3900 "
        "in NETINFO cell from OR; CLOCK_SKEW; count 1; recommendation warn; host A at 127.0.0.1:5000)");
    handle_line(app.tor(), app.handle(), problem_at_5);
    EXPECT_EQ(app.tor().notice.get(), Notice::none);
    EXPECT_NE(app.tor().hint.get().text.find("behind by 1 hours, 5 minutes"), std::string::npos)
        << app.tor().hint.get().text;
    // The timed look has to respect the clock hint as well. With no delay it looks at once, and
    // the notice is read right after the call returns.
    watch_for_block(app.tor_handle(), 0ms);
    EXPECT_EQ(app.tor().notice.get(), Notice::none);
}

struct EarlyCase {
    const char* name;
    int progress;
    std::string failed;
    Notice after;
};

class EarlyWatch : public testing::TestWithParam<EarlyCase> {};

// watch_for_block waits and looks on the calling thread, so the result can be read as soon as it
// returns. The look may change only the notice; the failure text has to come out as it went in.
TEST_P(EarlyWatch, one_look_after_the_delay) {
    auto tor = std::make_shared<Tor>();
    tor->progress.set(static_cast<std::uint8_t>(GetParam().progress));
    tor->set_failed(GetParam().failed);
    watch_for_block(tor, 1ms);
    EXPECT_EQ(tor->notice.get(), GetParam().after);
    EXPECT_EQ(tor->failed.get(), GetParam().failed);
}

// The limit here is 10%, lower than the 15% for warnings: 10 still counts as stuck, 11 does not. A
// failure that is already shown keeps the notice away even at 0%.
INSTANTIATE_TEST_SUITE_P(
    Cases, EarlyWatch,
    testing::Values(EarlyCase{"nothing_yet", 0, "", Notice::blocked},
                    EarlyCase{"at_10", 10, "", Notice::blocked}, EarlyCase{"past_10", 11, "", Notice::none},
                    EarlyCase{"failed_already", 0, "Tor stopped after 3s. ", Notice::none}),
    [](const testing::TestParamInfo<EarlyCase>& info) { return std::string(info.param.name); });

// The other tests pass delays of their own and would not notice a change to these values. The
// early notice is due 125 seconds before the stall, so there is time to act on it first.
TEST(EarlyWatch, the_programs_window_is_25_seconds_and_the_stall_stays_at_150) {
    EXPECT_EQ(tor::early_delay, std::chrono::seconds(25));
    EXPECT_EQ(stall_delay, std::chrono::seconds(150));
}

// The output of a Tor that had connected ends. Ours, through stop_tor, has
// left the child slot empty; any other end finds its Tor still there.
void end_after_connecting(TestApp& app, bool still_in_slot) {
    // /bin/true ends almost at once, but nobody has waited for it yet, so the slot still holds a
    // process. What the monitor goes by is whether the slot is filled, not whether the child still
    // runs.
    if (still_in_slot) {
        os::SpawnOptions options;
        options.program = "/bin/true";
        auto child = os::spawn(options);
        ASSERT_TRUE(child) << child.message();
        app.tor().child.set(std::move(*child));
    }
    // The pipe plays Tor's output. The line is 31 bytes and fits the pipe's buffer, so writing it
    // before anyone reads does not block. Closing the write end gives the monitor its end of
    // output; with it open, the call below would wait forever.
    auto pipe = os::make_pipe();
    ASSERT_TRUE(pipe);
    std::string line = "Bootstrapped 100% (done): Done\n";
    ASSERT_TRUE(os::write_all(pipe->write, line.data(), line.size()));
    pipe->write.reset();
    monitor_bootstrap(app.tor(), app.handle(), std::move(pipe->read), std::chrono::steady_clock::now());
}

TEST(Stopped, an_end_that_was_not_ours_says_so_and_goes_back_to_the_local_page) {
    TestApp app({});
    end_after_connecting(app, true);
    EXPECT_EQ(app.tor().notice.get(), Notice::stopped);
    EXPECT_EQ(app.tor().failed.get(), "Tor stopped unexpectedly.");
    // The line at 100% sends the window to the service first, and the end of the output then
    // brings it back to the local page.
    EXPECT_EQ(app.navigations(),
              (std::vector<std::string>{config::onion_url(), "quillmere://localhost/index.html"}));
    // The child is still in the slot after the monitor returns, so the test waits for it here and
    // leaves no zombie behind.
    app.tor().child.with([](std::optional<os::Process>& slot) { (void)slot->wait(); });
}

// With the slot empty, the same output and the same end must leave no trace: no notice, no failure
// text and no way back to the local page after the service was opened.
TEST(Stopped, our_own_stop_shows_nothing) {
    TestApp app({});
    end_after_connecting(app, false);
    EXPECT_EQ(app.tor().notice.get(), Notice::none);
    EXPECT_EQ(app.tor().failed.get(), "");
    EXPECT_EQ(app.navigations(), std::vector<std::string>{config::onion_url()});
}

// ---------------------------------------------------------- bridge arguments

const std::string fp = "0123456789ABCDEF0123456789ABCDEF01234567";
const std::string cert = "ssH+9rP8dG2NLDN2XuFw63hIO/9MNNinLmxQDpVa+7kTOa9/m+tGWT1SmSYpQ9uTBGa6Hw";
// Put together from the strings above. Globals in one file are initialised in the order they are
// declared, so these lines must stay below the parts they use.
const std::string obfs4 = "obfs4 127.0.0.1:7001 " + fp + " cert=" + cert + " iat-mode=0";
const std::string snowflake = "snowflake 127.0.0.1:1 " + fp + " url=http://127.0.0.1:9/ fronts=a.example";
// Names no transport, so it needs no program in the bin folder and stays usable when the others
// are left out.
const std::string plain = "127.0.0.1:7002 " + fp;

// Each test starts with a bridge list holding one obfs4 and one snowflake line, but only obfs4's
// program in place. The program is an empty file: it is looked for, not run. Tests add or remove
// files from there.
class BridgeArguments : public testing::Test {
protected:
    BridgeArguments() {
        fs::create_directories(bin);
        fs::create_directories(resources);
        write_text(resources / "bridges.txt", "# date: 2026-11-30\n" + obfs4 + "\n" + snowflake + "\n");
        write_text(bin / "obfs4proxy", "");
    }
    TempDir dir;
    // Derived from dir, which must stay declared first, as members are initialised in that order.
    fs::path bin = dir.path() / "tor-bin";
    fs::path resources = dir.path() / "share";

    // For choices that should work. If one is refused, the message is reported and the empty list
    // makes the caller's comparison fail as well.
    std::vector<std::string> args(const bridges::BridgeChoice& choice) {
        auto got = bridge_arguments(choice, resources, bin);
        EXPECT_TRUE(got) << got.message();
        return got ? *got : std::vector<std::string>{};
    }
    // The opposite of args(): returns the message of a choice that must be refused. If it is
    // accepted after all, the empty text makes the caller's search fail too.
    std::string refusal(const bridges::BridgeChoice& choice) {
        auto got = bridge_arguments(choice, resources, bin);
        EXPECT_FALSE(got);
        return got ? "" : got.message();
    }
};

using bridges::BridgeSet;
using Args = std::vector<std::string>;

TEST_F(BridgeArguments, none_adds_nothing) {
    EXPECT_EQ(args({}), Args{});
}

// Only the obfs4 line is taken from the list; the date comment and the snowflake line stay out.
// The program is given relative to the bin folder, so it is found only if Tor runs there.
TEST_F(BridgeArguments, the_builtin_set_with_its_transport_program) {
    EXPECT_EQ(args({BridgeSet::obfs4, {}}), (Args{"--UseBridges", "1", "--ClientTransportPlugin",
                                                  "obfs4 exec ./obfs4proxy", "--Bridge", obfs4}));
}

// The result does not follow the order of input: the plain line comes first, then obfs4, then
// snowflake. The leading word Bridge is dropped, the line without a port is left out, and the
// repeated obfs4 line stays twice but asks for its plugin once.
TEST_F(BridgeArguments, own_lines_one_plugin_per_program_and_bad_lines_left_out) {
    write_text(bin / "snowflake-client", "");
    EXPECT_EQ(args({BridgeSet::own, {"Bridge " + snowflake, "obfs4 127.0.0.1 " + fp, plain, obfs4, obfs4}}),
              (Args{"--UseBridges", "1", "--ClientTransportPlugin", "obfs4 exec ./obfs4proxy",
                    "--ClientTransportPlugin", "snowflake exec ./snowflake-client", "--Bridge", plain,
                    "--Bridge", obfs4, "--Bridge", obfs4, "--Bridge", snowflake}));
}

// Leaving out the snowflake line is no error as long as another one remains, and no plugin is
// announced for it.
TEST_F(BridgeArguments, a_missing_program_leaves_its_bridges_out) {
    EXPECT_EQ(args({BridgeSet::own, {snowflake, plain}}), (Args{"--UseBridges", "1", "--Bridge", plain}));
}

// Each refusal has to name its own cause. Snowflake has a line in the list here, so what is
// missing is the program. For the user's own lines, the reason quoted is that of the first bad
// one.
TEST_F(BridgeArguments, with_none_usable_tor_is_not_started) {
    EXPECT_NE(refusal({BridgeSet::snowflake, {}}).find("snowflake-client is missing"), std::string::npos);
    EXPECT_NE(refusal({BridgeSet::own, {"obfs4 127.0.0.1 " + fp, "x"}})
                  .find("None of your bridge lines can be used: The address 127.0.0.1 has no port"),
              std::string::npos);
    EXPECT_NE(refusal({BridgeSet::own, {}}).find("No bridge lines are saved"), std::string::npos);
    // Now the list exists but holds no obfs4 line, which must read differently from the list being
    // gone, tested next.
    write_text(resources / "bridges.txt", "# date: 2026-11-30\n" + snowflake + "\n");
    EXPECT_NE(refusal({BridgeSet::obfs4, {}}).find("no built-in obfs4 bridges"), std::string::npos);
    fs::remove(resources / "bridges.txt");
    EXPECT_NE(
        refusal({BridgeSet::obfs4, {}}).find("The built-in obfs4 bridges are missing from this install ("),
        std::string::npos);
}

} // namespace
} // namespace qm::test

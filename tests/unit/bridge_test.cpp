/*
 * Checks which origins may call the program's commands, which addresses a window may go to, and
 * what the local scheme serves. The first two tests put tables of cases straight to `decide_call`
 * and `may_navigate`, with no program running. The last two go through a `MemoryBackend`, one with
 * counting handlers and one with the program fixture, so that the decision is seen together with
 * the dispatch or the page that follows from it.
 */
#include "commands/commands.hpp"
#include "config/context.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

// Both texts reach `decide_call` exactly as written, so a capital letter, a trailing space, a port
// or a trailing dot is the point of its case.
struct CallCase {
    const char* origin;
    const char* command;
    bool allowed;
};

TEST(CallDecision, only_the_local_origin_may_call_and_only_our_commands) {
    // The program's own table rather than one made for the test, so renaming a command there fails
    // the allowed cases here.
    const shell::PageCommands commands = page_commands();
    const CallCase cases[] = {
        {"quillmere://localhost", "tor_status", true},
        {"quillmere://localhost", "switch_mode", true},
        {"quillmere://localhost", "Tor_status", false},
        {"quillmere://localhost", "tor_status ", false},
        {"quillmere://localhost", "plugin:window|close", false},
        {"quillmere://localhost", "", false},
        {"quillmere://localhost:1", "tor_status", false},
        {"quillmere://localhost.", "tor_status", false},
        {"quillmere://other", "tor_status", false},
        {"QUILLMERE://localhost", "tor_status", false},
        {"https://quillmere.chat", "tor_status", false},
        {"http://vrqp5frfh22fbq3zcxtuedsh7woxjh6jmjf6lcha7dtssd3f6ag6idqd.onion", "switch_mode", false},
        {"null", "switch_mode", false},
        {"", "tor_status", false},
        {"file://", "tor_status", false},
    };
    for (const auto& c : cases) {
        auto decision = shell::decide_call(commands, c.origin, c.command);
        EXPECT_EQ(decision.allowed, c.allowed) << c.origin << " " << c.command;
        // Each refusal must say why, whether the origin or the command was at fault; the reason of
        // an allowed call is not looked at.
        if (!decision.allowed) {
            EXPECT_FALSE(decision.reason.empty());
        }
    }
}

// The target alone does not settle a case: the start address with an empty `current` is allowed to
// the program and refused to a page.
struct NavigationCase {
    const char* target;
    const char* current;
    shell::NavigationSource source;
    bool allowed;
};

TEST(Navigation, only_the_program_and_its_own_page_lead_to_the_local_scheme) {
    using shell::NavigationSource;
    const char* onion = "http://vrqp5frfh22fbq3zcxtuedsh7woxjh6jmjf6lcha7dtssd3f6ag6idqd.onion/app";
    const char* start = "quillmere://localhost/index.html";
    const NavigationCase cases[] = {
        // The program's own loads: the start address, then the service.
        {start, "", NavigationSource::program, true},
        {onion, start, NavigationSource::program, true},
        // The local page loads its own frames, or itself again.
        {"quillmere://localhost/sandboxed", start, NavigationSource::page, true},
        {start, start, NavigationSource::page, true},
        {"http://127.0.0.1:18080/frame", start, NavigationSource::page, true},
        // From the service's page (history, links, keys), never back.
        {start, onion, NavigationSource::page, false},
        {"quillmere://localhost/", onion, NavigationSource::page, false},
        {"quillmere://localhost", onion, NavigationSource::page, false},
        {"QuillMere://localhost/index.html", onion, NavigationSource::page, false},
        {"quillmere://other/", onion, NavigationSource::page, false},
        {"quillmere:index.html", onion, NavigationSource::page, false},
        {start, "https://quillmere.chat/app", NavigationSource::page, false},
        {start, "quillmere://localhost.evil/", NavigationSource::page, false},
        {start, "quillmere://localhostx/", NavigationSource::page, false},
        {start, "", NavigationSource::page, false},
        {start, "about:blank", NavigationSource::page, false},
        // Anywhere else, the engine's own rules decide.
        {onion, onion, NavigationSource::page, true},
        {"https://quillmere.chat/app", onion, NavigationSource::page, true},
        {"quillmerex://localhost/", onion, NavigationSource::page, true},
        {"about:srcdoc", onion, NavigationSource::page, true},
    };
    // The source is printed because two cases share the start address and an empty `current`, and
    // would otherwise read the same in a failure.
    for (const auto& c : cases)
        EXPECT_EQ(shell::may_navigate(c.target, c.current, c.source), c.allowed)
            << c.target << " from " << c.current
            << (c.source == NavigationSource::program ? " (program)" : "");
}

TEST(Bridge, a_rejected_call_reaches_no_handler_and_answers_with_a_text) {
    int calls = 0;
    auto shared = std::make_shared<shell::MemoryBackend::Shared>();
    auto owned = std::make_unique<shell::MemoryBackend>(shell::MemoryBackend::Folders{}, shared);
    // Taken before the builder becomes the owner, since `owned` is empty after the move. The
    // pointer is good only while the new owner lives.
    auto* backend = owned.get();
    shell::Builder builder(std::move(owned));
    // Answers with the command's own name as a JSON string, so a reply shows which command was
    // dispatched and not only that one was.
    auto count_and_echo = [&](const shell::AppHandle&, const shell::PageCall& call, shell::Reply& reply) {
        ++calls;
        reply.resolve("\"" + call.command + "\"");
    };
    builder.page_commands({{"tor_status", count_and_echo}, {"switch_mode", count_and_echo}});
    auto built = std::move(builder).build(*config::make_context());
    ASSERT_TRUE(built);
    backend->start();

    auto remote = backend->page_call("https://quillmere.chat", "tor_status");
    EXPECT_FALSE(remote.first);
    EXPECT_FALSE(remote.second.empty());
    // "null" is the origin a browser gives a sandboxed frame. The arguments are well formed, so
    // they give no ground of their own for a refusal.
    auto sandboxed = backend->page_call("null", "switch_mode", R"({"tor":false})");
    EXPECT_FALSE(sandboxed.first);
    // Checked after both refusals: a handler that ran and was then overruled would still have
    // counted.
    EXPECT_EQ(calls, 0);

    // The command refused to the remote page above now succeeds, so it was the origin that made
    // the difference.
    auto local = backend->page_call("quillmere://localhost", "tor_status");
    EXPECT_TRUE(local.first);
    EXPECT_EQ(local.second, "\"tor_status\"");
    EXPECT_EQ(calls, 1);
}

TEST(Bridge, every_local_path_serves_the_connecting_page) {
    test::ProgramFixture program(Mode::normal_web, /*start=*/false);
    auto page = program.handle().context().assets.at("/index.html");
    EXPECT_EQ(shell::local_url("index.html"), "quillmere://localhost/index.html");
    EXPECT_EQ(shell::local_url("/index.html"), "quillmere://localhost/index.html");
    // Unknown files, an empty path and one with ".." all get the same page, so a reload at any of
    // these addresses still shows it.
    for (const char* path : {"/index.html", "/", "", "/index.htm", "/a/b/c.js", "/../index.html"})
        EXPECT_EQ(program.backend->asset(path), page) << path;
}

} // namespace
} // namespace qm

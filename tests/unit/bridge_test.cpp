#include "commands/commands.hpp"
#include "config/context.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

struct CallCase {
    const char* origin;
    const char* command;
    bool allowed;
};

TEST(CallDecision, only_the_local_origin_may_call_and_only_our_commands) {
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
        if (!decision.allowed) {
            EXPECT_FALSE(decision.reason.empty());
        }
    }
}

TEST(Bridge, a_rejected_call_reaches_no_handler_and_answers_with_a_text) {
    int calls = 0;
    auto shared = std::make_shared<shell::MemoryBackend::Shared>();
    auto owned = std::make_unique<shell::MemoryBackend>(shell::MemoryBackend::Folders{}, shared);
    auto* backend = owned.get();
    shell::Builder builder(std::move(owned));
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
    auto sandboxed = backend->page_call("null", "switch_mode", R"({"tor":false})");
    EXPECT_FALSE(sandboxed.first);
    EXPECT_EQ(calls, 0);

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
    for (const char* path : {"/index.html", "/", "", "/index.htm", "/a/b/c.js", "/../index.html"})
        EXPECT_EQ(program.backend->asset(path), page) << path;
}

} // namespace
} // namespace qm

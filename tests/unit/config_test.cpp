/*
 * Checks what the program is built from: the version parser, the context with its identity and
 * page, and the icon with its lazy drawing. The version cases form a table, and the icon is judged
 * by single pixels rather than by a stored picture. The lazy image is used from several threads at
 * once to show that its copies share one drawing.
 */
#include "config/context.hpp"
#include "config/icon.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qm {
namespace {

struct VersionCase {
    const char* text;
    bool valid;
    const char* canonical; // text() of the parsed version
};

TEST(ParseVersion, accepts_semantic_versions_only) {
    const VersionCase cases[] = {
        {"0.2.4", true, "0.2.4"},
        {"1.0.0-alpha.1", true, "1.0.0-alpha.1"},
        {"1.0.0+build.7", true, "1.0.0+build.7"},
        {"1.0.0-rc.1+exp.sha.5114f85", true, "1.0.0-rc.1+exp.sha.5114f85"},
        {"10.20.30", true, "10.20.30"},
        {"", false, ""},
        {"0.2", false, ""},
        {"0.2.4.1", false, ""},
        {"01.2.4", false, ""},
        {"0.2.4-", false, ""},
        {"0.2.4-01", false, ""},
        {"0.2.4+", false, ""},
        {"0.2.4-a..b", false, ""},
        {"v0.2.4", false, ""},
        {"0.2.x", false, ""},
        {" 0.2.4", false, ""},
        {"0.2.4-ümlaut", false, ""},
        {"99999999999.0.0", false, ""},
    };
    for (const auto& c : cases) {
        auto parsed = config::parse_version(c.text);
        EXPECT_EQ(parsed.ok(), c.valid) << c.text;
        // Without a parsed version there is nothing to dereference; the check above has already
        // reported the mismatch.
        if (parsed && c.valid) {
            EXPECT_EQ(parsed->text(), c.canonical);
        }
    }
}

TEST(Context, carries_identity_and_the_page) {
    auto context = config::make_context();
    ASSERT_TRUE(context) << context.message();
    EXPECT_EQ(context->product_name, "Quillmere");
    EXPECT_EQ(context->identifier, "chat.quillmere.desktop");
    EXPECT_EQ(context->version.text(), "0.2.4");
    ASSERT_EQ(context->assets.size(), 1u);
    auto page = context->assets.at("/index.html");
    EXPECT_NE(page.find("<!doctype html>"), std::string_view::npos);
    EXPECT_EQ(context->default_window_icon.get().width, 256);
}

TEST(LazyImage, draws_on_first_use_once_for_every_copy_and_thread) {
    std::atomic<int> draws = 0;
    shell::LazyImage lazy([&] {
        ++draws;
        return config::render_icon(16);
    });
    // Copied before anything is drawn, so the two can agree later only if they share the drawing
    // and not just a finished image.
    shell::LazyImage copy = lazy;
    EXPECT_EQ(draws, 0) << "nothing drawn before use";
    std::vector<std::thread> users;
    for (int i = 0; i < 4; ++i)
        users.emplace_back([&] { EXPECT_EQ(copy.get().width, 16); });
    // All threads must end before `draws` is compared and before the locals they refer to go away.
    for (auto& user : users)
        user.join();
    // Equal addresses mean one shared image, not two equal ones. With the four threads that makes
    // six uses and still one draw.
    EXPECT_EQ(&lazy.get(), &copy.get());
    EXPECT_EQ(draws, 1);
    EXPECT_EQ(shell::LazyImage().get().width, 0) << "nothing to draw: an empty image";
}

TEST(Icon, is_an_opaque_disc_on_a_clear_background) {
    auto icon = config::render_icon(64);
    ASSERT_EQ(icon.rgba.size(), 64u * 64u * 4u);
    // Four bytes a pixel, row by row, alpha last: for (32, 32) the index is (32 * 64 + 32) * 4 + 3
    // = 8323.
    auto alpha = [&](int x, int y) { return icon.rgba[(std::size_t(y) * 64 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0);     // corner: outside the disc
    EXPECT_EQ(alpha(32, 32), 255); // centre
    EXPECT_GT(alpha(32, 1), 0);    // near the top edge, partly covered
    // The bright core sits up and to the left of the centre.
    auto red = [&](int x, int y) { return icon.rgba[(std::size_t(y) * 64 + x) * 4]; };
    // The two points lie on the same diagonal on either side of the centre, so a disc shaded
    // evenly around it would fail.
    EXPECT_GT(red(22, 22), red(44, 44));
}

} // namespace
} // namespace qm

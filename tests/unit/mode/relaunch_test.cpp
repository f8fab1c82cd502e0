/*
 * Checks that has_relaunch_flag is true only when an element of the list, the first included,
 * equals --relaunch byte for byte, and that relaunch_wait comes to 1500 ms.
 */
#include "mode/relaunch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace qm {
namespace {

struct ArgsCase {
    std::vector<const char*> argv;
    bool waits;
};

TEST(RelaunchFlag, matches_the_exact_argument_anywhere) {
    const ArgsCase cases[] = {
        {{"quillmere-desktop"}, false},
        {{"quillmere-desktop", "--relaunch"}, true},
        {{"quillmere-desktop", "a", "--relaunch", "b"}, true},
        {{"quillmere-desktop", "--relaunch", "--relaunch"}, true},
        {{"--relaunch"}, true}, // the program path counts too
        {{"quillmere-desktop", "--Relaunch"}, false},
        {{"quillmere-desktop", "--relaunch=1"}, false},
        {{"quillmere-desktop", "-relaunch"}, false},
        {{"quillmere-desktop", "--relaunch "}, false},
        {{"quillmere-desktop", "\xff\xfe--relaunch"}, false},
        {{"quillmere-desktop", "--relaunch\xff"}, false},
    };
    // Each row has at least one element, so falling back to argv[0] in the failure text stays in
    // range.
    for (const auto& c : cases)
        EXPECT_EQ(has_relaunch_flag(c.argv), c.waits) << (c.argv.size() > 1 ? c.argv[1] : c.argv[0]);
}

TEST(RelaunchFlag, wait_is_one_and_a_half_seconds) {
    // Casting first compares the length of the wait, whatever unit relaunch_wait is declared in.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(relaunch_wait).count(), 1500);
}

} // namespace
} // namespace qm

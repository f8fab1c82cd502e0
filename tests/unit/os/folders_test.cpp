/*
 * Exercises creating and tightening private folders on a real file system, comparing mode bits
 * before and after. Each test works under its own temporary root with the umask at 0, so the modes
 * found are exactly those the code or the test asked for. Tightening may only remove permissions,
 * and only from a real folder owned by the caller.
 */
#include "os/folders.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link would report its own mode and not its target's.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class PrivateFolder : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        char name[] = "/tmp/qm-folders-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root = name;
        old_umask = ::umask(0);
    }
    void TearDown() override {
        ::umask(old_umask);
        // The error_code overload keeps a failed clean-up from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path folder(const char* name, unsigned mode) {
        fs::path path = root / name;
        EXPECT_EQ(::mkdir(path.c_str(), mode), 0);
        return path;
    }
    fs::path root;
    mode_t old_umask = 0;
};

TEST_F(PrivateFolder, a_missing_folder_is_made_0700_and_its_parents_as_usual) {
    auto made = os::make_private_folder(root / "parent" / "ours", os::ExistingFolder::keep);
    ASSERT_TRUE(made) << made.message();
    EXPECT_EQ(mode_of(root / "parent" / "ours"), 0700u);
    EXPECT_EQ(mode_of(root / "parent"), 0777u); // not ours: the umask decides
}

TEST_F(PrivateFolder, an_existing_folder_is_tightened_only_when_asked) {
    auto kept = folder("kept", 0755), tightened = folder("tightened", 0775), narrow = folder("narrow", 0500);
    EXPECT_TRUE(os::make_private_folder(kept, os::ExistingFolder::keep));
    EXPECT_TRUE(os::make_private_folder(tightened, os::ExistingFolder::tighten));
    EXPECT_TRUE(os::make_private_folder(narrow, os::ExistingFolder::tighten));
    EXPECT_EQ(mode_of(kept), 0755u);
    EXPECT_EQ(mode_of(tightened), 0700u);
    EXPECT_EQ(mode_of(narrow), 0500u); // nothing is added
}

TEST_F(PrivateFolder, only_our_own_real_folders_are_tightened) {
    auto target = folder("target", 0755);
    fs::create_directory_symlink(target, root / "link");
    os::tighten_folder(root / "link");
    EXPECT_EQ(mode_of(target), 0755u) << "followed a link";

    // Giving a folder to another user needs privileges; without them the assertion ends the test
    // here.
    auto theirs = folder("theirs", 0755);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    os::tighten_folder(theirs);
    EXPECT_EQ(mode_of(theirs), 0755u) << "changed another user's folder";

    os::tighten_folder(root / "missing"); // nothing to do, no failure
}

TEST_F(PrivateFolder, a_file_in_the_way_is_an_error) {
    fs::path file = root / "file";
    // A failed creat returns -1, which makes close fail too, so one assertion covers both calls.
    ASSERT_EQ(::close(::creat(file.c_str(), 0644)), 0);
    EXPECT_FALSE(os::make_private_folder(file, os::ExistingFolder::tighten));
    EXPECT_EQ(mode_of(file), 0644u);
}

} // namespace
} // namespace qm

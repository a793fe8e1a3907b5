/*
 * Checks how a raw data file is opened at a name that may already be taken, and how its descriptor
 * is handed to a reader. Opening must give a new, empty file in place of the user's own regular
 * file, and must fail with EEXIST on a link, a FIFO or another user's file, leaving it unchanged.
 * Handing over writes out the pending rows first, then either passes the descriptor on or closes
 * it, depending on a bound derived from the descriptor limit.
 */
#include "rawDataFile.hpp"

#include "testUtil.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// nobody's uid and gid on these systems; only root can give a file to them.
constexpr uid_t otherUid = 65534;
constexpr gid_t otherGid = 65534;

TEST(RawDataFileOpen, ReplacesTheUsersOwnFileAndLeavesAnythingElse) {
    struct Case {
        const char* what;
        bool needsRoot;
        // Puts the case's entry at name. outside is a file that already exists beside it, for
        // links to point at.
        std::function<void(const fs::path& name, const fs::path& outside)> make;
        bool opened;
        std::string reason;
        bool othersFile;
    };
    const Case cases[] = {
        {"none there", false, [](const fs::path&, const fs::path&) {}, true, "", false},
        {"an earlier file of the user's, hard-linked elsewhere", false,
         [](const fs::path& name, const fs::path& outside) { fs::create_hard_link(outside, name); },
         true, "", false},
        {"a FIFO", false,
         [](const fs::path& name, const fs::path&) { ASSERT_EQ(::mkfifo(name.c_str(), 0666), 0); },
         false, "not a regular file", false},
        {"a link to a file", false,
         [](const fs::path& name, const fs::path& outside) { fs::create_symlink(outside, name); },
         false, "a symbolic link", false},
        {"a link to nothing", false,
         [](const fs::path& name, const fs::path& outside) {
             fs::create_symlink(outside.string() + ".missing", name);
         },
         false, "a symbolic link", false},
        {"another user's file", true,
         [](const fs::path& name, const fs::path&) {
             testUtil::writeFile(name, "theirs\n");
             ASSERT_EQ(::chown(name.c_str(), otherUid, otherGid), 0);
         },
         false, "owned by another user (uid 65534)", true},
        {"another user's FIFO", true,
         [](const fs::path& name, const fs::path&) {
             ASSERT_EQ(::mkfifo(name.c_str(), 0666), 0);
             ASSERT_EQ(::chown(name.c_str(), otherUid, otherGid), 0);
         },
         false, "owned by another user (uid 65534)", true},
    };
    // With no umask in the way, the 0644 checked below can only come from the open itself.
    const mode_t previousMask = ::umask(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) {
            continue;
        }
        testUtil::TempDir dir;
        const fs::path name = dir.path / "RawData1.csv";
        const fs::path outside = dir.path / "precious.txt";
        testUtil::writeFile(outside, "keep me\n");
        c.make(name, outside);
        struct stat before {};
        // lstat looks at the entry itself, so a link is compared as a link and one that points to
        // nothing still counts as existing.
        const bool existed = ::lstat(name.c_str(), &before) == 0;
        // Only regular files are read, as opening a FIFO for reading would block with no writer.
        const std::string contentBefore =
            existed && S_ISREG(before.st_mode) ? testUtil::readFile(name) : "";
        RawDataFile file;
        std::string reason;
        // Cleared so that an EEXIST left by an earlier call cannot satisfy the check below.
        errno = 0;
        const bool opened = rawDataFileOpen(file, name.string(), &reason);
        EXPECT_EQ(opened, c.opened);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(file.othersFile, c.othersFile);
        EXPECT_EQ(testUtil::readFile(outside), "keep me\n"); // never through another name
        struct stat after {};
        ASSERT_EQ(::lstat(name.c_str(), &after), 0);
        if (c.opened) {
            EXPECT_GE(file.descriptor.fd, 0);
            EXPECT_TRUE(S_ISREG(after.st_mode));
            EXPECT_EQ(after.st_size, 0);
            // In the hard link case the old inode stays alive through outside, so its number
            // cannot be reused and the comparison is reliable. Where nothing was there, before is
            // all zeros and this holds trivially.
            EXPECT_NE(after.st_ino, before.st_ino);  // a new file, not the old one truncated
            EXPECT_EQ(after.st_mode & 07777, 0644u); // the owner's alone to write, umask 0
            // No rows are pending, so the close has nothing to write.
            file.used = 0;
            EXPECT_TRUE(rawDataFileClose(file));
        } else {
            EXPECT_EQ(errno, EEXIST);
            EXPECT_EQ(file.descriptor.fd, -1);
            // Left exactly as it was.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
            if (S_ISREG(after.st_mode)) {
                EXPECT_EQ(testUtil::readFile(name), contentBefore);
            }
        }
    }
    ::umask(previousMask);
    // Without a place for the reason, errno alone says it.
    testUtil::TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path / "RawData1.csv").c_str(), 0666), 0);
    RawDataFile file;
    EXPECT_FALSE(rawDataFileOpen(file, (dir.path / "RawData1.csv").string()));
    EXPECT_EQ(errno, EEXIST);
}

TEST(RawDataFileHandOver, KeepsTheDescriptorOnlyBelowTheBound) {
    // The bound is fd + above and is exclusive. With fd 5, a bound of 6 hands the descriptor over,
    // while 5 and 4 close it.
    for (const int above : {1, 0, -1}) {
        SCOPED_TRACE(above);
        testUtil::TempDir dir;
        const fs::path name = dir.path / "RawData1.csv";
        RawDataFile file;
        ASSERT_TRUE(rawDataFileOpen(file, name.string()));
        const int fd = file.descriptor.fd;
        file.rows.assign({'1', ',', '2', '\n'});
        // used is the number of pending bytes in rows, 4 here. The hand-over must write them and
        // bring it back to 0.
        file.used = file.rows.size();
        // Neither a descriptor nor the -1 that means none, so a hand-over that left it unset would
        // show.
        int handed = -2;
        EXPECT_TRUE(rawDataFileHandOver(file, fd + above, handed));
        EXPECT_EQ(file.descriptor.fd, -1);
        EXPECT_EQ(file.used, 0u);
        EXPECT_EQ(testUtil::readFile(name), "1,2\n");             // written either way
        EXPECT_EQ(file.written, testUtil::readFile(name).size()); // what the reader is told
        if (above > 0) {
            EXPECT_EQ(handed, fd);
            // fcntl succeeds only on an open descriptor, so this shows that the hand-over left it
            // open. The receiver then has to close it.
            EXPECT_GE(::fcntl(handed, F_GETFD), 0);
            ::close(handed);
        } else {
            EXPECT_EQ(handed, -1);
            EXPECT_LT(::fcntl(fd, F_GETFD), 0); // closed
        }
    }
    // The bound leaves the reserve under the soft limit.
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // Only the soft limit is lowered. The hard one stays, so the old value can be put back without
    // privileges.
    rlimit lowered = before;
    lowered.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // 100 descriptors less a reserve of 30 gives 70. The result is kept and checked only after the
    // limit is restored, so the low limit lasts for this one call.
    const int below = rawDataFileHandBelow(30);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_EQ(below, 70);
}

} // namespace

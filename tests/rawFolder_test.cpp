/*
 * Checks how the raw data folder is opened, locked and used, and when its state file may be relied
 * on. Tests that open it work in a temporary layout and change into its work directory, because
 * the folder is found as ../RawDataFiles. An open takes locks on both directories and yields a
 * state descriptor that stays valid until the close. Most of the rest covers ownership and modes:
 * a folder others can write to is refused, while a doubtful state file is passed over for one of
 * the user's own. Cases that need chown to another user or group are skipped unless run as root.
 */
#include "rawFolder.hpp"

#include "testUtil.hpp"

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

TEST(RawFolder, OpenSaysWhyItCannot) {
    testUtil::Layout layout;
    testUtil::ScopedChdir cd(layout.work);
    RawFolderHold folder;
    {
        // Another open of the folder holds the lock, as another process would.
        const int other = ::open(layout.raw.c_str(), O_RDONLY | O_DIRECTORY);
        // flock belongs to the open file description, not the process, so a second open in this
        // same process conflicts just as another process would.
        ASSERT_EQ(::flock(other, LOCK_EX), 0);
        testUtil::StderrCapture err;
        EXPECT_EQ(rawFolderOpen(), FolderOpen::inUse);
        EXPECT_EQ(err.release(), "captorpipe: ../RawDataFiles: in use by another captorpipe\n");
        ::close(other);
    }
    EXPECT_TRUE(fs::is_empty(layout.raw)); // not even the state file
    {
        // The working directory is held too: its result files take one writer.
        const int other = ::open(".", O_RDONLY | O_DIRECTORY);
        ASSERT_EQ(::flock(other, LOCK_EX), 0);
        testUtil::StderrCapture err;
        EXPECT_EQ(rawFolderOpen(), FolderOpen::inUse);
        EXPECT_EQ(err.release(), "captorpipe: " + fs::current_path().string() +
                                     ": in use by another captorpipe\n");
        ::close(other);
    }
    EXPECT_TRUE(fs::is_empty(layout.raw));
    // Both locks are gone now and the open succeeds, so the two refusals above left nothing behind
    // that blocks a later start.
    EXPECT_EQ(rawFolderOpen(), FolderOpen::ok);
    EXPECT_TRUE(fs::exists(layout.raw / ".captorpipe-state"));
    rawFolderClose();

    fs::remove_all(layout.raw);
    testUtil::StderrCapture err;
    EXPECT_EQ(rawFolderOpen(), FolderOpen::cantOpen);
    const std::string missing = err.release();
    // The message contains the temporary layout's absolute path, which differs from run to run, so
    // only its beginning, a middle part and its end are compared. rfind from position 0 tests for
    // a prefix.
    EXPECT_EQ(missing.rfind("captorpipe: ../RawDataFiles: No such file or directory (/", 0), 0u)
        << missing;
    EXPECT_NE(missing.find("); make it (mkdir /"), std::string::npos) << missing;
    const std::string end = "/RawDataFiles) or start captorpipe in a directory beside one\n";
    // min keeps the start position from wrapping below zero if the message is shorter than the
    // expected end; the whole message is then compared and the check fails without an exception.
    EXPECT_EQ(missing.substr(missing.size() - std::min(missing.size(), end.size())), end);
}

TEST(RawFolder, EntriesGoThroughTheHeldFolder) {
    testUtil::Layout layout;
    testUtil::ScopedChdir cd(layout.work);
    // With no folder held, the entry is the full relative path, resolved against the working
    // directory.
    RawFileAt loose = rawFolderEntry("../RawDataFiles/RawData3.csv");
    EXPECT_EQ(loose.dirFd, AT_FDCWD);
    EXPECT_STREQ(loose.name, "../RawDataFiles/RawData3.csv");

    RawFolderHold folder;
    ASSERT_EQ(rawFolderOpen(), FolderOpen::ok);
    // 0 to 2 are the standard streams, so the state file must not have landed on one of them.
    EXPECT_GE(rawFolderStateFd(), 3);
    // Renamed under the run, the folder keeps this run's files.
    fs::rename(layout.raw, layout.path / "Moved");
    // The entry is now a bare name relative to the held descriptor, which follows the directory
    // through the rename. The path ../RawDataFiles no longer exists at this point.
    RawFileAt held = rawFolderEntry("../RawDataFiles/RawData3.csv");
    EXPECT_STREQ(held.name, "RawData3.csv");
    const int fd = ::openat(held.dirFd, held.name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(fs::exists(layout.path / "Moved" / "RawData3.csv"));
    rawFolderClose();
    EXPECT_EQ(rawFolderStateFd(), -1);
}

// Returns the permission bits with setuid, setgid and sticky, without the file type. lstat reports
// a link's own mode. If it fails, the test is marked failed and 0 is returned from the zeroed
// struct.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The uid and gid of nobody on these systems; only root can give a file to them.
constexpr uid_t otherUid = 65534;
constexpr gid_t otherGid = 65534;

bool isRoot() {
    return ::geteuid() == 0;
}

// Sets the umask for a scope. It belongs to the whole process, so leaving it changed would alter
// the files made by later tests.
struct ScopedUmask {
    mode_t previous;
    explicit ScopedUmask(mode_t mask) : previous(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous); }
};

TEST(RawFolderTrust, StateFileIsTheOwnersAloneWhateverTheUmask) {
    // The last mask matters most: it takes away the owner's write bit, so a file created with 0600
    // would end up 0400, and 0600 has to be set after creation. The trace shows masks in decimal,
    // 0277 as 191.
    for (const mode_t mask : {mode_t{0}, mode_t{002}, mode_t{022}, mode_t{0277}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        testUtil::Layout layout;
        testUtil::ScopedChdir cd(layout.work);
        // Declared after the layout, so its directories are made under the normal umask. Under
        // 0277 they would lack the owner's write bit and nothing could be created in them.
        ScopedUmask umask(mask);
        RawFolderHold folder;
        testUtil::StderrCapture err;
        ASSERT_EQ(rawFolderOpen(), FolderOpen::ok);
        EXPECT_EQ(err.release(), "");
        EXPECT_TRUE(rawFolderStateTrusted());
        EXPECT_EQ(modeOf(layout.raw / ".captorpipe-state"), 0600u);
        EXPECT_EQ(::pwrite(rawFolderStateFd(), "x", 1, 0), 1);
        rawFolderClose();
        // The next start finds its own file as it left it, and says nothing.
        testUtil::StderrCapture again;
        ASSERT_EQ(rawFolderOpen(), FolderOpen::ok);
        EXPECT_EQ(again.release(), "");
        EXPECT_TRUE(rawFolderStateTrusted());
    }
}

// One that another user could have written is ignored, never read nor written, and the run
// records into a state file of the user's own beside it, which only the user can remove.
TEST(RawFolderTrust, StateFileAnotherUserCouldHaveWrittenIsIgnored) {
    const std::string prefix = "captorpipe: ../RawDataFiles/.captorpipe-state: ";
    // The user's own state file carries the effective uid in its name, so different users get
    // different files in one folder.
    const std::string ownName = ".captorpipe-state." + std::to_string(::geteuid());
    const std::string instead =
        "; ignored, and ../RawDataFiles/" + ownName + ", this user's own, used in its place\n";
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<void(const fs::path& state, const fs::path& outside)> make;
        // What is said; empty for nothing.
        std::string said;
        // The shared state file is the one used.
        bool trusted;
        // The mode the entry has afterwards (not checked for a link).
        unsigned modeAfter;
    };
    // Whether the group counts as shared depends on the accounts of the machine running the test,
    // so the 0664 case takes its expectations from the same function.
    const bool groupShared = rawFolderGroupShared(::getegid(), ::geteuid());
    const Case cases[] = {
        {"own, 0644", false,
         [](const fs::path& state, const fs::path&) {
             testUtil::writeFile(state, "record\n");
             // Set explicitly because the mode writeFile leaves depends on the umask.
             fs::permissions(state, fs::perms(0644));
         },
         prefix + "mode 0644 narrowed to 0600\n", true, 0600},
        {"own, 0400", false,
         [](const fs::path& state, const fs::path&) {
             testUtil::writeFile(state, "record\n");
             // Without write permission for the owner the open fails for an ordinary user. Root is
             // not held back by mode bits, so for root the file opens, is set to 0600 and nothing
             // is said.
             fs::permissions(state, fs::perms(0400));
         },
         isRoot() ? "" : prefix + "Permission denied\n", isRoot(), isRoot() ? 0600u : 0400u},
        {"own, 0664, this user's group", false,
         [](const fs::path& state, const fs::path&) {
             testUtil::writeFile(state, "record\n");
             fs::permissions(state, fs::perms(0664));
         },
         groupShared ? prefix + "writable by the other members of its group (mode 0664)" + instead
                     : prefix + "mode 0664 narrowed to 0600\n",
         !groupShared, groupShared ? 0664u : 0600u},
        {"own, 0666", false,
         [](const fs::path& state, const fs::path&) {
             testUtil::writeFile(state, "record\n");
             fs::permissions(state, fs::perms(0666));
         },
         prefix + "writable by other users (mode 0666)" + instead, false, 0666},
        {"own, 0602", false,
         [](const fs::path& state, const fs::path&) {
             testUtil::writeFile(state, "record\n");
             // Others may write but not read. The write bit alone is enough to have the file
             // ignored.
             fs::permissions(state, fs::perms(0602));
         },
         prefix + "writable by other users (mode 0602)" + instead, false, 0602},
        {"a FIFO", false,
         [](const fs::path& state, const fs::path&) {
             ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0);
         },
         prefix + "not a regular file" + instead, false, 0600},
        {"a link to a file of the user's", false,
         [](const fs::path& state, const fs::path& outside) {
             testUtil::writeFile(outside, "record\n");
             // The target is the user's own file, yet the link is still refused. The mode of 0 in
             // this case turns off the mode check, as a link's own mode says nothing.
             fs::create_symlink(outside, state);
         },
         prefix + "a symbolic link" + instead, false, 0},
        {"another user's, 0600", true,
         [](const fs::path& state, const fs::path&) {
             testUtil::writeFile(state, "record\n");
             fs::permissions(state, fs::perms(0600));
             ASSERT_EQ(::chown(state.c_str(), otherUid, otherGid), 0);
         },
         prefix + "owned by another user (uid 65534)" + instead, false, 0600},
        {"own, 0664, a group another user is in", true,
         [](const fs::path& state, const fs::path&) {
             testUtil::writeFile(state, "record\n");
             fs::permissions(state, fs::perms(0664));
             // Only the group changes and the user stays the owner, so the group's write bit is
             // the sole cause here, whatever the user's own group is like.
             ASSERT_EQ(::chown(state.c_str(), ::geteuid(), otherGid), 0);
         },
         prefix + "writable by the other members of its group (mode 0664)" + instead, false, 0664},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !isRoot()) {
            continue;
        }
        testUtil::Layout layout;
        testUtil::ScopedChdir cd(layout.work);
        const fs::path state = layout.raw / ".captorpipe-state";
        const fs::path outside = layout.path / "outside.txt";
        c.make(state, outside);
        // symlink_status does not follow links, so the link case counts as not regular. A FIFO is
        // left unread too, since opening it would block.
        const bool regular = fs::is_regular_file(fs::symlink_status(state));
        const std::string before = regular ? testUtil::readFile(state) : "";
        RawFolderHold folder;
        testUtil::StderrCapture err;
        const FolderOpen opened = rawFolderOpen();
        EXPECT_EQ(err.release(), c.said);
        // The one case with no fallback: the file is not distrusted, it simply cannot be opened,
        // so the start itself fails.
        if (c.said.find("Permission denied") != std::string::npos) {
            EXPECT_EQ(opened, FolderOpen::cantOpen);
            continue;
        }
        ASSERT_EQ(opened, FolderOpen::ok);
        // True even where the shared file was ignored, because this speaks of the state file in
        // use, which is then the user's own.
        EXPECT_TRUE(rawFolderStateTrusted());
        EXPECT_EQ(rawFolderStateName(),
                  c.trusted ? std::string(blockStateName) : "../RawDataFiles/" + ownName);
        if (c.modeAfter != 0) {
            EXPECT_EQ(modeOf(state), c.modeAfter);
        }
        // The run records either way; an ignored file is never read nor written.
        std::string got(before.size() + 1, '\0');
        // One byte more than the old content is asked for, so extra bytes would show: of
        // "record\n" 7 of 8 come back. A new file of the user's own gives 0.
        const ssize_t read = ::pread(rawFolderStateFd(), got.data(), got.size(), 0);
        EXPECT_EQ(read, c.trusted ? static_cast<ssize_t>(before.size()) : 0);
        // Written at offset 0, these 8 bytes cover the 7 of "record\n", so the first 8 bytes of
        // whichever file was used identify it below.
        ASSERT_EQ(::pwrite(rawFolderStateFd(), "block 9\n", 8, 0), 8);
        EXPECT_EQ(::fdatasync(rawFolderStateFd()), 0);
        rawFolderClose();
        EXPECT_TRUE(rawFolderStateTrusted()); // nothing open, nothing distrusted
        if (!c.trusted && regular) {
            EXPECT_EQ(testUtil::readFile(state), before);
        }
        // Only the link case makes this file. It must not have been written through the link.
        if (fs::exists(outside)) {
            EXPECT_EQ(testUtil::readFile(outside), "record\n");
        }
        EXPECT_EQ(testUtil::readFile(c.trusted ? state : layout.raw / ownName).substr(0, 8),
                  "block 9\n");
    }
}

TEST(RawFolderTrust, FolderOthersCanWriteNeedsTheStickyBit) {
    const bool groupShared = rawFolderGroupShared(::getegid(), ::geteuid());
    struct Case {
        mode_t mode;
        bool otherGroup; // nobody's group, which root alone can give
        bool refused;
    };
    // Write permission for others is refused without the sticky bit, even when the group has none,
    // as in 0703. For the group it depends on who is in it: 0775 with the user's own group follows
    // groupShared, while 0770 with nobody's group is refused. With the sticky bit, 01777 and 01770
    // pass.
    const Case cases[] = {
        {0777, false, true},        {0757, false, true},  {0703, false, true},
        {0775, false, groupShared}, {0770, true, true},   {01777, false, false},
        {01770, true, false},       {0755, false, false}, {0700, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.otherGroup ? ", nobody's group" : ""));
        if (c.otherGroup && !isRoot()) {
            continue;
        }
        testUtil::Layout layout;
        testUtil::ScopedChdir cd(layout.work);
        if (c.otherGroup) {
            ASSERT_EQ(::chown(layout.raw.c_str(), ::geteuid(), otherGid), 0);
        }
        // chmod is not subject to the umask, so the folder has exactly the mode of the case.
        ASSERT_EQ(::chmod(layout.raw.c_str(), c.mode), 0);
        RawFolderHold folder;
        testUtil::StderrCapture err;
        const FolderOpen opened = rawFolderOpen();
        const std::string said = err.release();
        if (!c.refused) {
            EXPECT_EQ(opened, FolderOpen::ok);
            EXPECT_EQ(said, "");
            continue;
        }
        EXPECT_EQ(opened, FolderOpen::unsafe);
        EXPECT_EQ(rawFolderFd(), -1);
        // Refused before anything is made or locked there.
        EXPECT_FALSE(fs::exists(layout.raw / ".captorpipe-state"));
        // A lock taken without waiting, through a separate open, succeeds only if the refused
        // start kept none of its own.
        const int other = ::open(layout.raw.c_str(), O_RDONLY | O_DIRECTORY);
        EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
        ::close(other);
        char mode[8];
        // Four octal digits, as the message prints them: 0703 comes out as "0703", not "703".
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
        // Others are named ahead of the group, so 0777, where both can write, is reported as
        // "other users" and 0770 as the group.
        const std::string who =
            (c.mode & S_IWOTH) != 0 ? "other users" : "other members of its group";
        EXPECT_EQ(said, "captorpipe: ../RawDataFiles: " + who + " can write to it (mode " + mode +
                            ") and it has no sticky bit, so they could remove or rename its "
                            "files; chmod 1770 ../RawDataFiles (or chmod 700 ../RawDataFiles)\n");
    }
}

TEST(RawFolderTrust, DistrustNamesTheCause) {
    // The arguments are the file's mode with its type bits, its owner, the running user, and
    // whether the group has other members. No file is touched, so other owners can be tried
    // without root.
    const uid_t self = 1000;
    EXPECT_EQ(rawFolderDistrust(S_IFREG | 0600, self, self, true), "");
    EXPECT_EQ(rawFolderDistrust(S_IFREG | 0664, self, self, false), "");
    // The same 0664 passes or not by the last argument alone. In 0646 it is the others' digit, 6,
    // that holds the write bit, so the group argument makes no difference.
    EXPECT_EQ(rawFolderDistrust(S_IFREG | 0664, self, self, true),
              "writable by the other members of its group (mode 0664)");
    EXPECT_EQ(rawFolderDistrust(S_IFREG | 0646, self, self, false),
              "writable by other users (mode 0646)");
    EXPECT_EQ(rawFolderDistrust(S_IFREG | 0600, 1001, self, false),
              "owned by another user (uid 1001)");
    // The file type is judged before anything else: a link with mode 0777 is not reported as
    // writable by others, and a device owned by uid 1001 is not reported as another user's.
    EXPECT_EQ(rawFolderDistrust(S_IFLNK | 0777, self, self, false), "a symbolic link");
    EXPECT_EQ(rawFolderDistrust(S_IFIFO | 0600, self, self, false), "not a regular file");
    EXPECT_EQ(rawFolderDistrust(S_IFCHR | 0600, 1001, self, false), "not a regular file");
}

TEST(RawFolder, RawDataFileNamesAndNumbers) {
    EXPECT_EQ(rawDataFileName(12), "RawData12.csv");
    EXPECT_EQ(rawDataFilePath(1), "../RawDataFiles/RawData1.csv");
    // Only a name as rawDataFileName writes it has a number.
    const std::pair<const char*, int> cases[] = {
        {"RawData12.csv", 12},
        {"RawData1.csv", 1},
        {"RawData2147483647.csv", 2147483647},
        {"RawData007.csv", 0},
        {"RawData0.csv", 0},
        {"RawData-3.csv", 0},
        {"RawData+3.csv", 0},
        {"RawData.csv", 0},
        {"RawData3.csv.unreadable", 0},
        {"RawData3x.csv", 0},
        {"RawData99999999999.csv", 0},
        {"../RawDataFiles/RawData12.csv", 0},
    };
    // 0 means the name has no number, which is unambiguous because 0 itself is never accepted. The
    // largest int passes and anything beyond it gives 0 rather than a wrapped value. Leading zeros
    // are refused, as 007 would otherwise share its number with RawData7.csv, and so is a path in
    // front of the name.
    for (auto [name, number] : cases) {
        EXPECT_EQ(rawDataFileNumber(name), number) << name;
    }
    // Writing a number into a name and reading it back must return it, at one digit and at
    // several.
    for (int number : {1, 9, 10, 65, 123456}) {
        EXPECT_EQ(rawDataFileNumber(rawDataFileName(number)), number);
    }
}

} // namespace

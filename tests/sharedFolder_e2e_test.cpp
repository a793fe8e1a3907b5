// The built captorpipe in a RawDataFiles folder that another user can write to: that user plants
// files where the owner's go, tries to cut the owner's block short, forges the state file. A
// folder captorpipe cannot protect is refused before anything is read; in one it accepts, the
// owner keeps every line and is told what was refused. And a user whose umask is 002, with a
// private group, recovers after a kill as any other does. Users are changed with setpriv: root
// only.
#include "rawFolder.hpp"
#include "testUtil.hpp"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using testUtil::Layout;
using testUtil::lines;
using testUtil::pipeBin;
using testUtil::readFile;
using testUtil::run;
using testUtil::RunOptions;
using testUtil::simulate;

constexpr std::size_t blockBytes = 500 * 26;
constexpr uid_t otherUid = 65534;
// A user of no name whose group, of no name either, is theirs alone: a user private group.
constexpr uid_t privateUid = 61234;
constexpr gid_t privateGid = 61234;
const char* const setprivBin = "/usr/bin/setpriv";

// argv run as nobody, with no group of root's.
std::vector<std::string> asOther(std::vector<std::string> argv) {
    std::vector<std::string> full = {setprivBin, "--reuid", "nobody",
                                     "--regid",  "nogroup", "--clear-groups"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

// A shell command run by nobody in dir; its exit status.
int otherRuns(const fs::path& dir, const std::string& command) {
    RunOptions options;
    options.cwd = dir;
    return run(asOther({"/bin/sh", "-c", command}), options).status;
}

// captorpipe under a umask, as sh sets it.
std::vector<std::string> withUmask(const char* mask) {
    return {"/bin/sh", "-c", std::string("umask ") + mask + " && exec \"$0\"", pipeBin};
}

struct Results {
    std::vector<std::string> powers;
    std::vector<std::string> averages;
};

Results resultsOf(const fs::path& work) {
    return {lines(readFile(work / "powerData.csv")), lines(readFile(work / "averageData.csv"))};
}

Results referenceResults(const std::string& input) {
    Layout layout;
    const auto result = testUtil::runPipe(layout, input);
    EXPECT_EQ(result.status, 0) << result.err;
    return resultsOf(layout.work);
}

uid_t ownerOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_uid;
}

unsigned modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// A layout that nobody can reach: its top 0755, the folder as given.
struct SharedLayout : Layout {
    explicit SharedLayout(mode_t folderMode) {
        fs::permissions(path, fs::perms(0755));
        fs::permissions(work, fs::perms(0755));
        ::chmod(raw.c_str(), folderMode);
    }
};

class SharedFolder : public testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0 || ::access(setprivBin, X_OK) != 0) {
            GTEST_SKIP() << "needs root and " << setprivBin << ", to act as another user";
        }
    }
};

TEST_F(SharedFolder, OpenToOthersWithoutTheStickyBitIsRefusedBeforeAnythingIsRead) {
    SharedLayout layout(0777);
    // What another user could leave there: a complete block and a state of their own.
    ASSERT_EQ(otherRuns(layout.path, "printf 'forged\\n' > RawDataFiles/.captorpipe-state"), 0);
    const std::string block = testUtil::blockText(testUtil::constantBlock(7));
    testUtil::writeFile(layout.path / "block.csv", block);
    ASSERT_EQ(otherRuns(layout.path, "cp block.csv RawDataFiles/RawData1.csv"), 0);
    RunOptions options;
    options.cwd = layout.work;
    options.input = simulate({"--records", "1000"});
    options.holdOpen = true; // an input with no end: only a start that reads nothing returns
    const auto refused = run({pipeBin}, options);
    EXPECT_EQ(refused.status, 73);
    EXPECT_EQ(refused.err,
              "captorpipe: ../RawDataFiles: other users can write to it (mode 0777) and it has no "
              "sticky bit, so they could remove or rename its files; chmod 1770 ../RawDataFiles "
              "(or chmod 700 ../RawDataFiles)\n");
    EXPECT_FALSE(fs::exists(layout.work / "powerData.csv"));
    EXPECT_FALSE(fs::exists(layout.work / "averageData.csv"));
    EXPECT_EQ(readFile(layout.raw / "RawData1.csv"), block);
    EXPECT_EQ(readFile(layout.raw / ".captorpipe-state"), "forged\n");
    EXPECT_EQ(testUtil::listFiles(layout.raw), (std::vector<std::string>{"RawData1.csv"}));

    // The fix the message gives is enough.
    ASSERT_EQ(::chmod(layout.raw.c_str(), 01770), 0);
    options.holdOpen = false;
    options.input.clear();
    const auto accepted = run({pipeBin}, options);
    EXPECT_EQ(accepted.status, 0) << accepted.err;
}

TEST_F(SharedFolder, AnotherUsersFilesInAStickyFolderCostTheOwnerNoLine) {
    // 8 blocks and 100 rows. The owner runs with umask 000, under which a file made with mode
    // 0666 would be anyone's to cut short.
    const std::string input = simulate({"--records", "4100"});
    const Results reference = referenceResults(input);
    ASSERT_EQ(reference.powers.size(), 8u);
    SharedLayout layout(01777);
    ASSERT_EQ(otherRuns(layout.path, "umask 0 && printf 'theirs\\n' > RawDataFiles/RawData1.csv && "
                                     "printf 'block 1 forged\\n' > RawDataFiles/.captorpipe-state"),
              0);

    Process owner;
    ProcessSetup setup;
    setup.argv = withUmask("000");
    setup.cwd = layout.work;
    setup.in = processStream(StreamKind::pipe);
    setup.err = processStream(StreamKind::capture);
    processStart(owner, setup);
    // Two and a half blocks: RawData2.csv (1 is taken), RawData3.csv, and RawData4.csv half
    // written.
    ASSERT_TRUE(
        processFeed(owner.input.fd, std::string_view(input).substr(0, 5 * blockBytes / 2), 0, 0));
    const fs::path current = layout.raw / "RawData4.csv";
    for (int i = 0; i < 500 && !(fs::exists(current) && fs::file_size(current) > 0); ++i) {
        ::usleep(10000);
    }
    ASSERT_GT(fs::file_size(current), 0u);
    // The next number, planted while the owner records; the block being written, cut.
    EXPECT_EQ(otherRuns(layout.path, "umask 0 && set -C && printf 'theirs\\n' > "
                                     "RawDataFiles/RawData5.csv"),
              0);
    EXPECT_NE(otherRuns(layout.path, "truncate -s 0 RawDataFiles/RawData4.csv"), 0);
    EXPECT_EQ(modeOf(current), 0644u);
    ASSERT_TRUE(
        processFeed(owner.input.fd, std::string_view(input).substr(5 * blockBytes / 2), 0, 0));
    owner.input.close();
    const ProcessExit exit = processWait(owner, 60000);
    const std::string err = processOutput(owner, 2);
    EXPECT_EQ(exit.status, 0) << err;

    const std::string prefix = "captorpipe: ../RawDataFiles/";
    const std::string skipped =
        ": owned by another user (uid 65534); left alone, the block goes to the next number\n";
    // RawData1.csv is there at start: the start leaves it alone as a leftover and says so, once;
    // acquisition then passes over its number without saying it again.
    EXPECT_EQ(err, prefix + ".captorpipe-state: owned by another user (uid 65534); ignored, and " +
                       "../RawDataFiles/.captorpipe-state.0, this user's own, used in its place\n" +
                       prefix + "RawData1.csv: owned by another user (uid 65534); left alone\n" +
                       prefix + "RawData5.csv" + skipped);
    const Results got = resultsOf(layout.work);
    EXPECT_EQ(got.powers, reference.powers);
    EXPECT_EQ(got.averages, reference.averages);
    // Theirs as they left it; of the owner's, only the unfinished block: the blocks were 2, 3, 4
    // and 6 to 10.
    for (const char* planted : {"RawData1.csv", "RawData5.csv"}) {
        EXPECT_EQ(readFile(layout.raw / planted), "theirs\n");
        EXPECT_EQ(ownerOf(layout.raw / planted), otherUid);
    }
    EXPECT_EQ(readFile(layout.raw / ".captorpipe-state"), "block 1 forged\n");
    EXPECT_EQ(testUtil::listFiles(layout.raw),
              (std::vector<std::string>{"RawData1.csv", "RawData11.csv", "RawData5.csv"}));
    EXPECT_EQ(lines(readFile(layout.raw / "RawData11.csv")).size(), 100u);
}

// A state file another user planted before the owner's first run, which only its planter can
// remove from a sticky folder: the owner records into one of its own beside it, and a kill
// costs no line.
TEST_F(SharedFolder, APlantedStateFileLeavesTheOwnerAWayOn) {
    const std::string input = simulate({"--records", "6000"});
    const Results reference = referenceResults(input);
    const std::string prefix = "captorpipe: ../RawDataFiles/.captorpipe-state";
    const std::string theirs = ": owned by another user (uid 65534); ignored";
    struct Case {
        const char* what;
        const char* planted;
        // The start's message up to the name of the file it records into.
        std::string said;
    };
    const Case cases[] = {
        {"the shared name", "printf 'forged\\n' > RawDataFiles/.captorpipe-state",
         prefix + theirs + ", and ../RawDataFiles/.captorpipe-state.0"},
        // Any name it could foresee as well: the owner's is one no one could.
        {"the shared name and the owner's",
         "printf 'forged\\n' > RawDataFiles/.captorpipe-state && "
         "printf 'forged\\n' > RawDataFiles/.captorpipe-state.0",
         prefix + theirs + "\n" + prefix + ".0" + theirs +
             ", and ../RawDataFiles/.captorpipe-state.0."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedLayout layout(01777);
        ASSERT_EQ(otherRuns(layout.path, c.planted), 0);
        RunOptions options = testUtil::pacedFeed(layout, input);
        options.stopSignal = SIGKILL;
        options.stopAfterFile = layout.raw / "RawData6.csv";
        options.stopAfterMillis = 0;
        const auto killed = run({pipeBin}, options);
        ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
        EXPECT_EQ(killed.err.rfind(c.said, 0), 0u) << killed.err;
        EXPECT_NE(killed.err.find(", this user's own, used in its place\n"), std::string::npos)
            << killed.err;
        RunOptions again;
        again.cwd = layout.work;
        const auto restart = run({pipeBin}, again);
        EXPECT_EQ(restart.status, 0) << restart.err;
        EXPECT_EQ(restart.err, ""); // the owner's own state file, found first: nothing to say
        const Results got = resultsOf(layout.work);
        ASSERT_GE(got.powers.size(), 5u);
        EXPECT_EQ(got.powers, std::vector<std::string>(reference.powers.begin(),
                                                       reference.powers.begin() +
                                                           static_cast<long>(got.powers.size())));
        EXPECT_EQ(readFile(layout.raw / ".captorpipe-state"), "forged\n");
    }
}

TEST_F(SharedFolder, UmaskOf002RecoversAfterAKillAsAnyOtherRun) {
    if (rawFolderGroupShared(privateGid, privateUid)) {
        GTEST_SKIP() << "group " << privateGid << " has members here";
    }
    const auto asPrivateUser = [](std::vector<std::string> argv) {
        std::vector<std::string> full = {setprivBin,
                                         "--reuid",
                                         std::to_string(privateUid),
                                         "--regid",
                                         std::to_string(privateGid),
                                         "--clear-groups"};
        full.insert(full.end(), argv.begin(), argv.end());
        return full;
    };
    // A build in a folder that only root can enter (a clone in a mktemp -d folder) is out of
    // that user's reach.
    RunOptions probe;
    probe.cwd = fs::temp_directory_path();
    if (run(asPrivateUser({"/bin/sh", "-c", "test -x \"$0\"", pipeBin}), probe).status != 0) {
        GTEST_SKIP() << "uid " << privateUid << " cannot run " << pipeBin
                     << ": a folder above it is closed to other users";
    }
    const std::string input = simulate({"--records", "12345"});
    const Results reference = referenceResults(input);
    std::random_device seeds;
    const unsigned seed = seeds();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int round = 0; round < 3; ++round) {
        // The user's own folders, as mkdir makes them under umask 002.
        SharedLayout layout(0775);
        for (const fs::path& dir : {layout.work, layout.raw}) {
            ASSERT_EQ(::chown(dir.c_str(), privateUid, privateGid), 0);
            ASSERT_EQ(::chmod(dir.c_str(), 0775), 0);
        }
        RunOptions options = testUtil::pacedFeed(layout, input);
        options.stopSignal = SIGKILL;
        options.stopAfterFile = layout.raw / ".captorpipe-state";
        options.stopAfterMillis = static_cast<int>(random() % 400);
        SCOPED_TRACE("killed after " + std::to_string(options.stopAfterMillis) + " ms");
        const auto killed = run(asPrivateUser(withUmask("002")), options);
        EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
        EXPECT_EQ(modeOf(layout.raw / ".captorpipe-state"), 0600u);

        options = RunOptions();
        options.cwd = layout.work;
        const auto restart = run(asPrivateUser(withUmask("002")), options);
        EXPECT_EQ(restart.status, 0);
        EXPECT_EQ(restart.err, ""); // nothing narrowed, nothing ignored
        const Results got = resultsOf(layout.work);
        EXPECT_EQ(got.powers,
                  std::vector<std::string>(reference.powers.begin(),
                                           reference.powers.begin() +
                                               static_cast<std::ptrdiff_t>(std::min(
                                                   got.powers.size(), reference.powers.size()))));
        EXPECT_EQ(got.averages.size(), got.powers.size());
        EXPECT_EQ(got.averages,
                  std::vector<std::string>(reference.averages.begin(),
                                           reference.averages.begin() +
                                               static_cast<std::ptrdiff_t>(got.averages.size())));
        // What is left: the unfinished block and the restart's own empty RawData1.csv.
        const std::string unfinished = "RawData" + std::to_string(got.powers.size() + 1) + ".csv";
        for (const std::string& name : testUtil::listFiles(layout.raw)) {
            EXPECT_TRUE(name == unfinished || name == "RawData1.csv") << name;
            EXPECT_LT(lines(readFile(layout.raw / name)).size(), 500u) << name;
            EXPECT_EQ(ownerOf(layout.raw / name), privateUid);
        }
    }
}

} // namespace

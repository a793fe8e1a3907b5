#include "rawFolder.hpp"

#include "testUtil.hpp"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/file.h>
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
    EXPECT_EQ(rawFolderOpen(), FolderOpen::ok);
    EXPECT_TRUE(fs::exists(layout.raw / ".captorpipe-state"));
    rawFolderClose();

    fs::remove_all(layout.raw);
    testUtil::StderrCapture err;
    EXPECT_EQ(rawFolderOpen(), FolderOpen::cantOpen);
    EXPECT_EQ(err.release(), "captorpipe: ../RawDataFiles: No such file or directory\n");
}

TEST(RawFolder, EntriesGoThroughTheHeldFolder) {
    testUtil::Layout layout;
    testUtil::ScopedChdir cd(layout.work);
    RawFileAt loose = rawFolderEntry("../RawDataFiles/RawData3.csv");
    EXPECT_EQ(loose.dirFd, AT_FDCWD);
    EXPECT_STREQ(loose.name, "../RawDataFiles/RawData3.csv");

    RawFolderHold folder;
    ASSERT_EQ(rawFolderOpen(), FolderOpen::ok);
    EXPECT_GE(rawFolderStateFd(), 3);
    // Renamed under the run, the folder keeps this run's files.
    fs::rename(layout.raw, layout.path / "Moved");
    RawFileAt held = rawFolderEntry("../RawDataFiles/RawData3.csv");
    EXPECT_STREQ(held.name, "RawData3.csv");
    const int fd = ::openat(held.dirFd, held.name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(fs::exists(layout.path / "Moved" / "RawData3.csv"));
    rawFolderClose();
    EXPECT_EQ(rawFolderStateFd(), -1);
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
    for (auto [name, number] : cases) {
        EXPECT_EQ(rawDataFileNumber(name), number) << name;
    }
    for (int number : {1, 9, 10, 65, 123456}) {
        EXPECT_EQ(rawDataFileNumber(rawDataFileName(number)), number);
    }
}

} // namespace

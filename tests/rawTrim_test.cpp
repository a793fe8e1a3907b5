/*
 * Runs clearRawData on a rawData.csv in a temporary working directory and checks its return value,
 * what is left of the file, and that no newFile.csv remains.
 */
#include "rawTrim.hpp"

#include "testUtil.hpp"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace {

using testUtil::readFile;
using testUtil::writeFile;

struct InTempDir : testing::Test {
    testUtil::TempDir dir;
    // Comes after dir because its initializer reads dir.path; members are destroyed in reverse
    // order, so this one goes before dir does.
    testUtil::ScopedChdir cd{dir.path};
};

using ClearRawData = InTempDir;

TEST_F(ClearRawData, DropsReadsOfAtMost255Characters) {
    const std::string longLine = std::string(300, 'x') + "\n"; // two reads
    const std::string content = "a\nb\n" + longLine + "c\n";
    struct Case {
        int drop;
        std::string rest;
    };
    // The long line counts as reads of 255 and 46 characters, so content holds five: dropping 3
    // leaves 45 x's of it, and dropping 10 empties the file.
    const Case cases[] = {
        {-1, content},
        {0, content},
        {1, "b\n" + longLine + "c\n"},
        {3, std::string(45, 'x') + "\nc\n"},
        {4, "c\n"},
        {10, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drop);
        writeFile("rawData.csv", content);
        EXPECT_TRUE(clearRawData(c.drop));
        EXPECT_EQ(readFile("rawData.csv"), c.rest);
        EXPECT_FALSE(std::filesystem::exists("newFile.csv"));
    }
}

TEST_F(ClearRawData, MissingFileLeavesEverythingAsItWas) {
    testUtil::StderrCapture err;
    errno = 0;
    EXPECT_FALSE(clearRawData(1));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(err.release(), ""); // nothing said: the caller decides
    EXPECT_FALSE(std::filesystem::exists("rawData.csv"));
    EXPECT_FALSE(std::filesystem::exists("newFile.csv"));
}

} // namespace

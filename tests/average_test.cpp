#include "average.hpp"

#include "testUtil.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

RawDataArray ramp() {
    RawDataArray array = get(500, 9);
    for (int r = 0; r < 500; ++r) {
        array[r][0] = 1700000000000 + r;
        for (int c = 1; c < 9; ++c) {
            array[r][c] = c == 1 ? r + 1 : (c % 2 == 0 ? -c : c * 65536);
        }
    }
    return array;
}

TEST(Average, MeansOfEachCaptorColumn) {
    ResultRecord record{};
    averageCalculation(ramp(), record, 500, 9);
    const ResultRecord expected = {250.5, -2, 3 * 65536, -4, 5 * 65536, -6, 7 * 65536, -8};
    EXPECT_EQ(record, expected);
}

TEST(Average, ExtremeSamples) {
    // Captor values are 24-bit: their sums are exact in doubles, so the means are known exactly.
    struct Case {
        std::int64_t even;
        std::int64_t odd;
        double mean;
    };
    for (Case c : {Case{8388607, -8388608, -0.5}, Case{-8388608, -8388608, -8388608.0},
                   Case{8388607, 0, 4194303.5}}) {
        RawDataArray array = testUtil::constantBlock(0);
        for (int r = 0; r < 500; ++r) {
            array[r][4] = r % 2 == 0 ? c.even : c.odd;
        }
        ResultRecord record{};
        averageCalculation(array, record, 500, 9);
        EXPECT_EQ(record[3], c.mean) << c.even << " " << c.odd;
        EXPECT_EQ(record[0], 0.0);
    }
}

struct AverageFile : testing::Test {
    testUtil::TempDir dir;
    testUtil::ScopedChdir cd{dir.path};
};

TEST_F(AverageFile, WritesALineForACompleteBlockOnly) {
    RawDataArray array = ramp();
    testUtil::writeFile("RawData1.csv", testUtil::blockText(array));
    EXPECT_EQ(average("RawData1.csv", 500, 9), 1);
    EXPECT_EQ(testUtil::readFile("averageData.csv"),
              "250.500000 , -2.000000 , 196608.000000 , -4.000000 , 327680.000000 , -6.000000 , "
              "458752.000000 , -8.000000\n");

    array[17][0] = 0;
    testUtil::writeFile("RawData2.csv", testUtil::blockText(array));
    EXPECT_EQ(average("RawData2.csv", 500, 9), 0);
    EXPECT_EQ(average("missing.csv", 500, 9), 0);
    EXPECT_EQ(testUtil::lines(testUtil::readFile("averageData.csv")).size(), 1u);
}

TEST_F(AverageFile, ReportsALineItCannotWrite) {
    testUtil::writeFile("RawData1.csv", testUtil::blockText(ramp()));
    std::filesystem::create_directory("averageData.csv");
    testUtil::StderrCapture err;
    EXPECT_EQ(average("RawData1.csv", 500, 9), -1);
    EXPECT_EQ(err.release(), "captorpipe: averageData.csv: Is a directory\n");
}

} // namespace

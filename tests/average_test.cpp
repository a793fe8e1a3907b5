#include "average.hpp"

#include "testUtil.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <random>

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

TEST(Average, SumsInRowOrder) {
    // Large and small values: any other order of the additions rounds differently.
    std::mt19937_64 random(7);
    RawDataArray array = get(500, 9);
    for (int r = 0; r < 500; ++r) {
        array[r][0] = 1;
        for (int c = 1; c < 9; ++c) {
            array[r][c] = static_cast<std::int64_t>(random() >> 1) >> (c * 4);
        }
    }
    ResultRecord record{};
    averageCalculation(array, record, 500, 9);
    for (int c = 1; c < 9; ++c) {
        double sum = 0.0;
        for (int r = 0; r < 500; ++r) {
            sum = static_cast<double>(array[r][c]) + sum;
        }
        EXPECT_EQ(record[c - 1], sum / 500.0) << c;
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
    testing::internal::CaptureStderr();
    EXPECT_EQ(average("RawData1.csv", 500, 9), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "captorpipe: averageData.csv: Is a directory\n");
}

} // namespace

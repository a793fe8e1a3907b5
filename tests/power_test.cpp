#include "power.hpp"

#include "testUtil.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <random>

namespace {

constexpr double step = 1.0 / 250.0;
constexpr double factor = 0.5;

TEST(Power, TrapezoidOfTheSquaredSignal) {
    ResultRecord record{};
    powerCalculation(testUtil::constantBlock(2), record, 500, 9, step, factor);
    std::string text;
    appendFixed(text, record[0]);
    EXPECT_EQ(text, "3.992000"); // 4 x 499 intervals x 0.004 x 0.5

    // One non-zero row counts in two intervals inside the block, in one at either end.
    struct Case {
        int row;
        double power;
    };
    for (Case c : {Case{250, 0.2}, Case{0, 0.1}, Case{499, 0.1}}) {
        RawDataArray array = testUtil::constantBlock(0);
        array[c.row][3] = 10;
        powerCalculation(array, record, 500, 9, step, factor);
        EXPECT_NEAR(record[2], c.power, 1e-12) << c.row;
        EXPECT_EQ(record[0], 0.0);
    }
}

TEST(Power, KeepsTheOrderOfOperations) {
    std::mt19937_64 random(11);
    RawDataArray array = get(500, 9);
    for (int r = 0; r < 500; ++r) {
        array[r][0] = 1;
        for (int c = 1; c < 9; ++c) {
            array[r][c] = static_cast<std::int64_t>(random() % 16777216) - 8388608;
        }
    }
    ResultRecord record{};
    powerCalculation(array, record, 500, 9, step, factor);
    for (int c = 1; c < 9; ++c) {
        double sum = 0.0;
        for (int r = 0; r < 499; ++r) {
            double p = std::pow(static_cast<double>(array[r][c]), 2.0);
            double q = std::pow(static_cast<double>(array[r + 1][c]), 2.0);
            sum = sum + ((q + p) / 2.0) * step;
        }
        EXPECT_EQ(record[c - 1], sum * factor) << c;
    }
}

struct PowerFile : testing::Test {
    testUtil::TempDir dir;
    testUtil::ScopedChdir cd{dir.path};
};

TEST_F(PowerFile, WritesALineForACompleteBlockOnly) {
    testUtil::writeFile("RawData1.csv", testUtil::blockText(testUtil::constantBlock(2)));
    EXPECT_EQ(power("RawData1.csv", 500, 9, step, factor), 1);
    std::string line;
    for (int i = 0; i < 8; ++i) {
        line += i < 7 ? "3.992000 , " : "3.992000\n";
    }
    EXPECT_EQ(testUtil::readFile("powerData.csv"), line);

    RawDataArray shortBlock = testUtil::constantBlock(2);
    shortBlock.rowCount = 499;
    testUtil::writeFile("RawData2.csv", testUtil::blockText(shortBlock));
    EXPECT_EQ(power("RawData2.csv", 500, 9, step, factor), 0);
    EXPECT_EQ(testUtil::readFile("powerData.csv"), line);
}

} // namespace

#include "power.hpp"

#include "settings.hpp"
#include "testUtil.hpp"

#include <gtest/gtest.h>

namespace {

constexpr double step = 1.0 / 250.0;
constexpr double factor = 0.5;

TEST(Power, TrapezoidOfTheSquaredSignal) {
    ResultRecord record{};
    powerCalculation(testUtil::constantBlock(2), record, nRow, nCol, step, factor);
    std::string text;
    appendFixed(text, record[0]);
    EXPECT_EQ(text, "3.992000"); // 4 x 499 intervals x 0.004 x 0.5

    // One non-zero row counts in two intervals inside the block, in one at either end.
    struct Case {
        int row;
        double power;
    };
    for (Case c : {Case{nRow / 2, 0.2}, Case{0, 0.1}, Case{nRow - 1, 0.1}}) {
        RawDataArray array = testUtil::constantBlock(0);
        array[c.row][3] = 10;
        powerCalculation(array, record, nRow, nCol, step, factor);
        EXPECT_NEAR(record[2], c.power, 1e-12) << c.row;
        EXPECT_EQ(record[0], 0.0);
    }
}

TEST(Power, AddsTheIntervalsInRowOrder) {
    // With a step of 0.5 and a factor of 1 every term is exact: 1 and 1 give 0.5 an interval, and
    // 2^27 beside 1 gives (2^54 + 1) / 2 x 0.5, which rounds to 2^52. Added after 2^52, each 0.5
    // is a tie at that size and rounds away; added before it, they make 249. So a row of 2^27
    // first and last give different sums, as the order of the additions says.
    struct Case {
        int bigRow;
        const char* power;
    };
    for (Case c : {Case{0, "4503599627370496.000000"}, Case{nRow - 1, "4503599627370745.000000"}}) {
        RawDataArray array = testUtil::constantBlock(1);
        array[c.bigRow][1] = std::int64_t{1} << 27;
        ResultRecord record{};
        powerCalculation(array, record, nRow, nCol, 0.5, 1.0);
        std::string text;
        appendFixed(text, record[0]);
        EXPECT_EQ(text, c.power) << c.bigRow;
        EXPECT_EQ(record[1], 249.5); // 499 intervals of 0.5
    }
}

} // namespace

/*
 * Runs averageCalculation on blocks whose column means are known beforehand and compares the
 * results exactly, with no tolerance.
 */
#include "average.hpp"

#include "settings.hpp"
#include "testUtil.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Average, MeansOfEachCaptorColumn) {
    ResultRecord record{};
    averageCalculation(testUtil::rampBlock(), record, nRow, nCol);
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
    // The mixed cases need an even nRow, so that both values fill equally many rows: (8388607 -
    // 8388608) / 2 = -0.5.
    for (Case c : {Case{8388607, -8388608, -0.5}, Case{-8388608, -8388608, -8388608.0},
                   Case{8388607, 0, 4194303.5}}) {
        RawDataArray array = testUtil::constantBlock(0);
        for (int r = 0; r < nRow; ++r) {
            // Column 4 of the block is averaged into record[3], one index lower; the other columns
            // stay constant, so record[0] shows whether these extremes leak into another mean.
            array[r][4] = r % 2 == 0 ? c.even : c.odd;
        }
        ResultRecord record{};
        averageCalculation(array, record, nRow, nCol);
        EXPECT_EQ(record[3], c.mean) << c.even << " " << c.odd;
        EXPECT_EQ(record[0], 0.0);
    }
}

} // namespace

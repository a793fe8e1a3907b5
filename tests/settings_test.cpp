/*
 * Checks the values settingsDeriveTiming computes from the globals nRow and freqEch, and the
 * captor selection that is built in.
 */
#include "settings.hpp"

#include "testUtil.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Settings, DerivedTiming) {
    // The test changes all four globals, two directly and two through settingsDeriveTiming, so
    // each has its own guard.
    testUtil::ScopedGlobal savedRows(nRow);
    testUtil::ScopedGlobal savedRate(freqEch);
    testUtil::ScopedGlobal savedPeriod(period);
    testUtil::ScopedGlobal savedBandWidth(invTimeBandWidth);
    settingsDeriveTiming();
    EXPECT_EQ(period, 1.0 / 250.0);
    EXPECT_EQ(invTimeBandWidth, 0.5); // 500 x period rounds to exactly 2

    // Another block length and rate: 1 / (100 x 0.01), computed in that order.
    nRow = 100;
    freqEch = 100.0;
    settingsDeriveTiming();
    EXPECT_EQ(period, 0.01);
    EXPECT_EQ(invTimeBandWidth, 1.0 / (100.0 * 0.01));
}

TEST(Settings, BuiltInSelectionIsEveryCaptorInOrder) {
    ASSERT_EQ(sizeSelectionArray, captorCount);
    for (int i = 0; i < captorCount; ++i) {
        // Captors are numbered from 1, so index 0 holds captor 1.
        EXPECT_EQ(selectionCaptors[i], i + 1);
    }
    EXPECT_EQ(nCol, 1 + sizeSelectionArray);
}

} // namespace

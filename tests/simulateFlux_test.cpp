/*
 * Checks the number-to-text conversion, the raw data file name, the two array searches and the
 * clock at their edge values, such as the largest int and an empty array.
 */
#include "simulateFlux.hpp"

#include "rawDataFile.hpp"
#include "rawInput.hpp"
#include "rowFormat.hpp"
#include "testUtil.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <utility>

namespace {

TEST(SimulateFlux, NamesAndSmallHelpers) {
    const std::pair<int, const char*> numbers[] = {{0, "0"},
                                                   {1, "1"},
                                                   {9, "9"},
                                                   {10, "10"},
                                                   {12, "12"},
                                                   {100, "100"},
                                                   {2147483647, "2147483647"}};
    for (auto [n, text] : numbers) {
        EXPECT_EQ(convertIntegerToChar(n), text);
    }
    {
        // The file name takes its number from the global cptFile, so the test must set it before
        // the call.
        testUtil::ScopedGlobal file(cptFile);
        cptFile = 12;
        EXPECT_EQ(createNewRawDataFileName(), "../RawDataFiles/RawData12.csv");
    }

    const int all[] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The answer tells presence, not position: 5 stands at index 4 and still gives 0, while an
    // absent value gives -1.
    EXPECT_EQ(intInArray(5, all, 8), 0);
    EXPECT_EQ(intInArray(9, all, 8), -1);
    EXPECT_EQ(intInArray(1, all, 0), -1);
    const int negatives[] = {-3, -1};
    // An array of negatives gives 0, the same answer as an empty one.
    EXPECT_EQ(maxInArray(negatives, 2), 0);
    EXPECT_EQ(maxInArray(all, 8), 8);
    EXPECT_EQ(maxInArray(all, 0), 0);

    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // The two clock readings are taken at different instants, so they are only required to lie
    // within one second of each other.
    EXPECT_NEAR(static_cast<double>(millis()), static_cast<double>(now), 1000.0);
}

} // namespace

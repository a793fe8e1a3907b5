#include "bandPower.hpp"

#include "resultTable.hpp"
#include "testUtil.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <string>

namespace {

// A block whose captors all carry offset + amplitude sin(2 pi f t) for each of the tones.
struct Tone {
    double frequency;
    double amplitude;
};
RawDataArray toneBlock(double offset, std::initializer_list<Tone> tones, int rows = 500) {
    RawDataArray array = get(rows, 1 + captorCount);
    for (int row = 0; row < rows; ++row) {
        array[row][0] = 1700000000000 + row * 4;
        double value = offset;
        for (const Tone& tone : tones) {
            value += tone.amplitude *
                     std::sin(2.0 * std::numbers::pi * tone.frequency * row / recordsPerSecond);
        }
        for (int captor = 1; captor <= captorCount; ++captor) {
            array[row][captor] = std::llround(value);
        }
    }
    return array;
}

double band(const BandPowers& powers, int captor, const char* name) {
    for (int b = 0; b < bandCount; ++b) {
        if (std::string(frequencyBands[b].name) == name) {
            return powers[static_cast<std::size_t>((captor - 1) * bandCount + b)];
        }
    }
    ADD_FAILURE() << "no band " << name;
    return 0.0;
}

// An offset at an electrode, a rhythm and mains hum: the rhythm's power is in its band, whole,
// and neither the offset nor the hum reaches the bands around them.
TEST(BandPower, AToneLandsInItsBandAndTheOffsetAndMainsStayOut) {
    const RawDataArray block = toneBlock(200000, {{10, 1000}, {50, 5000}});
    BandPowers powers{};
    bandPowerCalculation(block, powers, 500, 1 + captorCount, recordsPerSecond);
    const double rhythm = 1000.0 * 1000.0 / 2.0;
    const double mains = 5000.0 * 5000.0 / 2.0;
    for (int captor = 1; captor <= captorCount; ++captor) {
        SCOPED_TRACE(captor);
        EXPECT_NEAR(band(powers, captor, "alpha"), rhythm, rhythm * 0.01);
        EXPECT_LT(band(powers, captor, "gamma"), mains * 0.001);
        // The offset is removed from each segment: it lands in no band.
        EXPECT_LT(band(powers, captor, "delta"), rhythm * 0.001);
    }
    // A tone in theta instead, alone: nothing else is lit.
    bandPowerCalculation(toneBlock(0, {{6, 2000}}), powers, 500, 1 + captorCount, recordsPerSecond);
    EXPECT_NEAR(band(powers, 1, "theta"), 2000.0 * 2000.0 / 2.0, 2000.0 * 2000.0 / 2.0 * 0.01);
    EXPECT_LT(band(powers, 1, "beta"), 1.0);
}

TEST(BandPower, ABlockShorterThanAWindowAndFewerCaptors) {
    BandPowers powers{};
    powers.fill(-1.0);
    bandPowerCalculation(toneBlock(0, {{10, 1000}}, bandWindow - 1), powers, bandWindow - 1,
                         1 + captorCount, recordsPerSecond);
    for (double power : powers) {
        EXPECT_EQ(power, 0.0);
    }
    // Two captors selected: the others' powers are zero, the two as before.
    bandPowerCalculation(toneBlock(0, {{10, 1000}}), powers, 500, 3, recordsPerSecond);
    EXPECT_NEAR(band(powers, 2, "alpha"), 500000.0, 5000.0);
    EXPECT_EQ(band(powers, 3, "alpha"), 0.0);
}

// A window's mean is summed in parts while a captor's values are small enough for that to be
// exact, and value by value otherwise: a captor far beyond that bound (an offset of 2^47 or
// 2^60) changes no other captor's powers by a bit, and its own rhythm is still in its band.
TEST(BandPower, ACaptorOfHugeValuesTakesItsOwnSumAndLeavesTheOthersAlone) {
    const RawDataArray plain = toneBlock(200000, {{10, 1000}, {50, 5000}});
    BandPowers expected{};
    bandPowerCalculation(plain, expected, 500, 1 + captorCount, recordsPerSecond);
    for (const double offset : {std::ldexp(1.0, 47), std::ldexp(1.0, 60)}) {
        SCOPED_TRACE(offset);
        RawDataArray block = plain;
        const RawDataArray huge = toneBlock(offset, {{10, 1000}});
        for (int row = 0; row < 500; ++row) {
            block[row][3] = huge[row][3];
        }
        BandPowers powers{};
        bandPowerCalculation(block, powers, 500, 1 + captorCount, recordsPerSecond);
        for (int captor = 1; captor <= captorCount; ++captor) {
            if (captor == 3) {
                continue;
            }
            for (int b = 0; b < bandCount; ++b) {
                const auto at = static_cast<std::size_t>((captor - 1) * bandCount + b);
                EXPECT_EQ(powers[at], expected[at]) << "captor " << captor << " band " << b;
            }
        }
        if (offset < std::ldexp(1.0, 53)) { // each value still exact in a double
            EXPECT_NEAR(band(powers, 3, "alpha"), 500000.0, 5000.0);
        }
    }
}

TEST(BandPower, TheLineNamesItsBlockAndItsColumnsTheHeaders) {
    const std::string header = bandPowerHeader.data();
    const std::vector<std::string> names =
        testUtil::split(header.substr(0, header.size() - 1), ',');
    ASSERT_EQ(names.size(), 1u + captorCount * bandCount);
    EXPECT_EQ(names.front(), "line");
    EXPECT_EQ(names[1], "captor1_delta");
    EXPECT_EQ(names[5], "captor1_gamma");
    EXPECT_EQ(names[6], "captor2_delta");
    EXPECT_EQ(names.back(), "captor8_gamma");
    EXPECT_EQ(header.back(), '\n');

    const RawDataArray block = toneBlock(0, {{10, 1000}});
    const BlockOrigin origin;
    const BlockLineFacts facts{block, 500, 1 + captorCount, 0.004, 1.0, 3, 42, origin};
    std::string line;
    ASSERT_TRUE(bandPowerLine(facts, line));
    ASSERT_EQ(line.back(), '\n');
    const std::vector<std::string> fields = testUtil::split(line.substr(0, line.size() - 1), ',');
    ASSERT_EQ(fields.size(), names.size());
    EXPECT_EQ(fields.front(), "42");
    BandPowers powers{};
    bandPowerCalculation(block, powers, 500, 1 + captorCount, recordsPerSecond);
    for (std::size_t i = 0; i < powers.size(); ++i) {
        EXPECT_NEAR(std::stod(fields[i + 1]), powers[i], 1e-6) << names[i + 1];
    }
}

} // namespace

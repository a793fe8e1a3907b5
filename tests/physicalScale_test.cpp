/*
 * Checks the two steps that turn command-line options into the scale of a recording's header:
 * physicalScaleFrom makes a factor and a unit from option texts, and physicalRangeFor makes from
 * those the two points, digital and physical, that the header stores. The tests are tables of
 * cases run in a loop, with fresh outputs for each case. Refusals are compared by their whole
 * message, so a change of wording in the program must be made here too. For ranges that are
 * accepted, the header's texts are read back the way a reader would, and the values compared with
 * count times factor.
 */
#include "physicalScale.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <regex>
#include <string>

namespace {

// The ends of a signed 24-bit count. They are not symmetric: the negative end lies one further
// from zero, so it is the first to need more characters in the header.
constexpr std::int32_t lowest = -8388608;
constexpr std::int32_t highest = 8388607;

// Gives the four option texts in the order scale, unit, vref, gain. An empty optional, written {}
// in the tables, is an option not given, while "" is one given with an empty text; the refusals
// below tell the two apart.
PhysicalScaleOptions options(std::optional<std::string> scale, std::optional<std::string> unit,
                             std::optional<std::string> vref, std::optional<std::string> gain) {
    PhysicalScaleOptions given;
    given.scale = std::move(scale);
    given.unit = std::move(unit);
    given.vref = std::move(vref);
    given.gain = std::move(gain);
    return given;
}

// A scale without a unit is taken as uV, and no option at all is a success with factor 0 and an
// empty unit. For a reference and a gain the factor is worked out in microvolts: 4.5 V over 24 is
// 0.1875 V, so 187500 / 8388607 uV a count.
TEST(PhysicalScale, OptionsGiveTheFactor) {
    struct Case {
        PhysicalScaleOptions given;
        double factor;
        std::string unit;
    };
    const Case cases[] = {
        {options({}, {}, {}, {}), 0, ""}, // none: counts
        {options("0.5", {}, {}, {}), 0.5, "uV"},
        {options("2.2e-2", "mV", {}, {}), 0.022, "mV"},
        {options("1", "deg C", {}, {}), 1, "deg C"},
        // VREF / G / (2^23 - 1) volts, in microvolts.
        {options({}, {}, "4.5", "24"), 187500.0 / 8388607, "uV"},
        {options({}, {}, "2.4", "1"), 2400000.0 / 8388607, "uV"},
        {options({}, {}, "4.5", "0.5"), 9000000.0 / 8388607, "uV"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.factor);
        PhysicalScale scale;
        std::string error;
        // A failure here ends the whole test, not just this case, as the scale would have nothing
        // to compare.
        ASSERT_TRUE(physicalScaleFrom(c.given, scale, error)) << error;
        EXPECT_DOUBLE_EQ(scale.factor, c.factor);
        EXPECT_EQ(scale.unit, c.unit);
    }
}

TEST(PhysicalScale, MalformedOrContradictoryOptionsAreRefused) {
    // In the last case both numbers are positive and finite by themselves; it is their quotient,
    // 1e600, that no double holds. The micro sign is refused because its UTF-8 form is two bytes
    // outside ASCII.
    const std::pair<PhysicalScaleOptions, std::string> cases[] = {
        {options("0", {}, {}, {}), "--scale 0: not a positive number of units per count"},
        {options("-0.5", {}, {}, {}), "--scale -0.5: not a positive number of units per count"},
        {options("inf", {}, {}, {}), "--scale inf: not a positive number of units per count"},
        {options("nan", {}, {}, {}), "--scale nan: not a positive number of units per count"},
        {options("0,5", {}, {}, {}), "--scale 0,5: not a positive number of units per count"},
        {options("", {}, {}, {}), "--scale : not a positive number of units per count"},
        {options({}, "mV", {}, {}), "--unit names the unit of --scale, and there is none"},
        {options({}, "mV", "4.5", "24"), "--unit goes with --scale: --vref and --gain give uV"},
        {options("1", "", {}, {}),
         "--unit : not 1 to 8 printable ASCII characters, as a recording's header holds, such as "
         "uV"},
        {options("1", "microvolt", {}, {}),
         "--unit microvolt: not 1 to 8 printable ASCII characters, as a recording's header "
         "holds, such as uV"},
        {options("1", "\xc2\xb5V", {}, {}),
         "--unit \xc2\xb5V: not 1 to 8 printable ASCII characters, as a recording's header "
         "holds, such as uV"},
        {options("1", " uV", {}, {}),
         "--unit  uV: not 1 to 8 printable ASCII characters, as a recording's header holds, "
         "such as uV"},
        {options("1", {}, "4.5", {}),
         "--scale and --vref: give the scale, or the front end's reference and gain, not both"},
        {options("1", {}, {}, "24"),
         "--scale and --gain: give the scale, or the front end's reference and gain, not both"},
        {options({}, {}, "4.5", {}), "--vref needs --gain: the scale is VREF / G / (2^23 - 1)"},
        {options({}, {}, {}, "24"), "--gain needs --vref: the scale is VREF / G / (2^23 - 1)"},
        {options({}, {}, "0", "24"), "--vref 0: not a positive number of volts"},
        {options({}, {}, "4.5V", "24"), "--vref 4.5V: not a positive number of volts"},
        {options({}, {}, "4.5", "-24"), "--gain -24: not a positive number"},
        {options({}, {}, "1e300", "1e-300"),
         "--vref 1e300 --gain 1e-300: no count has a value of that size"},
    };
    for (const auto& [given, said] : cases) {
        SCOPED_TRACE(said);
        PhysicalScale scale;
        // Declared inside the loop so that a message left by the case before cannot pass for this
        // one's.
        std::string error;
        EXPECT_FALSE(physicalScaleFrom(given, scale, error));
        EXPECT_EQ(error, said);
    }
}

// A header field's number as the readers take it.
double field(const std::string& text) {
    // std::stod stops at the first character that is no part of a number and ignores the rest, so
    // it would let a malformed field through; the test of the header ranges matches the texts
    // against a pattern for that reason.
    return std::stod(text);
}

// What a reader gives for count: MNE's line through the header's two points, extended beyond
// them, and EDFlib's, which first clips the count to the digital range.
struct Reading {
    double extended;
    double clipped;
};

// Draws the line through the header's two points. With -187500 at -8388607 and 187500 at 8388607,
// perCount is 375000 / 16777214, about 0.02235, and offset is 0; count -8388608 then reads about
// -187500.02235 extended, but -187500 clipped.
Reading read(const PhysicalRange& range, std::int32_t count) {
    const double low = field(range.physicalMinimum);
    const double high = field(range.physicalMaximum);
    const double perCount = (high - low) / (range.digitalMaximum - range.digitalMinimum);
    const double offset = low - range.digitalMinimum * perCount;
    // std::clamp needs the digital minimum to be no greater than the maximum; otherwise its
    // behaviour is undefined.
    const std::int32_t inside = std::clamp(count, range.digitalMinimum, range.digitalMaximum);
    return {count * perCount + offset, inside * perCount + offset};
}

// Every count of the 24-bit range reads within half a count's value, from tiny to large factors
// and the front ends' typical ones; the fields are numbers of 8 characters at most, and the
// points of the line are within reach of the range's ends.
TEST(PhysicalScale, HeaderRangesGiveEveryCountWithinHalfACount) {
    // 5 V over 7 has a full scale with no finite decimal form, so its ends cannot simply be
    // written out.
    const double factors[] = {
        187500.0 / 8388607,  // 4.5 V / 24
        750000.0 / 8388607,  // 4.5 V / 6
        4500000.0 / 8388607, // 4.5 V / 1
        2400000.0 / 8388607, // 2.4 V / 1
        5000000.0 / 7 / 8388607, 0.0223517445, 1, 0.5, 0.1, 1e-3, 3.3e-5, 1e-7, 2e-8, 1.19,
        9999999.0 / 8388608, // the widest: -8388608 counts is -9999999 units
    };
    // Plain decimals only: no exponent, no plus sign, and digits on both sides of a point.
    const std::regex number("-?[0-9]+(\\.[0-9]+)?");
    for (const double factor : factors) {
        SCOPED_TRACE(factor);
        PhysicalRange range;
        std::string error;
        ASSERT_TRUE(physicalRangeFor({factor, "uV"}, range, error)) << error;
        EXPECT_EQ(range.dimension, "uV");
        for (const std::string* text : {&range.physicalMinimum, &range.physicalMaximum}) {
            EXPECT_LE(text->size(), 8u) << *text;
            EXPECT_TRUE(std::regex_match(*text, number)) << *text;
        }
        // The digital ends may move inward from the 24-bit limits to find values that fit the
        // fields, but by physicalRangeMaxInward counts at most.
        EXPECT_GE(range.digitalMinimum, lowest);
        EXPECT_LE(range.digitalMinimum, lowest + physicalRangeMaxInward);
        EXPECT_LE(range.digitalMaximum, highest);
        EXPECT_GE(range.digitalMaximum, highest - physicalRangeMaxInward);
        // The largest error so far, divided by the factor and so measured in counts; one figure
        // serves tiny and large factors alike.
        double worst = 0;
        auto check = [&](std::int32_t count) {
            const Reading got = read(range, count);
            worst = std::max(worst, std::fabs(got.extended - count * factor) / factor);
            // Outside the digital range the clipped reading stays at the range's end, so the two
            // readings need agree only within it.
            if (count >= range.digitalMinimum && count <= range.digitalMaximum) {
                EXPECT_DOUBLE_EQ(got.clipped, got.extended) << count;
            }
        };
        // A stride of 4099 takes 4094 counts of the range, the last being 8388599, so the upper
        // end is not reached here.
        for (std::int64_t count = lowest; count <= highest; count += 4099) {
            check(static_cast<std::int32_t>(count));
        }
        // The counts the stride can miss: both limits and their neighbours, those around zero, and
        // the range's own ends, where clipping begins.
        for (const std::int32_t count : {lowest, lowest + 1, -1, 0, 1, highest - 1, highest,
                                         range.digitalMinimum, range.digitalMaximum}) {
            check(count);
        }
        EXPECT_LE(worst, 0.5) << range.physicalMinimum << " at " << range.digitalMinimum << ", "
                              << range.physicalMaximum << " at " << range.digitalMaximum;
    }
}

// The front end's full scale is its reference over its gain at 2^23 - 1 counts, exactly; a
// count less, written in 8 characters, would be a whole count off at -8388608. Counts with a
// factor of 1 keep the whole range.
TEST(PhysicalScale, HeaderRangesOfNamedFactors) {
    struct Case {
        double factor;
        std::int32_t digitalMinimum;
        std::string physicalMinimum;
        std::int32_t digitalMaximum;
        std::string physicalMaximum;
    };
    // In the case of 0.5 the upper end moves in by one count to a value that fits, and the slope
    // stays exact: 8388607 units over 16777214 counts.
    const Case cases[] = {
        {187500.0 / 8388607, -8388607, "-187500", 8388607, "187500"},
        {375000.0 / 8388607, -8388607, "-375000", 8388607, "375000"},
        {1, lowest, "-8388608", highest, "8388607"},
        {0.5, lowest, "-4194304", highest - 1, "4194303"}, // 4194303.5 is 9 characters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.factor);
        PhysicalRange range;
        std::string error;
        ASSERT_TRUE(physicalRangeFor({c.factor, "uV"}, range, error)) << error;
        EXPECT_EQ(range.digitalMinimum, c.digitalMinimum);
        EXPECT_EQ(range.physicalMinimum, c.physicalMinimum);
        EXPECT_EQ(range.digitalMaximum, c.digitalMaximum);
        EXPECT_EQ(range.physicalMaximum, c.physicalMaximum);
    }
    // No factor: the counts, as a recording without a unit always had them.
    PhysicalRange counts;
    std::string error;
    ASSERT_TRUE(physicalRangeFor({}, counts, error));
    EXPECT_EQ(counts.dimension, "counts");
    EXPECT_EQ(counts.digitalMinimum, lowest);
    EXPECT_EQ(counts.digitalMaximum, highest);
    EXPECT_EQ(counts.physicalMinimum, "-8388608");
    EXPECT_EQ(counts.physicalMaximum, "8388607");
}

// The upper limit lies between the widest factor accepted above, 9999999 / 8388608 or about 1.192,
// and the 1.2 refused here. At 1e-9 the lowest count is worth about -0.00839, which fills the 8
// characters: one step of its last digit is 0.00001, or 10000 counts.
TEST(PhysicalScale, FactorsTheHeaderCannotHoldAreRefused) {
    const std::pair<double, std::string> cases[] = {
        {2, "-16777216 uV, the value of count -8388608, is wider than the 8 characters of a "
            "recording's header: give the scale in a larger unit"},
        {1.2, "-10066329.6 uV, the value of count -8388608, is wider than the 8 characters of a "
              "recording's header: give the scale in a larger unit"},
        {1e-12, "a count, 1e-12 uV, is finer than the 8 characters of a recording's header tell "
                "apart: give the scale in a smaller unit"},
        {1e-9, "a count, 1e-09 uV, is finer than the 8 characters of a recording's header tell "
               "apart: give the scale in a smaller unit"},
    };
    for (const auto& [factor, said] : cases) {
        SCOPED_TRACE(factor);
        PhysicalRange range;
        std::string error;
        EXPECT_FALSE(physicalRangeFor({factor, "uV"}, range, error));
        EXPECT_EQ(error, said);
    }
}

} // namespace

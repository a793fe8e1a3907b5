/*
 * Turns the scale options into a factor, the units per count, and then into the digital and
 * physical ends a recording's header states. physicalScaleFrom() checks the options and fills the
 * scale; physicalRangeFor() takes that scale, a factor of 0 meaning plain counts. Header fields
 * hold 8 characters, so point() looks for end counts whose values survive being written by
 * fieldText() and read back by fieldValue(). The range is accepted only if the line through the
 * two ends stays within half a count of the true values.
 */
#include "physicalScale.hpp"

#include "recordLayout.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace {

// There is one more count below zero than above, so the two ends are worked out apart and not by
// changing a sign.
constexpr std::int32_t lowestCount = -(std::int32_t{1} << (sampleBits - 1));
constexpr std::int32_t highestCount = (std::int32_t{1} << (sampleBits - 1)) - 1;
static_assert(lowestCount == -8388608 && highestCount == 8388607);
constexpr std::size_t fieldWidth = 8;

// A positive, finite number: "0.5", "2.2e-2"; false for anything else. Locale-free.
bool positiveNumber(const std::string& text, double& value) {
    // The whole text must be used, so 0.5x is refused. from_chars() also accepts inf and nan,
    // which the finite test turns away.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size() &&
           std::isfinite(value) && value > 0;
}

// A unit a header's dimension field holds as it is: 1 to 8 printable ASCII characters, with no
// space at either end (readers strip them).
bool headerUnit(std::string_view unit) {
    if (unit.empty() || unit.size() > fieldWidth || unit.front() == ' ' || unit.back() == ' ') {
        return false;
    }
    // Bytes outside ASCII fail whether char is signed or not: they are either negative, so below
    // 0x20, or above 0x7e.
    for (const char c : unit) {
        if (c < 0x20 || c > 0x7e) {
            return false;
        }
    }
    return true;
}

// Without a precision, to_chars() writes the fewest digits that read back as the same double,
// which fit well within 32 characters. Used for messages, not for header fields.
std::string shortest(double value) {
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// value in at most fieldWidth characters, to as many decimals as they hold, without trailing
// zeros; false when even its whole part is wider.
bool fieldText(double value, std::string& text) {
    // Goes from most decimals to fewest, so the first that fits is the most exact. For 0.5, seven
    // decimals take 9 characters and six take 8, giving 0.500000, which is then trimmed to 0.5.
    for (int decimals = static_cast<int>(fieldWidth) - 1; decimals >= 0; --decimals) {
        // Room for the largest double in fixed notation: 309 digits, a sign, a point and 7
        // decimals.
        char buffer[400];
        const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                                std::chars_format::fixed, decimals);
        if (error != std::errc() || static_cast<std::size_t>(end - buffer) > fieldWidth) {
            continue;
        }
        text.assign(buffer, end);
        // Zeros are dropped only after a point; those of a whole number such as 100 are part of
        // its value.
        if (text.find('.') != std::string::npos) {
            text.erase(text.find_last_not_of('0') + 1);
            if (text.back() == '.') {
                text.pop_back();
            }
        }
        return true;
    }
    return false;
}

double fieldValue(const std::string& text) {
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// The count nearest end, stepping by step towards the middle, whose value the field holds
// within a quarter of a count; false when none within physicalRangeMaxInward does.
bool point(double factor, std::int32_t end, std::int32_t step, std::int32_t& count,
           std::string& text) {
    // With a factor of 0.1 the lowest count is worth -838860.8, 9 characters. Rounded to -838861
    // it is 0.2 off, more than the 0.025 allowed. Eight steps in, if the limit allows them, count
    // -8388600 is worth -838860, which fits exactly.
    for (std::int32_t inward = 0; inward <= physicalRangeMaxInward; ++inward) {
        count = end + step * inward;
        const double exact = count * factor;
        if (fieldText(exact, text) && std::fabs(fieldValue(text) - exact) <= factor / 4) {
            return true;
        }
    }
    return false;
}

} // namespace

bool physicalScaleFrom(const PhysicalScaleOptions& options, PhysicalScale& scale,
                       std::string& error) {
    scale = PhysicalScale();
    const bool frontEnd = options.vref || options.gain;
    if (options.scale && frontEnd) {
        error = std::string("--scale and ") + (options.vref ? "--vref" : "--gain") +
                ": give the scale, or the front end's reference and gain, not both";
        return false;
    }
    if (options.unit && !options.scale) {
        error = frontEnd ? "--unit goes with --scale: --vref and --gain give uV"
                         : "--unit names the unit of --scale, and there is none";
        return false;
    }
    if (options.unit && !headerUnit(*options.unit)) {
        error = "--unit " + *options.unit +
                ": not 1 to 8 printable ASCII characters, as a recording's header holds, "
                "such as uV";
        return false;
    }
    if (options.scale) {
        if (!positiveNumber(*options.scale, scale.factor)) {
            error = "--scale " + *options.scale + ": not a positive number of units per count";
            return false;
        }
        scale.unit = options.unit ? *options.unit : "uV";
        return true;
    }
    // No scale option at all is no error: the scale stays as it was reset above.
    if (!frontEnd) {
        return true;
    }
    // At least one of the two is given here, so if either is missing the other names the option in
    // the message.
    if (!options.gain || !options.vref) {
        error = options.vref ? "--vref needs --gain: the scale is VREF / G / (2^23 - 1)"
                             : "--gain needs --vref: the scale is VREF / G / (2^23 - 1)";
        return false;
    }
    double vref = 0;
    double gain = 0;
    if (!positiveNumber(*options.vref, vref)) {
        error = "--vref " + *options.vref + ": not a positive number of volts";
        return false;
    }
    if (!positiveNumber(*options.gain, gain)) {
        error = "--gain " + *options.gain + ": not a positive number";
        return false;
    }
    // Volts become microvolts, and the highest count stands for VREF / G. With 4.5 V and a gain of
    // 24 that is 187500 uV, so a count is about 0.02235 uV.
    scale.factor = vref * 1e6 / gain / highestCount;
    scale.unit = "uV";
    // Two valid numbers can still overflow to infinity or shrink to 0, and physicalRangeFor()
    // would take 0 for plain counts.
    if (!std::isfinite(scale.factor) || scale.factor <= 0) {
        error = "--vref " + *options.vref + " --gain " + *options.gain +
                ": no count has a value of that size";
        scale = PhysicalScale();
        return false;
    }
    return true;
}

bool physicalRangeFor(const PhysicalScale& scale, PhysicalRange& range, std::string& error) {
    range = PhysicalRange();
    if (scale.factor == 0) {
        // Physical and digital ends are the same numbers, so a reader gets the counts back
        // unchanged; -8388608 just fills the 8 characters.
        range = {lowestCount, highestCount, std::to_string(lowestCount),
                 std::to_string(highestCount), "counts"};
        return true;
    }
    const double factor = scale.factor;
    std::string unused;
    // Width is tested first because its remedy, a larger unit, is the opposite of the one for a
    // lack of precision. Both ends are tried since the minus sign takes a character: at 1.2 units
    // per count the highest value fits and the lowest does not.
    for (const std::int32_t end : {lowestCount, highestCount}) {
        if (!fieldText(end * factor, unused)) {
            error = shortest(end * factor) + " " + scale.unit + ", the value of count " +
                    std::to_string(end) + ", is wider than the 8 characters of a recording's " +
                    "header: give the scale in a larger unit";
            return false;
        }
    }
    range.dimension = scale.unit;
    // Each end moves towards the middle: the minimum upwards, the maximum downwards.
    const bool found = point(factor, lowestCount, 1, range.digitalMinimum, range.physicalMinimum) &&
                       point(factor, highestCount, -1, range.digitalMaximum, range.physicalMaximum);
    // The line the reader draws, checked at the extreme counts, where its error is largest.
    bool within = found;
    if (found) {
        const double low = fieldValue(range.physicalMinimum);
        const double high = fieldValue(range.physicalMaximum);
        // The ends chosen may lie inside the full range. The line then runs on past them, and
        // their small rounding errors grow on the way to the extreme counts.
        const double perCount = (high - low) / (range.digitalMaximum - range.digitalMinimum);
        const double offset = low - range.digitalMinimum * perCount;
        for (const std::int32_t end : {lowestCount, highestCount}) {
            within = within && std::fabs(end * perCount + offset - end * factor) <= factor / 2;
        }
    }
    if (!within) {
        error = "a count, " + shortest(factor) + " " + scale.unit +
                ", is finer than the 8 characters of a recording's header tell apart: give the "
                "scale in a smaller unit";
        // Clears what point() had already filled in, so a failure leaves no half-made range.
        range = PhysicalRange();
        return false;
    }
    return true;
}

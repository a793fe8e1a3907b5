// Physical units for the captor samples: a factor that turns a count into a value of a unit,
// given as --scale FACTOR [--unit UNIT] or, for a 24-bit front end, as --vref VOLTS --gain G
// (FACTOR = VREF / G / (2^23 - 1) volts, said in uV); and the signal ranges of a recording's
// header that make a reader give every count times that factor.
//
// DESIGN. A reader maps a sample d to pmin + (d - dmin) (pmax - pmin) / (dmax - dmin): a straight
// line through the header's two points (dmin, pmin) and (dmax, pmax), so its error is largest at
// the extreme counts and is there the error of the physical value written at the nearer point.
// The header gives each of those values in 8 characters, about 6 significant digits, where the
// extreme counts' values need more than 7 to be within half a count (at 4.5 V / 24,
// -8388608 counts is -187500.0223517 uV). So each point is the count nearest its end of the
// 24-bit range whose value the 8 characters hold within a quarter of a count: -8388607 and
// 8388607 at 4.5 V / 24, which are -187500 and 187500 uV exactly. A reader that extends the line
// (MNE) then gives every count within half a count's value; one that clips samples to the
// digital range (EDFlib and the viewers built on it) gives the few counts beyond a point as the
// point's. Samples are never changed. A factor for which no point within
// physicalRangeMaxInward counts of an end will do (a value too wide for 8 characters, or a
// count too small for them to tell) is refused, naming a unit that would do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

/// The factor from counts to a unit; none when factor is 0, and the samples stay counts.
struct PhysicalScale {
    /// Units per count.
    double factor = 0;
    std::string unit;
};

/// The texts of the options, each when it was given.
struct PhysicalScaleOptions {
    std::optional<std::string> scale;
    std::optional<std::string> unit;
    std::optional<std::string> vref;
    std::optional<std::string> gain;
};

/// The scale the options give: none when none was given. False with the reason in error when
/// they are malformed or contradict one another. Says nothing.
bool physicalScaleFrom(const PhysicalScaleOptions& options, PhysicalScale& scale,
                       std::string& error);

/// The ranges of a captor signal in a recording's header: the two points of its line, the
/// physical values as written (8 characters at most) and the unit.
struct PhysicalRange {
    std::int32_t digitalMinimum = 0;
    std::int32_t digitalMaximum = 0;
    std::string physicalMinimum;
    std::string physicalMaximum;
    std::string dimension;
};

/// How far inside the 24-bit range a point of the line may be.
inline constexpr std::int32_t physicalRangeMaxInward = 4096;

/// The ranges for scale: in counts, the whole 24-bit range, when it has no factor. False with
/// the reason in error (naming a unit that would do) when the header cannot hold the factor
/// well enough for every count to read within half a count's value. Says nothing.
bool physicalRangeFor(const PhysicalScale& scale, PhysicalRange& range, std::string& error);

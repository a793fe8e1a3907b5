// The power of each captor's signal in the frequency bands of the built-in settings, per block:
// Welch's method (a periodic Hann window, segments overlapping, each segment's mean removed, the
// one-sided density averaged over the segments), then each band's density integrated over the
// bins inside it by the trapezoid rule, its edges included. In counts^2.
#pragma once

#include "getArray.hpp"
#include "settings.hpp"

#include <array>

using BandPowers = std::array<double, captorCount * bandCount>;

/// The band powers of the block's captors, captor by captor and band by band in each: rowCount
/// rows of colCount fields, the timestamp first. A block shorter than one window gives zeros.
void bandPowerCalculation(const RawDataArray& array, BandPowers& powers, int rowCount, int colCount,
                          double sampleRate);

namespace bandPowerDetail {

constexpr std::size_t length(const char* text) {
    std::size_t n = 0;
    while (text[n] != '\0') {
        ++n;
    }
    return n;
}

constexpr std::size_t digits(int value) {
    std::size_t n = 1;
    while (value >= 10) {
        value /= 10;
        ++n;
    }
    return n;
}

// "line", then ",captorC_BAND" for each captor and band, a line feed and a NUL.
constexpr std::size_t headerSize() {
    std::size_t size = length("line");
    for (int captor = 1; captor <= captorCount; ++captor) {
        for (const FrequencyBand& band : frequencyBands) {
            size += 1 + length("captor") + digits(captor) + 1 + length(band.name);
        }
    }
    return size + 2;
}

constexpr std::array<char, headerSize()> headerText() {
    std::array<char, headerSize()> text{};
    std::size_t at = 0;
    const auto put = [&](const char* part) {
        for (std::size_t i = 0; part[i] != '\0'; ++i) {
            text[at++] = part[i];
        }
    };
    put("line");
    for (int captor = 1; captor <= captorCount; ++captor) {
        for (const FrequencyBand& band : frequencyBands) {
            put(",captor");
            char number[12] = {};
            std::size_t n = digits(captor);
            for (int rest = captor; n > 0; rest /= 10) {
                number[--n] = static_cast<char>('0' + rest % 10);
            }
            put(number);
            put("_");
            put(band.name);
        }
    }
    put("\n");
    return text;
}

} // namespace bandPowerDetail

/// The band power file's header: "line", then captor1_delta to captorN_gamma.
inline constexpr std::array<char, bandPowerDetail::headerSize()> bandPowerHeader =
    bandPowerDetail::headerText();

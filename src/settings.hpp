// The built-in settings of the pipeline and the timing values derived from them. Nothing changes
// them while the threads run.
#pragma once

#include "recordLayout.hpp"

#include <array>
#include <iterator>

/// The captors' rate: records a second.
inline constexpr int recordsPerSecond = 250;
/// Raw records, and so rows, of a block: two seconds of them.
inline constexpr int recordsPerBlock = 2 * recordsPerSecond;
/// Raw records, and so rows, per raw data file and per block: recordsPerBlock, unless a test says
/// otherwise.
extern int nRow;
/// Fields per row: the timestamp and one value per selected captor.
extern int nCol;
/// The sampling frequency the analysis uses, in hertz: recordsPerSecond.
extern double freqEch;
/// The captors written to the raw data files; the first sizeSelectionArray entries count. Every
/// captor, 1 to captorCount, unless a test says otherwise.
extern std::array<int, captorCount> selectionCaptors;
extern int sizeSelectionArray;

/// Band power: Welch's method over each block, with a periodic Hann window of bandWindow samples
/// (one second) sliding by bandWindow - bandOverlap, each segment's mean removed; each band's
/// power is the density integrated over its bins, edges included.
inline constexpr int bandWindow = recordsPerSecond;
inline constexpr int bandOverlap = bandWindow / 2;
struct FrequencyBand {
    const char* name;
    double low;
    double high;
};
/// In hertz; 45 keeps 50 and 60 Hz mains out of gamma.
inline constexpr FrequencyBand frequencyBands[] = {
    {"delta", 1.0, 4.0},  {"theta", 4.0, 8.0},   {"alpha", 8.0, 13.0},
    {"beta", 13.0, 30.0}, {"gamma", 30.0, 45.0},
};
inline constexpr int bandCount = static_cast<int>(std::size(frequencyBands));
static_assert(frequencyBands[bandCount - 1].high <= recordsPerSecond / 2.0,
              "a band past the Nyquist frequency");
static_assert(bandOverlap < bandWindow, "segments must move on");
static_assert(recordsPerBlock >= bandWindow, "a block holds a band power window");

/// Seconds between two records, and the reciprocal of a block's duration; set by
/// settingsDeriveTiming().
extern double period;
extern double invTimeBandWidth;

/// Computes period and invTimeBandWidth from freqEch and nRow.
void settingsDeriveTiming();

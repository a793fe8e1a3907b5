// The built-in settings of the pipeline and the timing values derived from them. Nothing changes
// them while the threads run.
#pragma once

#include "recordLayout.hpp"

#include <array>

/// Raw records, and so rows, per raw data file and per block.
extern int nRow;
/// Fields per row: the timestamp and one value per selected captor.
extern int nCol;
/// The captors' rate: records a second.
inline constexpr int recordsPerSecond = 250;
/// The sampling frequency the analysis uses, in hertz: recordsPerSecond.
extern double freqEch;
/// The captors written to the raw data files; the first sizeSelectionArray entries count. Every
/// captor, 1 to captorCount, unless a test says otherwise.
extern std::array<int, captorCount> selectionCaptors;
extern int sizeSelectionArray;

/// Seconds between two records, and the reciprocal of a block's duration; set by
/// settingsDeriveTiming().
extern double period;
extern double invTimeBandWidth;

/// Computes period and invTimeBandWidth from freqEch and nRow.
void settingsDeriveTiming();

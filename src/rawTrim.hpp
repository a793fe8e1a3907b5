// The raw file trimming utility: drops the first lines of "rawData.csv". The pipeline does not use
// it.
#pragma once

/// Drops the first dropCount reads of at most 255 characters from "rawData.csv" and atomically
/// replaces it with the rest. A missing or unopenable "rawData.csv" leaves everything as it was:
/// false with errno set, and nothing said. A failure after that says why on standard error,
/// leaves "rawData.csv" as it was and answers false.
bool clearRawData(int dropCount);

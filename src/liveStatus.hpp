// The one-line live status shown on a terminal while the pipeline runs, and the summary left
// there at exit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct LiveStatus {
    int fd = 2;
    std::int64_t start = 0;
    std::int64_t shown = 0;
    std::uint64_t shownRecords = 0;
    double rate = 0.0;
    bool visible = false;
    /// The size of a regular input file, 0 for any other input; with it the line shows the share
    /// read and the time left.
    std::uint64_t inputSize = 0;
    /// Bytes read so far, kept up to date by acquisition.
    std::uint64_t bytesRead = 0;
};

/// How often the line is redrawn, and so the longest the acquisition thread sleeps with it on.
inline constexpr int liveStatusPeriodMillis = 250;

LiveStatus liveStatusCreate(int fd, std::int64_t nowMillis);
/// Redraws the line when a period has passed since it was last drawn, unless fd does not take it
/// at once: records read, blocks analysed, and the blocks appended but not analysed yet.
void liveStatusTick(LiveStatus& status, std::uint64_t records, std::uint32_t appended,
                    std::uint32_t analysed, std::int64_t nowMillis);
void liveStatusClear(LiveStatus& status);
/// Writes text on a line of its own where the status line stands; the status is redrawn below.
void liveStatusMessage(LiveStatus& status, std::string_view text);

/// The text of the line, without the terminal controls.
std::string liveStatusText(std::uint64_t records, std::uint32_t analysed, std::uint32_t waiting,
                           std::int64_t elapsedMillis, double rate);
/// What the line adds for a regular input file: ", 42% read, 0:01:10 left".
std::string liveStatusProgressText(std::uint64_t bytesRead, std::uint64_t inputSize,
                                   std::int64_t elapsedMillis);
/// The last line at exit: records read, blocks analysed, blocks kept if any, and the raw data file
/// left with its rows (an empty name when no file was left open).
std::string liveStatusSummary(std::uint64_t records, std::uint32_t analysed, std::uint32_t kept,
                              std::string_view lastFile, int rowsLeft);

/// "1 block", "2 blocks".
std::string countText(std::uint64_t count, std::string_view singular);

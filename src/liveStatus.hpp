// The one-line live status shown on a terminal while the pipeline runs.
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
};

/// How often the line is redrawn, and so the longest the acquisition thread sleeps with it on.
inline constexpr int liveStatusPeriodMillis = 250;

LiveStatus liveStatusCreate(int fd, std::int64_t nowMillis);
/// Redraws the line when a period has passed since it was last drawn. Runs on the acquisition
/// thread, which owns cptFile; the blocks analysed come from cptBlocksDone.
void liveStatusTick(LiveStatus& status, std::uint64_t records, std::int64_t nowMillis);
void liveStatusClear(LiveStatus& status);
/// Writes text on a line of its own where the status line stands; the status is redrawn below.
void liveStatusMessage(LiveStatus& status, std::string_view text);

/// The text of the line, without the terminal controls.
std::string liveStatusText(std::uint64_t records, std::uint32_t analysed, std::uint32_t waiting,
                           std::int64_t elapsedMillis, double rate);

#include "liveStatus.hpp"

#include "fileGestion.hpp"
#include "pipeline.hpp"

#include <cstdio>

// Back to the start of the line, and erase it.
constexpr const char* eraseLine = "\r\033[K";

LiveStatus liveStatusCreate(int fd, std::int64_t nowMillis) {
    LiveStatus status;
    status.fd = fd;
    status.start = nowMillis;
    status.shown = nowMillis - liveStatusPeriodMillis;
    return status;
}

std::string liveStatusText(std::uint64_t records, std::uint32_t analysed, std::uint32_t waiting,
                           std::int64_t elapsedMillis, double rate) {
    const std::int64_t seconds = elapsedMillis / 1000;
    char text[160];
    std::snprintf(text, sizeof text,
                  "captorpipe: %llu records, %u blocks analysed, %u waiting, %lld:%02lld:%02lld, "
                  "%.0f records/s",
                  static_cast<unsigned long long>(records), analysed, waiting,
                  static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                  static_cast<long long>(seconds % 60), rate);
    return text;
}

void liveStatusTick(LiveStatus& status, std::uint64_t records, std::int64_t nowMillis) {
    const std::int64_t since = nowMillis - status.shown;
    if (since < liveStatusPeriodMillis) {
        return;
    }
    status.rate =
        static_cast<double>(records - status.shownRecords) * 1000.0 / static_cast<double>(since);
    status.shown = nowMillis;
    status.shownRecords = records;
    const std::uint32_t analysed = cptBlocksDone.load(std::memory_order_relaxed);
    const auto appended = static_cast<std::uint32_t>(cptFile - 1);
    std::string line = eraseLine;
    line += liveStatusText(records, analysed, appended - analysed, nowMillis - status.start,
                           status.rate);
    (void)writeAll(status.fd, line);
    status.visible = true;
}

void liveStatusClear(LiveStatus& status) {
    if (status.visible) {
        (void)writeAll(status.fd, eraseLine);
        status.visible = false;
    }
}

void liveStatusMessage(LiveStatus& status, std::string_view text) {
    std::string line = eraseLine;
    line += text;
    line += '\n';
    (void)writeAll(status.fd, line);
    status.visible = false;
}

#include "liveStatus.hpp"

#include "errorOutput.hpp"

#include <algorithm>
#include <cstdio>

// Back to the start of the line, and erase it.
constexpr const char* eraseLine = "\r\033[K";

namespace {

std::string clockText(std::int64_t seconds) {
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

} // namespace

std::string countText(std::uint64_t count, std::string_view singular) {
    std::string text = std::to_string(count);
    text += ' ';
    text += singular;
    if (count != 1) {
        text += 's';
    }
    return text;
}

LiveStatus liveStatusCreate(int fd, std::int64_t nowMillis) {
    LiveStatus status;
    status.fd = fd;
    status.start = nowMillis;
    status.shown = nowMillis - liveStatusPeriodMillis;
    return status;
}

std::string liveStatusText(std::uint64_t records, std::uint32_t analysed, std::uint32_t waiting,
                           std::int64_t elapsedMillis, double rate) {
    char speed[32];
    std::snprintf(speed, sizeof speed, "%.0f", rate);
    return "captorpipe: " + countText(records, "record") + ", " + countText(analysed, "block") +
           " analysed, " + std::to_string(waiting) + " waiting, " +
           clockText(elapsedMillis / 1000) + ", " + speed + " records/s";
}

std::string liveStatusProgressText(std::uint64_t bytesRead, std::uint64_t inputSize,
                                   std::int64_t elapsedMillis) {
    if (inputSize == 0) {
        return {};
    }
    const std::uint64_t read = std::min(bytesRead, inputSize);
    std::string text = ", " + std::to_string(read * 100 / inputSize) + "% read";
    if (read > 0) {
        // At the average speed so far.
        const double left = static_cast<double>(inputSize - read) *
                            static_cast<double>(elapsedMillis) / static_cast<double>(read);
        text += ", " + clockText(static_cast<std::int64_t>(left / 1000.0 + 0.5)) + " left";
    }
    return text;
}

std::string liveStatusSummary(std::uint64_t records, std::uint32_t analysed, std::uint32_t kept,
                              std::string_view lastFile, int rowsLeft) {
    std::string text = "captorpipe: " + countText(records, "record") + ", " +
                       countText(analysed, "block") + " analysed";
    if (kept > 0) {
        text += ", " + countText(kept, "block") + " kept in ../RawDataFiles";
    }
    if (!lastFile.empty()) {
        text += "; ";
        text += lastFile;
        if (rowsLeft == 0) {
            text += " is empty";
        } else if (rowsLeft == 1) {
            text += " keeps the last row";
        } else {
            text += " keeps the last " + std::to_string(rowsLeft) + " rows";
        }
    }
    return text;
}

void liveStatusTick(LiveStatus& status, std::uint64_t records, std::uint32_t appended,
                    std::uint32_t analysed, std::int64_t nowMillis) {
    const std::int64_t since = nowMillis - status.shown;
    if (since < liveStatusPeriodMillis) {
        return;
    }
    status.rate =
        static_cast<double>(records - status.shownRecords) * 1000.0 / static_cast<double>(since);
    status.shown = nowMillis;
    status.shownRecords = records;
    std::string line = eraseLine;
    line += liveStatusText(records, analysed, appended - analysed, nowMillis - status.start,
                           status.rate);
    line += liveStatusProgressText(status.bytesRead, status.inputSize, nowMillis - status.start);
    // Skipped while the terminal does not take output (a held terminal, a stalled session):
    // acquisition never waits for it. Even a line cut short counts as shown: whatever comes
    // next erases it first.
    (void)errorOutputTryWrite(status.fd, line);
    status.visible = true;
}

void liveStatusClear(LiveStatus& status) {
    if (status.visible) {
        errorOutputWrite(eraseLine, status.fd);
        status.visible = false;
    }
}

void liveStatusMessage(LiveStatus& status, std::string_view text) {
    std::string line = eraseLine;
    line += text;
    line += '\n';
    errorOutputWrite(line, status.fd);
    status.visible = false;
}

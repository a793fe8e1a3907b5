#include "liveStatus.hpp"

#include "errorOutput.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Set by SIGWINCH, taken by the next redraw.
std::atomic<bool> resized{false};
// An atomic that used a lock could deadlock if the signal interrupted the thread holding it.
static_assert(std::atomic<bool>::is_always_lock_free, "used from a signal handler");

extern "C" void onResize(int) {
    resized.store(true, std::memory_order_relaxed);
}

// Hours are not wrapped at a day: 3725 seconds give "1:02:05" and 90000 give "25:00:00".
std::string clockText(std::int64_t seconds) {
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

// After "\r": when the terminal narrowed since the line was drawn, the width is followed, and on
// a terminal that reflows the old line now wraps: the rows above it took are erased, and the
// cursor left on the first.
std::string followResize(LiveStatus& status) {
    std::string line;
    if (status.columns > 0 && resized.exchange(false, std::memory_order_relaxed)) {
        const int columns = liveStatusColumns(status.fd);
        if (columns > 0 && !status.dumb && columns < status.columns && status.drawnLength > 0) {
            // The cursor stood after the line's last character: rewrapped, it is as many rows
            // below the line's first as whole widths fit before it (a line of exactly two
            // widths leaves it at the start of a third row).
            const std::size_t above = status.drawnLength / static_cast<std::size_t>(columns);
            for (std::size_t row = 0; row < above; ++row) {
                line += "\033[K\033[A";
            }
        }
        if (columns > 0) {
            status.columns = columns;
            errorOutputSetWidth(columns);
        }
    }
    return line;
}

// Back to the start of the line, and erase it (all its rows, after a narrowing): with spaces on
// a dumb terminal.
std::string eraseText(LiveStatus& status) {
    if (!status.dumb) {
        std::string line = "\r";
        line += followResize(status);
        line += "\033[K";
        return line;
    }
    followResize(status);
    // Built in place: g++ 12 sees a false overlap (-Wrestrict) in "\r" + std::string(...).
    std::string text(status.drawnLength + 2, ' ');
    text.front() = '\r';
    text.back() = '\r';
    return text;
}

} // namespace

// Zero takes the plural too, "0 records"; only words whose plural just adds an s suit it.
std::string countText(std::uint64_t count, std::string_view singular) {
    std::string text = std::to_string(count);
    text += ' ';
    text += singular;
    if (count != 1) {
        text += 's';
    }
    return text;
}

LiveStatusResizeWatch::LiveStatusResizeWatch() {
    struct sigaction action {};
    action.sa_handler = onResize;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets restartable system calls interrupted by a resize carry on instead of failing
    // with EINTR.
    action.sa_flags = SA_RESTART;
    installed = ::sigaction(SIGWINCH, &action, &previous) == 0;
}

LiveStatusResizeWatch::~LiveStatusResizeWatch() {
    // previous holds a valid action only if the installation succeeded.
    if (installed) {
        ::sigaction(SIGWINCH, &previous, nullptr);
    }
}

// Answers 0 when fd is not a terminal, which callers take as "no width limit", and 80 when a
// terminal does not tell its width.
int liveStatusColumns(int fd) {
    if (::isatty(fd) != 1) {
        return 0;
    }
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
        return 80;
    }
    return size.ws_col;
}

LiveStatus liveStatusCreate(int fd, std::int64_t nowMillis) {
    LiveStatus status;
    status.fd = fd;
    status.columns = liveStatusColumns(fd);
    status.dumb = status.columns > 0 && errorOutputIsDumb();
    if (status.columns > 0) {
        errorOutputSetWidth(status.columns);
    }
    status.start = nowMillis;
    // Dated one period back, so that a first tick at this same moment already draws.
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

// For example, 250 of 1000 bytes in 10 seconds give 25% and 750 * 10000 / 250 = 30000 ms, so ",
// 25% read, 0:00:30 left". The percentage rounds down, so 100% appears only once everything is
// read. An unknown size (0) gives no text, and with nothing read yet the time left is omitted, as
// both would divide by zero.
std::string liveStatusProgressText(std::uint64_t bytesRead, std::uint64_t inputSize,
                                   std::int64_t elapsedMillis) {
    if (inputSize == 0) {
        return {};
    }
    if (bytesRead > inputSize) {
        return {}; // the file grew: its end is not known
    }
    const std::uint64_t read = bytesRead;
    std::string text = ", " + std::to_string(read * 100 / inputSize) + "% read";
    if (read > 0) {
        // At the average speed so far.
        const double left = static_cast<double>(inputSize - read) *
                            static_cast<double>(elapsedMillis) / static_cast<double>(read);
        text += ", " + clockText(static_cast<std::int64_t>(left / 1000.0 + 0.5)) + " left";
    }
    return text;
}

std::string liveStatusFitted(std::uint64_t records, std::uint32_t analysed, std::uint32_t waiting,
                             std::int64_t elapsedMillis, double rate, std::uint64_t bytesRead,
                             std::uint64_t inputSize, int columns, std::uint64_t unsent) {
    const std::string full = liveStatusText(records, analysed, waiting, elapsedMillis, rate) +
                             liveStatusProgressText(bytesRead, inputSize, elapsedMillis) +
                             (unsent > 0 ? ", " + countText(unsent, "message") + " unsent" : "");
    const auto room = static_cast<std::size_t>(std::max(columns - 1, 0));
    if (columns <= 0 || full.size() <= room) {
        return full;
    }
    char speed[32];
    std::snprintf(speed, sizeof speed, "%.0f/s", rate);
    // The short form's parts, in the order they are shown, and the order they are left out in.
    enum Part { elapsed, recordCount, blocks, wait, lost, perSecond, share, left, partCount };
    std::string parts[partCount] = {clockText(elapsedMillis / 1000),
                                    std::to_string(records) + " rec",
                                    std::to_string(analysed) + " blk",
                                    std::to_string(waiting) + " wait",
                                    unsent > 0 ? std::to_string(unsent) + " unsent" : std::string(),
                                    speed,
                                    {},
                                    {}};
    if (inputSize > 0 && bytesRead <= inputSize) {
        parts[share] = std::to_string(bytesRead * 100 / inputSize) + "%";
        if (bytesRead > 0) {
            const double rest = static_cast<double>(inputSize - bytesRead) *
                                static_cast<double>(elapsedMillis) / static_cast<double>(bytesRead);
            parts[left] = clockText(static_cast<std::int64_t>(rest / 1000.0 + 0.5)) + " left";
        }
    }
    std::vector<Part> dropOrder;
    if (waiting == 0) {
        dropOrder.push_back(wait);
    }
    dropOrder.insert(dropOrder.end(), {left, share});
    if (waiting != 0) {
        dropOrder.push_back(wait);
    }
    dropOrder.insert(dropOrder.end(), {perSecond, elapsed, lost, blocks});
    for (std::size_t dropped = 0;; ++dropped) {
        std::string text;
        for (const std::string& part : parts) {
            if (!part.empty()) {
                text += (text.empty() ? "" : "  ") + part;
            }
        }
        if (text.size() <= room) {
            return text;
        }
        if (dropped == dropOrder.size()) {
            break;
        }
        parts[dropOrder[dropped]].clear();
    }
    std::string count = std::to_string(records);
    count.resize(std::min(count.size(), room));
    return count;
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
    std::string line = "\r";
    line += followResize(status);
    if (status.inputFd >= 0) {
        struct stat info {};
        if (::fstat(status.inputFd, &info) == 0 && S_ISREG(info.st_mode)) {
            status.inputSize = static_cast<std::uint64_t>(info.st_size);
        }
    }
    const std::string text = liveStatusFitted(
        records, analysed, appended - analysed, nowMillis - status.start, status.rate,
        status.bytesRead, status.inputSize, status.columns,
        status.unsent != nullptr ? status.unsent->load(std::memory_order_relaxed) : 0);
    if (status.dumb) {
        // No erasing: spaces cover what is left of a longer line, and the cursor stays at the
        // end of the text.
        line += text;
        if (status.drawnLength > text.size()) {
            const std::size_t pad = status.drawnLength - text.size();
            line += std::string(pad, ' ');
            line += std::string(pad, '\b');
        }
    } else {
        line += "\033[K";
        line += text;
    }
    status.drawnLength = text.size();
    // Skipped while the terminal does not take output (a held terminal, a stalled session):
    // acquisition never waits for it. Even a line cut short counts as shown: whatever comes
    // next erases it first.
    (void)errorOutputTryWrite(status.fd, line);
    status.visible = true;
}

// Does nothing when no line is shown, so it may be called repeatedly. The erase text is built
// before drawnLength is zeroed because a dumb terminal needs that length.
void liveStatusClear(LiveStatus& status) {
    if (status.visible) {
        errorOutputWrite(eraseText(status), status.fd);
        status.visible = false;
        status.drawnLength = 0;
    }
}

// Puts a lasting line where the status line stood; text comes without its newline. The time of the
// last redraw is left alone, so the status returns below the message at the next due tick.
void liveStatusMessage(LiveStatus& status, std::string_view text) {
    std::string line = eraseText(status);
    line += text;
    line += '\n';
    errorOutputWrite(line, status.fd);
    status.visible = false;
    status.drawnLength = 0;
}

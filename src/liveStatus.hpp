// The one-line live status shown on a terminal while the pipeline runs, and the summary left
// there at exit.
//
// DESIGN: the line never takes more than the terminal's width less one column, so that it never
// wraps: shorter forms take over as the width shrinks, down to the record count alone, and past
// that it is cut. The width is read at start and again at the first redraw after a SIGWINCH,
// whose handler only sets a flag. What is not guaranteed: after the terminal narrows, the line
// drawn at the old width is taken to have been rewrapped by the terminal (as tmux and most
// terminal emulators do), and the rows it then holds are erased from the bottom up; a terminal
// that cuts lines instead loses the line above it. On a dumb terminal (TERM=dumb or unset) no
// escape sequence is written: the line is redrawn over itself with "\r" and spaces, and a
// narrowing leaves what it wrapped. No colour is used, so NO_COLOR changes nothing.
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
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
    /// The regular input file, fstat()ed at each redraw: a file that grows is shown with its
    /// current size. -1: inputSize as it was set.
    int inputFd = -1;
    /// The terminal's width in columns; 0 when fd is no terminal, and the line is not bounded.
    int columns = 0;
    /// No escape sequences: the line is redrawn with "\r" and spaces.
    bool dumb = false;
    /// The characters of the line last drawn, 0 when none stands.
    std::size_t drawnLength = 0;
    /// The published messages not sent so far, shown when not 0; none when not publishing.
    const std::atomic<std::uint64_t>* unsent = nullptr;
};

/// Watches the terminal's width for the life of the object: a SIGWINCH handler that sets a flag,
/// which the next redraw of any status line reads. The previous handler comes back after. Its
/// handler interrupts no system call (SA_RESTART); block SIGWINCH in threads that must not see it.
struct LiveStatusResizeWatch {
    LiveStatusResizeWatch();
    ~LiveStatusResizeWatch();
    LiveStatusResizeWatch(const LiveStatusResizeWatch&) = delete;
    LiveStatusResizeWatch& operator=(const LiveStatusResizeWatch&) = delete;
    bool installed = false;
    struct sigaction previous {};
};
/// The columns of the terminal on fd; 0 when fd is no terminal, 80 when it is one that does not
/// say.
int liveStatusColumns(int fd);

/// How often the line is redrawn, and so the longest the acquisition thread sleeps with it on.
inline constexpr int liveStatusPeriodMillis = 250;

/// A status line on fd, its width and whether the terminal is dumb read now.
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
/// What the line adds for a regular input file: ", 42% read, 0:01:10 left"; nothing once more
/// than inputSize was read (a file that grew).
std::string liveStatusProgressText(std::uint64_t bytesRead, std::uint64_t inputSize,
                                   std::int64_t elapsedMillis);
/// The line that fits in columns - 1 characters (columns 0: no bound): the long form as
/// liveStatusText() and liveStatusProgressText() write it, else the first short form that fits,
/// "0:06:40  100000 rec  200 blk  1 wait  250/s  42%  0:01:10 left" less, in turn, a "0 wait",
/// the time left, the share read, the waiting blocks, the rate, the elapsed time and the blocks,
/// then "100000" alone, cut to the width when even that is too long.
/// With unsent messages of --publish, the long form ends with ", 12 messages unsent" and the
/// short one with "12 unsent", which goes after the waiting blocks.
std::string liveStatusFitted(std::uint64_t records, std::uint32_t analysed, std::uint32_t waiting,
                             std::int64_t elapsedMillis, double rate, std::uint64_t bytesRead,
                             std::uint64_t inputSize, int columns, std::uint64_t unsent = 0);
/// The last line at exit: records read, blocks analysed, blocks kept if any, and the raw data file
/// left with its rows (an empty name when no file was left open).
std::string liveStatusSummary(std::uint64_t records, std::uint32_t analysed, std::uint32_t kept,
                              std::string_view lastFile, int rowsLeft);

/// "1 block", "2 blocks".
std::string countText(std::uint64_t count, std::string_view singular);

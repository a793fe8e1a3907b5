#include "liveStatus.hpp"

#include "testUtil.hpp"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// What the non-blocking pipe holds now: the read that would wait ends it.
std::string drain(int fd) {
    return processReadToEnd(fd);
}

TEST(LiveStatus, Text) {
    EXPECT_EQ(liveStatusText(123456, 246, 1, 3723000, 250.4),
              "captorpipe: 123456 records, 246 blocks analysed, 1 waiting, 1:02:03, "
              "250 records/s");
    EXPECT_EQ(liveStatusText(0, 0, 0, 999, 0), "captorpipe: 0 records, 0 blocks analysed, "
                                               "0 waiting, 0:00:00, 0 records/s");
    EXPECT_EQ(liveStatusText(1, 1, 0, 1000, 1), "captorpipe: 1 record, 1 block analysed, "
                                                "0 waiting, 0:00:01, 1 records/s");
}

TEST(LiveStatus, ShareReadAndTimeLeft) {
    EXPECT_EQ(liveStatusProgressText(0, 0, 5000), ""); // not a regular file
    EXPECT_EQ(liveStatusProgressText(0, 1000, 5000), ", 0% read");
    // A quarter in 10 s: 30 s left at that speed.
    EXPECT_EQ(liveStatusProgressText(250, 1000, 10000), ", 25% read, 0:00:30 left");
    EXPECT_EQ(liveStatusProgressText(1, 3, 3600000), ", 33% read, 2:00:00 left");
    EXPECT_EQ(liveStatusProgressText(1000, 1000, 10000), ", 100% read, 0:00:00 left");
}

TEST(LiveStatus, Summary) {
    EXPECT_EQ(liveStatusSummary(5250, 10, 0, "../RawDataFiles/RawData11.csv", 250),
              "captorpipe: 5250 records, 10 blocks analysed; ../RawDataFiles/RawData11.csv "
              "keeps the last 250 rows");
    EXPECT_EQ(liveStatusSummary(1, 0, 0, "../RawDataFiles/RawData1.csv", 1),
              "captorpipe: 1 record, 0 blocks analysed; ../RawDataFiles/RawData1.csv keeps the "
              "last row");
    EXPECT_EQ(liveStatusSummary(1500, 1, 2, "../RawDataFiles/RawData4.csv", 0),
              "captorpipe: 1500 records, 1 block analysed, 2 blocks kept in ../RawDataFiles; "
              "../RawDataFiles/RawData4.csv is empty");
    EXPECT_EQ(liveStatusSummary(500, 0, 1, "", 0),
              "captorpipe: 500 records, 0 blocks analysed, 1 block kept in ../RawDataFiles");
}

TEST(LiveStatus, RedrawsOncePerPeriodAndClearsItsLine) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    // Three blocks appended, two of them analysed.
    LiveStatus status = liveStatusCreate(fds[1], 10000);
    liveStatusTick(status, 0, 3, 2, 10000); // the first tick draws at once
    EXPECT_EQ(drain(fds[0]), "\r\033[Kcaptorpipe: 0 records, 2 blocks analysed, 1 waiting, "
                             "0:00:00, 0 records/s");
    liveStatusTick(status, 100, 3, 2, 10100); // too soon
    EXPECT_EQ(drain(fds[0]), "");
    liveStatusTick(status, 500, 3, 2, 12000);
    EXPECT_EQ(drain(fds[0]), "\r\033[Kcaptorpipe: 500 records, 2 blocks analysed, 1 waiting, "
                             "0:00:02, 250 records/s");
    liveStatusClear(status);
    EXPECT_EQ(drain(fds[0]), "\r\033[K");
    liveStatusClear(status); // nothing left to clear
    EXPECT_EQ(drain(fds[0]), "");

    // A message takes the status line's place and keeps a line of its own: clearing the status
    // afterwards must not erase it.
    liveStatusTick(status, 600, 3, 2, 13000);
    drain(fds[0]);
    liveStatusMessage(status, "Erreur");
    EXPECT_EQ(drain(fds[0]), "\r\033[KErreur\n");
    liveStatusClear(status);
    EXPECT_EQ(drain(fds[0]), "");

    ::close(fds[0]);
    ::close(fds[1]);
}

} // namespace

namespace {

// The line at each width: the long form while it fits, then shorter ones, never wider than the
// terminal less a column.
TEST(LiveStatus, FitsTheWidth) {
    struct Case {
        int columns;
        std::uint32_t waiting;
        std::uint64_t bytesRead, inputSize;
        std::string line;
        std::uint64_t unsent = 0;
    };
    const Case cases[] = {
        {0, 0, 0, 0,
         "captorpipe: 100000 records, 200 blocks analysed, 0 waiting, 0:06:40, 250 records/s"},
        {200, 1, 250, 1000,
         "captorpipe: 100000 records, 200 blocks analysed, 1 waiting, 0:06:40, 250 records/s, "
         "25% read, 0:20:00 left"},
        {83, 0, 0, 0,
         "captorpipe: 100000 records, 200 blocks analysed, 0 waiting, 0:06:40, 250 records/s"},
        {82, 0, 0, 0, "0:06:40  100000 rec  200 blk  0 wait  250/s"},
        {43, 0, 0, 0, "0:06:40  100000 rec  200 blk  250/s"},
        {80, 1, 250, 1000, "0:06:40  100000 rec  200 blk  1 wait  250/s  25%  0:20:00 left"},
        {60, 1, 250, 1000, "0:06:40  100000 rec  200 blk  1 wait  250/s  25%"},
        {45, 1, 250, 1000, "0:06:40  100000 rec  200 blk  1 wait  250/s"},
        {40, 1, 250, 1000, "0:06:40  100000 rec  200 blk  250/s"},
        {41, 0, 250, 1000, "0:06:40  100000 rec  200 blk  250/s  25%"},
        {36, 0, 0, 0, "0:06:40  100000 rec  200 blk  250/s"},
        {30, 0, 0, 0, "0:06:40  100000 rec  200 blk"},
        {20, 0, 0, 0, "100000 rec  200 blk"},
        {12, 0, 0, 0, "100000 rec"},
        {8, 0, 0, 0, "100000"},
        {5, 0, 0, 0, "1000"},
        // A file that grew past the size taken at open: no share, no time left.
        {200, 0, 2000, 1000,
         "captorpipe: 100000 records, 200 blocks analysed, 0 waiting, 0:06:40, 250 records/s"},
        {40, 0, 2000, 1000, "0:06:40  100000 rec  200 blk  250/s"},
        // Published messages not sent: said after the rest, and left out after the rate.
        {0, 0, 0, 0,
         "captorpipe: 100000 records, 200 blocks analysed, 0 waiting, 0:06:40, 250 records/s, "
         "12 messages unsent",
         12},
        {200, 1, 250, 1000,
         "captorpipe: 100000 records, 200 blocks analysed, 1 waiting, 0:06:40, 250 records/s, "
         "25% read, 0:20:00 left, 1 message unsent",
         1},
        {80, 0, 0, 0, "0:06:40  100000 rec  200 blk  0 wait  12 unsent  250/s", 12},
        {50, 0, 0, 0, "0:06:40  100000 rec  200 blk  12 unsent  250/s", 12},
        {46, 0, 0, 0, "0:06:40  100000 rec  200 blk  12 unsent", 12},
        {35, 0, 0, 0, "100000 rec  200 blk  12 unsent", 12},
        {30, 0, 0, 0, "100000 rec  200 blk", 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columns);
        const std::string line = liveStatusFitted(100000, 200, c.waiting, 400000, 250.0,
                                                  c.bytesRead, c.inputSize, c.columns, c.unsent);
        EXPECT_EQ(line, c.line);
        if (c.columns > 0) {
            EXPECT_LT(line.size(), static_cast<std::size_t>(c.columns));
        }
    }
}

// A pseudo-terminal of the width given; the status line is drawn on its slave side.
struct Terminal {
    int master = -1, slave = -1;
    explicit Terminal(int columns) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        EXPECT_EQ(::grantpt(master), 0);
        EXPECT_EQ(::unlockpt(master), 0);
        slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(slave, 0);
        resize(columns);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~Terminal() {
        ::close(slave);
        ::close(master);
    }
    void resize(int columns) const {
        winsize size{};
        size.ws_col = static_cast<unsigned short>(columns);
        size.ws_row = 24;
        EXPECT_EQ(::ioctl(master, TIOCSWINSZ, &size), 0);
    }
    std::string shown() const {
        std::string text;
        char buffer[4096];
        for (ssize_t got; (got = ::read(master, buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }
};

TEST(LiveStatus, FollowsAResizeAndErasesTheRowsTheOldLineWrapsTo) {
    const LiveStatusResizeWatch watch;
    ASSERT_TRUE(watch.installed);
    const Terminal terminal(100);
    LiveStatus status = liveStatusCreate(terminal.slave, 0);
    EXPECT_EQ(status.columns, 100);
    liveStatusTick(status, 100000, 201, 200, 400000);
    const std::string wide = terminal.shown();
    EXPECT_EQ(wide, "\r\033[Kcaptorpipe: 100000 records, 200 blocks analysed, 1 waiting, "
                    "0:06:40, 250 records/s")
        << wide;
    // 80 characters at 30 columns take three rows: the two above are erased too.
    terminal.resize(30);
    ::raise(SIGWINCH);
    liveStatusTick(status, 100250, 201, 200, 401000);
    EXPECT_EQ(terminal.shown(), "\r\033[K\033[A\033[K\033[A\033[K0:06:41  100250 rec  200 blk");
    EXPECT_EQ(status.columns, 30);
    // Wider again: nothing above to erase.
    terminal.resize(120);
    ::raise(SIGWINCH);
    liveStatusTick(status, 100500, 201, 200, 402000);
    EXPECT_EQ(terminal.shown().rfind("\r\033[Kcaptorpipe: 100500 records", 0), 0u);
    // A line of exactly three widths of the narrower terminal leaves the cursor at the start of
    // a fourth row: three rows above it are erased.
    terminal.resize(100);
    ::raise(SIGWINCH);
    liveStatusTick(status, 100750, 10002000, 2000, 403000);
    const std::string ninety = terminal.shown();
    ASSERT_EQ(ninety.rfind("\r\033[Kcaptorpipe: ", 0), 0u) << ninety;
    ASSERT_EQ(ninety.size() - std::string("\r\033[K").size(), 90u) << ninety;
    terminal.resize(30);
    ::raise(SIGWINCH);
    liveStatusTick(status, 101000, 10002000, 2000, 404000);
    EXPECT_EQ(terminal.shown().rfind("\r\033[K\033[A\033[K\033[A\033[K\033[A\033[K", 0), 0u);
}

// A narrowing followed by a message or the end of the run, before the next redraw: the old
// line's rows are erased all the same, not left behind above the message.
TEST(LiveStatus, AMessageOrTheEndAfterANarrowingErasesEveryRowOfTheOldLine) {
    const LiveStatusResizeWatch watch;
    ASSERT_TRUE(watch.installed);
    const std::pair<const char*, std::string> cases[] = {{"message", "a message\r\n"}, {"end", ""}};
    for (const auto& [what, after] : cases) {
        SCOPED_TRACE(what);
        const Terminal terminal(100);
        LiveStatus status = liveStatusCreate(terminal.slave, 0);
        liveStatusTick(status, 100000, 201, 200, 400000);
        (void)terminal.shown();
        terminal.resize(30);
        ::raise(SIGWINCH);
        if (after.empty()) {
            liveStatusClear(status);
        } else {
            liveStatusMessage(status, "a message");
        }
        EXPECT_EQ(terminal.shown(), "\r\033[K\033[A\033[K\033[A\033[K" + after);
        EXPECT_EQ(status.columns, 30);
    }
}

TEST(LiveStatus, DumbTerminalGetsNoEscapeSequence) {
    const Terminal terminal(40);
    LiveStatus status = liveStatusCreate(terminal.slave, 0);
    status.dumb = true; // as TERM=dumb makes it
    liveStatusTick(status, 100000, 201, 200, 400000);
    liveStatusTick(status, 100250, 200, 200, 401000); // shorter: spaces cover the rest
    liveStatusMessage(status, "a message");
    liveStatusTick(status, 100500, 200, 200, 402000);
    liveStatusClear(status);
    const std::string shown = terminal.shown();
    EXPECT_EQ(shown.find('\033'), std::string::npos) << shown;
    EXPECT_EQ(shown, "\r0:06:40  100000 rec  200 blk  250/s"
                     "\r0:06:41  100250 rec  200 blk  250/s" // as long: nothing to cover
                     "\r                                   \ra message\r\n"
                     "\r0:06:42  100500 rec  200 blk  250/s"
                     "\r                                   \r");
    // Shorter after longer: padded, and the cursor brought back to the end of the text.
    liveStatusTick(status, 100750, 200, 200, 403000);
    liveStatusTick(status, 100999, 200, 200, 404000);
    liveStatusTick(status, 101000, 200, 200, 405000);
    const std::string padded = terminal.shown();
    EXPECT_EQ(padded.substr(padded.rfind('\r')), "\r0:06:45  101000 rec  200 blk  1/s  \b\b");
}

// A file that grows while it is read is shown with its size at each redraw.
TEST(LiveStatus, FileThatGrowsShowsItsCurrentSize) {
    testUtil::TempDir dir;
    const auto path = dir.path / "growing.bin";
    testUtil::writeFile(path, std::string(1000, 'x'));
    const int file = ::open(path.c_str(), O_RDONLY);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    LiveStatus status = liveStatusCreate(fds[1], 0);
    status.inputSize = 1000;
    status.inputFd = file;
    status.bytesRead = 1000;
    testUtil::writeFile(path, std::string(4000, 'x'));
    liveStatusTick(status, 38, 0, 0, 10000);
    EXPECT_NE(drain(fds[0]).find(", 25% read, 0:00:30 left"), std::string::npos);
    ::close(file);
    ::close(fds[0]);
    ::close(fds[1]);
}

} // namespace

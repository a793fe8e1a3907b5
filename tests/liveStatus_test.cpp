#include "liveStatus.hpp"

#include "testUtil.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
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

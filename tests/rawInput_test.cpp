#include "rawInput.hpp"

#include "fileDescriptor.hpp"
#include "recordFraming.hpp"
#include "recordLayout.hpp"
#include "rowFormat.hpp"
#include "testUtil.hpp"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testUtil::acquireRows;
using testUtil::lines;
using testUtil::record;

// The rows of text without their timestamps.
std::vector<std::string> values(const std::string& text) {
    std::vector<std::string> rows;
    for (const std::string& row : lines(text)) {
        rows.push_back(row.substr(row.find(',')));
    }
    return rows;
}

// Watched as acquisition watches it, with a stop pipe, an input that trickles in gives the rows
// it gives unwatched, blocking or not. Its reads come in batches: after the first, which the
// input's start makes at once, reads that bring bytes lie at least batchWaitMillis apart. That
// is a lower bound of poll's sleep, which no load on the machine can break.
TEST(RawInput, TrickleReadInBatchesGivesTheSameRows) {
    std::string input;
    for (int i = 1; i <= 40; ++i) {
        input += record({i, -i, 3 * i, 4, 5, 6, 7, i * 65536});
    }
    input += "tail";
    const std::string expected = acquireRows(input, 0).text;
    for (const bool nonBlocking : {false, true}) {
        SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
        int fds[2];
        int stop[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_EQ(::pipe(stop), 0);
        if (nonBlocking) {
            ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
        }
        const std::int64_t before = millis();
        std::thread feeder(testUtil::feedPipe, fds[1], input, rawRecordSize, 2000);
        RawInput in = rawInputOpen(fds[0]);
        EXPECT_EQ(in.nonBlocking, nonBlocking);
        in.stopFd = stop[0];
        std::vector<std::int64_t> stamps;
        std::string rows;
        RowFormat format = rowFormatFromSettings();
        const unsigned char* bytes = nullptr;
        std::int64_t stamp = 0;
        for (RawRead r; (r = rawInputNext(in, bytes, stamp)) != RawRead::end;) {
            ASSERT_EQ(r, RawRead::record);
            char row[maxRowSize];
            rows.append(row, formatRow(format, row, stamp, bytes));
            if (stamps.empty() || stamps.back() != stamp) {
                stamps.push_back(stamp);
            }
        }
        feeder.join();
        EXPECT_FALSE(in.stopped);
        EXPECT_EQ(in.error, 0);
        EXPECT_EQ(values(rows), values(expected));
        ASSERT_FALSE(stamps.empty());
        EXPECT_GE(stamps.front(), before);
        EXPECT_LE(stamps.back(), millis());
        for (std::size_t i = 2; i < stamps.size(); ++i) {
            EXPECT_GE(stamps[i] - stamps[i - 1], batchWaitMillis) << i;
        }
        EXPECT_LE(in.reads, 1 + (stamps.back() - stamps.front()) / batchWaitMillis + 1);
        for (int fd : {fds[0], stop[0], stop[1]}) {
            ::close(fd);
        }
    }
}

// A stop ends a batch wait that bytes already wait behind, and a read cut short by it drops the
// part of a record it holds.
TEST(RawInput, StopEndsTheBatchWait) {
    const std::string rec = record({1, 2, 3, 4, 5, 6, 7, 0});
    int fds[2];
    int stop[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::pipe(stop), 0);
    RawInput in = rawInputOpen(fds[0]);
    in.stopFd = stop[0];
    ASSERT_EQ(::write(fds[1], rec.data(), rec.size()), static_cast<ssize_t>(rec.size()));
    const unsigned char* bytes = nullptr;
    std::int64_t stamp = 0;
    ASSERT_EQ(rawInputNext(in, bytes, stamp), RawRead::record); // the start is read at once
    EXPECT_FALSE(in.flooding);
    ASSERT_EQ(::write(fds[1], rec.data(), 13), 13);
    ASSERT_EQ(::write(stop[1], "", 1), 1);
    EXPECT_EQ(rawInputNext(in, bytes, stamp), RawRead::end);
    EXPECT_TRUE(in.stopped);
    EXPECT_EQ(in.records, 1u);
    for (int fd : {fds[0], fds[1], stop[0], stop[1]}) {
        ::close(fd);
    }
}

TEST(RawInput, TimestampIsTakenWhenTheRecordCompletes) {
    // Half a record, a pause, then the rest: the row's time is after the pause.
    const std::string rec = record({1, 2, 3, 4, 5, 6, 7, 0});
    testUtil::TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread feeder([&] {
        const auto half = static_cast<ssize_t>(rawRecordSize / 2);
        const auto rest = static_cast<ssize_t>(rawRecordSize) - half;
        ASSERT_EQ(::write(fds[1], rec.data(), static_cast<std::size_t>(half)), half);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(::write(fds[1], rec.data() + half, static_cast<std::size_t>(rest)), rest);
        ::close(fds[1]);
    });
    const std::int64_t start = millis();
    RawInput in = rawInputOpen(fds[0]);
    const unsigned char* got = nullptr;
    std::int64_t stamp = 0;
    EXPECT_EQ(rawInputNext(in, got, stamp), RawRead::record);
    EXPECT_GE(stamp - start, 150);
    EXPECT_EQ(rawInputNext(in, got, stamp), RawRead::end);
    feeder.join();
    ::close(fds[0]);
}

// One read takes all that has come, even with the buffer used up to its end: the last record of a
// read is then the latest to come, which the recording's clock relies on.
TEST(RawInput, AReadTakesAllThatCameWhereverTheBufferIs) {
    const std::string rec = record({1, 2, 3, 4, 5, 6, 7, 0});
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    FileDescriptor readEnd(fds[0]);
    FileDescriptor writeEnd(fds[1]);
    RawInput in = rawInputOpen(fds[0]);
    const unsigned char* got = nullptr;
    std::int64_t stamp = 0;
    // A record at a time, a buffer's worth but one: read one after the other into the buffer,
    // they would leave less than two records' room at its end.
    const std::size_t before = in.buffer.size() / rawRecordSize - 1;
    for (std::size_t i = 0; i < before; ++i) {
        ASSERT_TRUE(writeAll(fds[1], rec));
        ASSERT_EQ(rawInputNext(in, got, stamp), RawRead::record);
    }
    const std::uint64_t reads = in.reads;
    ASSERT_TRUE(writeAll(fds[1], rec + rec + rec + rec));
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(rawInputNext(in, got, stamp), RawRead::record);
    }
    EXPECT_EQ(in.reads, reads + 1);
}

} // namespace

#include "simulateFlux.hpp"

#include "settings.hpp"
#include "testUtil.hpp"

#include <charconv>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using testUtil::lines;
using testUtil::record;
using testUtil::split;

std::string bytesOf(std::initializer_list<int> values) {
    std::string bytes;
    for (int v : values) {
        bytes.push_back(static_cast<char>(v));
    }
    return bytes;
}

// The rows of text without their timestamps.
std::vector<std::string> values(const std::string& text) {
    std::vector<std::string> rows;
    for (const std::string& row : lines(text)) {
        rows.push_back(row.substr(row.find(',')));
    }
    return rows;
}

// The captor fields of a row for these 26 bytes, each after its comma.
std::string decodedFields(const std::string& bytes) {
    std::string fields;
    for (int captor = 1; captor <= 8; ++captor) {
        fields += ',';
        fields += std::to_string(
            decodeCaptor(reinterpret_cast<const unsigned char*>(bytes.data()), captor));
    }
    return fields;
}

TEST(SimulateFlux, DecodesBigEndianTwosComplementSamples) {
    struct Case {
        int b1, b2, b3;
        std::int32_t value;
    };
    const Case cases[] = {
        {0x12, 0x34, 0x56, 1193046}, {0x00, 0x00, 0x01, 1},        {0x00, 0x00, 0x80, 128},
        {0x00, 0x80, 0x00, 32768},   {0x80, 0x00, 0x00, -8388608}, {0x7F, 0xFF, 0xFF, 8388607},
        {0xFF, 0xFF, 0xFF, -1},      {0x80, 0x80, 0x80, -8355712},
    };
    for (const Case& c : cases) {
        for (int captor = 1; captor <= 7; ++captor) {
            unsigned char rec[rawRecordSize] = {};
            rec[3 * captor + 1] = static_cast<unsigned char>(c.b1);
            rec[3 * captor + 2] = static_cast<unsigned char>(c.b2);
            rec[3 * captor + 3] = static_cast<unsigned char>(c.b3);
            EXPECT_EQ(decodeCaptor(rec, captor), c.value) << "captor " << captor;
            unsigned char back[rawRecordSize] = {};
            encodeCaptor(back, captor, c.value);
            EXPECT_EQ(decodeCaptor(back, captor), c.value);
        }
    }
}

TEST(SimulateFlux, CaptorEightIsItsHighByteTimes65536) {
    const std::pair<int, std::int32_t> cases[] = {
        {0x00, 0}, {0x01, 65536}, {0x7F, 127 * 65536}, {0x80, -8388608}, {0xFF, -65536}};
    for (auto [byte, value] : cases) {
        unsigned char rec[rawRecordSize] = {};
        std::fill(rec, rec + rawRecordSize, 0xFF);
        rec[25] = static_cast<unsigned char>(byte);
        EXPECT_EQ(decodeCaptor(rec, 8), value);
        unsigned char back[rawRecordSize] = {};
        encodeCaptor(back, 8, value);
        EXPECT_EQ(back[25], byte);
    }
}

TEST(SimulateFlux, NamesAndSmallHelpers) {
    const std::pair<int, const char*> numbers[] = {
        {1, "1"}, {9, "9"}, {10, "10"}, {12, "12"}, {100, "100"}, {2147483647, "2147483647"}};
    for (auto [n, text] : numbers) {
        EXPECT_EQ(convertIntegerToChar(n), text);
    }
    {
        testUtil::ScopedGlobal file(cptFile);
        cptFile = 12;
        EXPECT_EQ(createNewRawDataFileName(), "../RawDataFiles/RawData12.csv");
    }

    const int all[] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(intInArray(5, all, 8), 0);
    EXPECT_EQ(intInArray(9, all, 8), -1);
    EXPECT_EQ(intInArray(1, all, 0), -1);
    const int negatives[] = {-3, -1};
    EXPECT_EQ(maxInArray(negatives, 2), 0);
    EXPECT_EQ(maxInArray(all, 8), 8);
    EXPECT_EQ(maxInArray(all, 0), 0);

    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    EXPECT_NEAR(static_cast<double>(millis()), static_cast<double>(now), 1000.0);
}

// The row of every 24-bit captor value near a change of digit count, and of a stretch of small
// ones, is what to_chars writes; so is the timestamp, of either sign.
TEST(SimulateFlux, RowsAreWrittenAsToCharsWritesThem) {
    std::vector<std::int32_t> values;
    for (std::int32_t power = 1; power <= 10000000; power *= 10) {
        for (std::int32_t near : {power - 1, power, power + 1}) {
            values.push_back(near);
            values.push_back(-near);
        }
    }
    for (std::int32_t v = -70000; v <= 70000; v += 7) {
        values.push_back(v);
    }
    values.insert(values.end(), {0, 8388607, -8388608, 8388606, -8388607});
    const std::int64_t stamps[] = {1766412000123, -1, 0, 7, -2147483648LL, INT64_MIN, INT64_MAX};
    RowFormat format = rowFormatFromSettings();
    auto number = [](std::int64_t n) {
        char text[maxNumberText];
        return std::string(text, std::to_chars(text, text + sizeof text, n).ptr);
    };
    std::size_t stampAt = 0;
    for (std::size_t i = 0; i < values.size(); i += 7) {
        std::int32_t row[8] = {};
        for (int captor = 1; captor <= 7; ++captor) {
            row[captor - 1] = values[(i + static_cast<std::size_t>(captor) - 1) % values.size()];
        }
        row[7] = (values[i] % 128) * 65536; // captor 8: its high byte only
        unsigned char bytes[rawRecordSize + 2] = {};
        for (int captor = 1; captor <= 8; ++captor) {
            encodeCaptor(bytes, captor, row[captor - 1]);
        }
        const std::int64_t stamp = stamps[stampAt++ % std::size(stamps)];
        std::string expected = number(stamp);
        for (int captor = 1; captor <= 8; ++captor) {
            expected += ',' + number(decodeCaptor(bytes, captor));
        }
        expected += '\n';
        char out[maxRowSize];
        const char* end = formatRow(format, out, stamp, bytes);
        ASSERT_EQ(std::string(static_cast<const char*>(out), end), expected) << "row " << i;
    }
}

// Feeds input through a pipe in pieces, runs the acquisition's row writer until the input ends,
// and answers the rows it wrote.
struct Acquired {
    std::string text;
    int rows = 0;
    std::int64_t before = 0;
    std::int64_t after = 0;
};

Acquired acquire(const std::string& input, std::size_t piece, int pauseMicros = 0) {
    testUtil::TempDir dir;
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    Acquired result;
    result.before = millis();
    std::thread feeder(testUtil::feedPipe, fds[1], input, piece, pauseMicros);
    RawInput in = rawInputOpen(fds[0]);
    RawDataFile file;
    EXPECT_TRUE(rawDataFileOpen(file, (dir.path / "rows.csv").string()));
    cptData = 0;
    while (writeOneRawData(in, file)) {
    }
    feeder.join();
    ::close(fds[0]);
    EXPECT_TRUE(rawDataFileClose(file));
    result.after = millis();
    result.rows = cptData;
    cptData = 0;
    result.text = testUtil::readFile(dir.path / "rows.csv");
    return result;
}

TEST(SimulateFlux, WritesOneRowPerRecord) {
    std::string input = bytesOf({0, 0, 0, 0, 0x12, 0x34, 0x56, 0x00, 0x00, 0x01, 0x00, 0x00, 0x80});
    input.resize(rawRecordSize, '\0');
    input[25] = static_cast<char>(0xFE);
    input += record({-1, 8388607, -8388608, 0, 5, -5, 1000, 3 * 65536});

    Acquired got = acquire(input, 0);
    EXPECT_EQ(got.rows, 2);
    auto rows = lines(got.text);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(got.text.back(), '\n');
    auto fields = split(rows[0], ',');
    ASSERT_EQ(fields.size(), 9u);
    std::int64_t stamp = std::stoll(fields[0]);
    EXPECT_GE(stamp, got.before); // the full millisecond count, not its low 32 bits
    EXPECT_LE(stamp, got.after);
    EXPECT_EQ(rows[0].substr(fields[0].size()), ",1193046,1,128,0,0,0,0,-131072");
    EXPECT_EQ(rows[1].substr(rows[1].find(',')), ",-1,8388607,-8388608,0,5,-5,1000,196608");
}

TEST(SimulateFlux, RecordsSplitIntoAnyPiecesGiveTheSameRows) {
    std::string input;
    for (int i = 1; i <= 40; ++i) {
        input += record({i, -i, i * 1000, 0x80 * i, -0x8000, 7, 8388607 - i, (i % 100) * 65536});
    }
    input += "tail"; // a final fragment shorter than a record is dropped
    const std::string expected = acquire(input, 0).text;
    ASSERT_EQ(lines(expected).size(), 40u);
    auto captors = [](const std::string& text) {
        std::vector<std::string> values;
        for (const std::string& row : lines(text)) {
            values.push_back(row.substr(row.find(',')));
        }
        return values;
    };
    for (std::size_t piece : {1u, 7u, 25u, 27u, 100u}) {
        SCOPED_TRACE(piece);
        Acquired got = acquire(input, piece, 50);
        EXPECT_EQ(got.rows, 40);
        EXPECT_EQ(captors(got.text), captors(expected));
    }
}

TEST(SimulateFlux, SyncMarkers) {
    const std::string marker(syncMarker);
    const std::string rec = record({1, 2, 3, 4, 5, 6, 7, 65536});
    const std::string decoded = ",1,2,3,4,5,6,7,65536";
    struct Case {
        const char* name;
        std::string input;
        int rows;
        std::vector<std::string> captors; // each row from its first comma on
        bool message;
    };
    const std::string second = record({9, 9, 9, 9, 9, 9, 9, 0});
    const std::vector<Case> cases = {
        {"marker then a record", marker + rec, 1, {decoded}, false},
        {"marker between records", rec + marker + rec + rec, 3, {decoded, decoded, decoded}, false},
        {"marker then 8 bytes", marker + rec.substr(0, 8), 0, {","}, true},
        {"marker then 25 bytes", marker + rec.substr(0, 25), 0, {","}, true},
        {"marker then 7 bytes", marker + rec.substr(0, 7), 0, {}, false},
        {"marker off a record boundary",
         rec.substr(0, 5) + marker + rec.substr(0, 3),
         1,
         {"*"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testUtil::StderrCapture capture;
        Acquired got = acquire(c.input, 3);
        std::string err = capture.release();
        EXPECT_EQ(got.rows, c.rows);
        EXPECT_EQ(err, c.message ? std::string(syncReadError) : std::string());
        auto rows = lines(got.text);
        ASSERT_EQ(rows.size(), c.captors.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (c.captors[i] != "*") {
                EXPECT_EQ(rows[i].substr(rows[i].find(',')), c.captors[i]);
            }
        }
        if (c.message) {
            EXPECT_NE(got.text.back(), '\n'); // the cut row has no line end
        }
    }

    // Two markers in a row: only the first is skipped, and the second one with 8 bytes of the
    // next record makes a row of its own.
    Acquired got = acquire(marker + marker + rec + second, 5);
    auto rows = lines(got.text);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].substr(rows[0].find(',')), decodedFields(marker + rec.substr(0, 8)));
    // The next read starts 8 bytes into the record: the record's rest and 8 bytes of the next.
    EXPECT_EQ(rows[1].substr(rows[1].find(',')),
              decodedFields(rec.substr(8) + second.substr(0, 8)));
}

TEST(SimulateFlux, SelectionWritesChosenCaptorsInCaptorOrder) {
    Acquired got;
    {
        testUtil::ScopedGlobal selection(selectionCaptors);
        testUtil::ScopedGlobal size(sizeSelectionArray);
        selectionCaptors[0] = 5;
        selectionCaptors[1] = 2;
        sizeSelectionArray = 2;
        got = acquire(record({1, 2, 3, 4, 5, 6, 7, 8 * 65536}), 0);
    }
    auto rows = lines(got.text);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].substr(rows[0].find(',')), ",2,5");
}

// Watched as acquisition watches it, with a stop pipe, an input that trickles in gives the rows
// it gives unwatched, blocking or not. Its reads come in batches: after the first, which the
// input's start makes at once, reads that bring bytes lie at least batchWaitMillis apart. That
// is a lower bound of poll's sleep, which no load on the machine can break.
TEST(SimulateFlux, TrickleReadInBatchesGivesTheSameRows) {
    std::string input;
    for (int i = 1; i <= 40; ++i) {
        input += record({i, -i, 3 * i, 4, 5, 6, 7, i * 65536});
    }
    input += "tail";
    const std::string expected = acquire(input, 0).text;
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
TEST(SimulateFlux, StopEndsTheBatchWait) {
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

TEST(SimulateFlux, TimestampIsTakenWhenTheRecordCompletes) {
    // Half a record, a pause, then the rest: the row's time is after the pause.
    const std::string rec = record({1, 2, 3, 4, 5, 6, 7, 0});
    testUtil::TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread feeder([&] {
        ASSERT_EQ(::write(fds[1], rec.data(), 13), 13);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(::write(fds[1], rec.data() + 13, 13), 13);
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

} // namespace

namespace {

struct Stepped {
    std::vector<std::string> records;
    std::uint64_t outOfStepRecord = 0;
    std::uint64_t dropped = 0;
    bool aligned = false;
};

// Reads input through the record reader, at most readLimit bytes a read.
Stepped readStepped(const std::string& input, std::size_t readLimit, bool resync) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    RawInput in = rawInputOpen(fds[0]);
    in.readLimit = readLimit;
    in.resync = resync;
    Stepped got;
    const unsigned char* bytes = nullptr;
    std::int64_t stamp = 0;
    for (RawRead r; (r = rawInputNext(in, bytes, stamp)) != RawRead::end;) {
        if (r == RawRead::record) {
            got.records.emplace_back(reinterpret_cast<const char*>(bytes), rawRecordSize);
        }
    }
    ::close(fds[0]);
    got.outOfStepRecord = in.outOfStepRecord;
    got.dropped = in.dropped;
    got.aligned = in.aligned;
    return got;
}

TEST(SimulateFlux, MarkersOutOfStepInAnyPieces) {
    const std::string marker(syncMarker);
    std::vector<std::string> r;
    for (int i = 0; i < 6; ++i) {
        // Number signs at offsets 17 and 25 too, where the search for a marker looks first.
        std::string bytes = record({i, '#' << 16 | '#' << 8 | '#', 2, 3, 4, -i, 7, '#' << 16});
        r.push_back(bytes);
    }
    struct Case {
        const char* name;
        std::string input;
        std::uint64_t outOfStepRecord;
        std::vector<std::string> resynced;
        std::uint64_t dropped;
    };
    const Case cases[] = {
        {"in step", marker + r[0] + r[1] + marker + r[2], 0, {r[0], r[1], r[2]}, 0},
        {"inside a record", marker + r[0] + r[1].substr(0, 9) + marker + r[2], 2, {r[0], r[2]}, 9},
        {"straddling, 1 sign before",
         marker + r[0] + r[1].substr(0, 25) + marker + r[2] + r[3],
         2,
         {r[0], r[2], r[3]},
         25},
        {"straddling, 16 signs before",
         marker + r[0] + r[1].substr(0, 10) + marker + r[2] + r[3],
         2,
         {r[0], r[2], r[3]},
         10},
        {"junk first", "xyz" + marker + r[0] + r[1], 1, {r[0], r[1]}, 3},
        {"signs ending one record and starting the next, one short of a marker",
         marker + std::string(16, 'x') + std::string(10, '#') + "#####\n" + r[5].substr(0, 20) +
             r[1],
         0,
         {std::string(16, 'x') + std::string(10, '#'), "#####\n" + r[5].substr(0, 20), r[1]},
         0},
        {"straddling into a final fragment",
         marker + r[0] + r[1].substr(0, 20) + marker,
         2,
         {r[0]},
         20},
        {"16 signs and a line feed are no marker",
         marker + r[0] + "x" + std::string(16, '#') + "\n" + r[5].substr(0, 8) + r[1],
         0,
         {r[0], "x" + std::string(16, '#') + "\n" + r[5].substr(0, 8), r[1]},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t piece : {1u, 3u, 16u, 17u, 18u, 25u, 26u, 27u, 43u, 47u, 4096u}) {
            SCOPED_TRACE(piece);
            const Stepped plain = readStepped(c.input, piece, false);
            EXPECT_EQ(plain.outOfStepRecord, c.outOfStepRecord);
            const Stepped resynced = readStepped(c.input, piece, true);
            EXPECT_EQ(resynced.records, c.resynced);
            EXPECT_EQ(resynced.dropped, c.dropped);
            EXPECT_TRUE(resynced.aligned);
        }
    }
    // No marker at all: everything is dropped.
    const Stepped none = readStepped(r[0] + r[1], 5, true);
    EXPECT_TRUE(none.records.empty());
    EXPECT_FALSE(none.aligned);
    EXPECT_EQ(none.dropped, 2 * rawRecordSize);
}

} // namespace

#include "simulateFlux.hpp"

#include "handoff.hpp"
#include "pipeline.hpp"
#include "queue.hpp"
#include "recordFraming.hpp"
#include "settings.hpp"
#include "testUtil.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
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
    for (int captor = 1; captor <= captorCount; ++captor) {
        fields += ',';
        fields += std::to_string(
            decodeCaptor(reinterpret_cast<const unsigned char*>(bytes.data()), captor));
    }
    return fields;
}

TEST(SimulateFlux, NamesAndSmallHelpers) {
    const std::pair<int, const char*> numbers[] = {{0, "0"},
                                                   {1, "1"},
                                                   {9, "9"},
                                                   {10, "10"},
                                                   {12, "12"},
                                                   {100, "100"},
                                                   {2147483647, "2147483647"}};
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

} // namespace

namespace {

struct Stepped {
    std::vector<std::string> records;
    std::uint64_t outOfStepRecord = 0;
    std::uint64_t dropped = 0;
    bool aligned = false;
};

// The read end of a pipe that holds input and has no writer left: a reader gets input, then
// the end.
int endedPipe(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    return fds[0];
}

// Reads input through the record reader, at most readLimit bytes a read.
Stepped readStepped(const std::string& input, std::size_t readLimit, bool resync) {
    const int fd = endedPipe(input);
    RawInput in = rawInputOpen(fd);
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
    ::close(fd);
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
        // The final fragment is dropped bytes too, but for a whole marker it starts with.
        {"a final fragment", marker + r[0] + r[1].substr(0, 4), 0, {r[0]}, 4},
        {"a marker and a final fragment", marker + r[0] + marker + "abc", 0, {r[0]}, 3},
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

// The rows, counts and calls of writing input, read at most readLimit bytes at a time, with
// writeOneRawData (room 0) or with writeRawData in blocks of room rows.
struct Written {
    std::string text;
    int rows = 0;
    int calls = 0;
    std::uint64_t records = 0;
    std::uint64_t outOfStepRecord = 0;
    std::uint64_t dropped = 0;
};

Written written(const std::string& input, std::size_t readLimit, int room) {
    const int fd = endedPipe(input);
    RawInput in = rawInputOpen(fd);
    in.readLimit = readLimit;
    RawDataFile file;
    file.format = rowFormatFromSettings();
    testUtil::ScopedGlobal rows(cptData);
    cptData = 0;
    Written got;
    for (;;) {
        ++got.calls;
        if (!(room == 0 ? writeOneRawData(in, file)
                        : writeRawData(in, file, room - cptData % room))) {
            break;
        }
    }
    ::close(fd);
    // Timestamps are the only numbers of twelve digits or more: each becomes "T".
    for (std::size_t i = 0; i < file.used;) {
        std::size_t j = i;
        while (j < file.used && file.rows[j] >= '0' && file.rows[j] <= '9') {
            ++j;
        }
        if (j - i >= 12) {
            got.text += 'T';
        } else {
            got.text.append(file.rows.data() + i, file.rows.data() + std::max(j, i + 1));
        }
        i = std::max(j, i + 1);
    }
    got.rows = cptData;
    got.records = in.records;
    got.outOfStepRecord = in.outOfStepRecord;
    got.dropped = in.dropped;
    return got;
}

// Writing the records a read brought in one run leaves the rows and counts that writing them one
// at a time does: markers in step or not, a cut record, in any pieces, whatever room a block has.
TEST(SimulateFlux, ARunOfRecordsIsWrittenAsOneAtATime) {
    const std::string marker(syncMarker);
    std::string plain;
    for (int i = 1; i <= 40; ++i) {
        plain += record({i, -i, i * 1000, 0x80 * i, -0x8000, 7, 8388607 - i, (i % 100) * 65536});
    }
    // Number signs where the search for a marker inside a record looks first.
    std::vector<std::string> r;
    for (int i = 0; i < 4; ++i) {
        r.push_back(record({i, '#' << 16 | '#' << 8 | '#', 2, 3, 4, -i, 7, '#' << 16}));
    }
    const std::pair<const char*, std::string> inputs[] = {
        {"plain records and a fragment", plain + "tail"},
        {"markers in step", plain.substr(0, 260) + marker + r[0] + r[1] + marker + plain},
        {"a marker inside a record", plain + r[1].substr(0, 9) + marker + r[2] + plain},
        {"a marker straddling two records", r[0] + r[1].substr(0, 25) + marker + r[2] + plain},
        {"a marker into a final fragment", plain + r[1].substr(0, 20) + marker},
        {"a record cut by the end", plain + marker + r[3].substr(0, 8)},
    };
    testUtil::StderrCapture capture; // the cut record's message
    for (const auto& [name, input] : inputs) {
        SCOPED_TRACE(name);
        for (std::size_t piece : {1u, 26u, 27u, 100u, 4096u}) {
            SCOPED_TRACE(piece);
            const Written one = written(input, piece, 0);
            ASSERT_GT(one.rows, 0);
            for (int room : {1, 3, 500}) {
                SCOPED_TRACE(room);
                const Written run = written(input, piece, room);
                EXPECT_EQ(run.text, one.text);
                EXPECT_EQ(run.rows, one.rows);
                EXPECT_EQ(run.records, one.records);
                EXPECT_EQ(run.outOfStepRecord, one.outOfStepRecord);
                EXPECT_EQ(run.dropped, one.dropped);
                if (room == 500 && piece == 4096) {
                    EXPECT_LT(run.calls, one.calls / 4); // runs, not a record a call
                }
            }
        }
    }
}

namespace fs = std::filesystem;

// nobody's uid and gid on these systems; only root can give a file to them.
constexpr uid_t otherUid = 65534;
constexpr gid_t otherGid = 65534;

TEST(RawDataFileOpen, ReplacesTheUsersOwnFileAndLeavesAnythingElse) {
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<void(const fs::path& name, const fs::path& outside)> make;
        bool opened;
        std::string reason;
        bool othersFile;
    };
    const Case cases[] = {
        {"none there", false, [](const fs::path&, const fs::path&) {}, true, "", false},
        {"an earlier file of the user's, hard-linked elsewhere", false,
         [](const fs::path& name, const fs::path& outside) { fs::create_hard_link(outside, name); },
         true, "", false},
        {"a FIFO", false,
         [](const fs::path& name, const fs::path&) { ASSERT_EQ(::mkfifo(name.c_str(), 0666), 0); },
         false, "not a regular file", false},
        {"a link to a file", false,
         [](const fs::path& name, const fs::path& outside) { fs::create_symlink(outside, name); },
         false, "a symbolic link", false},
        {"a link to nothing", false,
         [](const fs::path& name, const fs::path& outside) {
             fs::create_symlink(outside.string() + ".missing", name);
         },
         false, "a symbolic link", false},
        {"another user's file", true,
         [](const fs::path& name, const fs::path&) {
             testUtil::writeFile(name, "theirs\n");
             ASSERT_EQ(::chown(name.c_str(), otherUid, otherGid), 0);
         },
         false, "owned by another user (uid 65534)", true},
        {"another user's FIFO", true,
         [](const fs::path& name, const fs::path&) {
             ASSERT_EQ(::mkfifo(name.c_str(), 0666), 0);
             ASSERT_EQ(::chown(name.c_str(), otherUid, otherGid), 0);
         },
         false, "owned by another user (uid 65534)", true},
    };
    const mode_t previousMask = ::umask(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) {
            continue;
        }
        testUtil::TempDir dir;
        const fs::path name = dir.path / "RawData1.csv";
        const fs::path outside = dir.path / "precious.txt";
        testUtil::writeFile(outside, "keep me\n");
        c.make(name, outside);
        struct stat before {};
        const bool existed = ::lstat(name.c_str(), &before) == 0;
        const std::string contentBefore =
            existed && S_ISREG(before.st_mode) ? testUtil::readFile(name) : "";
        RawDataFile file;
        std::string reason;
        errno = 0;
        const bool opened = rawDataFileOpen(file, name.string(), &reason);
        EXPECT_EQ(opened, c.opened);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(file.othersFile, c.othersFile);
        EXPECT_EQ(testUtil::readFile(outside), "keep me\n"); // never through another name
        struct stat after {};
        ASSERT_EQ(::lstat(name.c_str(), &after), 0);
        if (c.opened) {
            EXPECT_GE(file.descriptor.fd, 0);
            EXPECT_TRUE(S_ISREG(after.st_mode));
            EXPECT_EQ(after.st_size, 0);
            EXPECT_NE(after.st_ino, before.st_ino);  // a new file, not the old one truncated
            EXPECT_EQ(after.st_mode & 07777, 0644u); // the owner's alone to write, umask 0
            file.used = 0;
            EXPECT_TRUE(rawDataFileClose(file));
        } else {
            EXPECT_EQ(errno, EEXIST);
            EXPECT_EQ(file.descriptor.fd, -1);
            // Left exactly as it was.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
            if (S_ISREG(after.st_mode)) {
                EXPECT_EQ(testUtil::readFile(name), contentBefore);
            }
        }
    }
    ::umask(previousMask);
    // Without a place for the reason, errno alone says it.
    testUtil::TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path / "RawData1.csv").c_str(), 0666), 0);
    RawDataFile file;
    EXPECT_FALSE(rawDataFileOpen(file, (dir.path / "RawData1.csv").string()));
    EXPECT_EQ(errno, EEXIST);
}

TEST(SimulateFlux, AnotherUsersFilePassesTheBlockToTheNextNumber) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to give a file to another user";
    }
    testUtil::Layout layout;
    testUtil::ScopedChdir cd(layout.work);
    for (const char* planted : {"RawData1.csv", "RawData3.csv"}) {
        testUtil::writeFile(layout.raw / planted, "theirs\n");
        ASSERT_EQ(::chown((layout.raw / planted).c_str(), otherUid, otherGid), 0);
    }
    pipelineInit();
    std::string input;
    for (int i = 0; i < 1600; ++i) {
        input += record({i, 0, 0, 0, 0, 0, 0, 0});
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread feeder(testUtil::feedPipe, fds[1], input, 4096, 0);
    testUtil::StderrCapture err;
    AcqTotals totals;
    AcqInput source;
    source.fd = fds[0];
    const AcqStatus status = acquire(source, -1, nullptr, &totals);
    const std::string said = err.release();
    feeder.join();
    ::close(fds[0]);
    EXPECT_EQ(status, AcqStatus::end);
    const std::string folder = "../RawDataFiles/";
    const std::string prefix = "captorpipe: " + folder;
    const std::string reason =
        ": owned by another user (uid 65534); left alone, the block goes to the next number\n";
    EXPECT_EQ(said, prefix + "RawData1.csv" + reason + prefix + "RawData3.csv" + reason);
    // The queue carries the numbers the blocks were written under.
    std::vector<std::string> queued;
    for (const QueueElement* e = queueGetNextE(firstRawDataQueue); e != nullptr;
         e = queueGetNextE(e)) {
        queued.push_back(queueGetTabChar(e));
    }
    EXPECT_EQ(queued, (std::vector<std::string>{folder + "RawData2.csv", folder + "RawData4.csv",
                                                folder + "RawData5.csv"}));
    EXPECT_EQ(totals.lastFile, "../RawDataFiles/RawData6.csv");
    EXPECT_EQ(totals.rowsLeft, 100);
    EXPECT_EQ(lines(testUtil::readFile(layout.raw / "RawData4.csv")).size(), 500u);
    for (const char* planted : {"RawData1.csv", "RawData3.csv"}) {
        EXPECT_EQ(testUtil::readFile(layout.raw / planted), "theirs\n");
    }
    handoffFreeQueue();
}

} // namespace

#include "acquisition.hpp"

#include "handoff.hpp"
#include "pipeline.hpp"
#include "queue.hpp"
#include "rawDataFile.hpp"
#include "rawInput.hpp"
#include "recordLayout.hpp"
#include "settings.hpp"
#include "testUtil.hpp"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testUtil::Acquired;
using testUtil::acquireRows;
using testUtil::endedPipe;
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

TEST(Acquisition, WritesOneRowPerRecord) {
    std::string input = bytesOf({0, 0, 0, 0, 0x12, 0x34, 0x56, 0x00, 0x00, 0x01, 0x00, 0x00, 0x80});
    input.resize(rawRecordSize, '\0');
    input[25] = static_cast<char>(0xFE);
    input += record({-1, 8388607, -8388608, 0, 5, -5, 1000, 3 * 65536});

    Acquired got = acquireRows(input, 0);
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

TEST(Acquisition, RecordsSplitIntoAnyPiecesGiveTheSameRows) {
    std::string input;
    for (int i = 1; i <= 40; ++i) {
        input += record({i, -i, i * 1000, 0x80 * i, -0x8000, 7, 8388607 - i, (i % 100) * 65536});
    }
    input += "tail"; // a final fragment shorter than a record is dropped
    const std::string expected = acquireRows(input, 0).text;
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
        Acquired got = acquireRows(input, piece, 50);
        EXPECT_EQ(got.rows, 40);
        EXPECT_EQ(captors(got.text), captors(expected));
    }
}

TEST(Acquisition, SyncMarkers) {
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
        Acquired got = acquireRows(c.input, 3);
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
    Acquired got = acquireRows(marker + marker + rec + second, 5);
    auto rows = lines(got.text);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].substr(rows[0].find(',')), decodedFields(marker + rec.substr(0, 8)));
    // The next read starts 8 bytes into the record: the record's rest and 8 bytes of the next.
    EXPECT_EQ(rows[1].substr(rows[1].find(',')),
              decodedFields(rec.substr(8) + second.substr(0, 8)));
}

TEST(Acquisition, SelectionWritesChosenCaptorsInCaptorOrder) {
    Acquired got;
    {
        testUtil::ScopedGlobal selection(selectionCaptors);
        testUtil::ScopedGlobal size(sizeSelectionArray);
        selectionCaptors[0] = 5;
        selectionCaptors[1] = 2;
        sizeSelectionArray = 2;
        got = acquireRows(record({1, 2, 3, 4, 5, 6, 7, 8 * 65536}), 0);
    }
    auto rows = lines(got.text);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].substr(rows[0].find(',')), ",2,5");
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
TEST(Acquisition, ARunOfRecordsIsWrittenAsOneAtATime) {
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

// nobody's uid and gid on these systems; only root can give a file to them.
constexpr uid_t otherUid = 65534;
constexpr gid_t otherGid = 65534;

TEST(Acquisition, AnotherUsersFilePassesTheBlockToTheNextNumber) {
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

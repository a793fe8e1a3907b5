/*
 * Feeds marker-laced byte streams through the record reader and checks which records come out, how
 * many bytes are dropped and where the first loss of step is reported. A helper puts a whole input
 * into an ended pipe, drains it with a given read size and resync setting, and gathers the
 * reader's counters once the end is reached. A table of inputs is then run at many read sizes, so
 * that no result may depend on where a read happens to cut a marker or a record.
 */
#include "recordFraming.hpp"

#include "rawInput.hpp"
#include "recordLayout.hpp"
#include "testUtil.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using testUtil::endedPipe;
using testUtil::record;

struct Stepped {
    std::vector<std::string> records;
    // Counted from 1, so that 0 can mean the stream stayed in step.
    std::uint64_t outOfStepRecord = 0;
    std::uint64_t dropped = 0;
    bool aligned = false;
};

// Reads input through the record reader, at most readLimit bytes a read.
Stepped readStepped(const std::string& input, std::size_t readLimit, bool resync) {
    const int fd = endedPipe(input);
    RawInput in = rawInputOpen(fd);
    // Both settings must be in place before the first rawInputNext, which already reads and frames
    // by them.
    in.readLimit = readLimit;
    in.resync = resync;
    Stepped got;
    const unsigned char* bytes = nullptr;
    std::int64_t stamp = 0;
    // A result that is neither a record nor the end is passed over, and reading goes on behind it.
    for (RawRead r; (r = rawInputNext(in, bytes, stamp)) != RawRead::end;) {
        if (r == RawRead::record) {
            got.records.emplace_back(reinterpret_cast<const char*>(bytes), rawRecordSize);
        }
    }
    ::close(fd);
    // Taken only after the end, because a final fragment adds to dropped too.
    got.outOfStepRecord = in.outOfStepRecord;
    got.dropped = in.dropped;
    got.aligned = in.aligned;
    return got;
}

TEST(RecordFraming, MarkersOutOfStepInAnyPieces) {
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
        // Marker bytes are not counted: in "inside a record" the 9 bytes of r[1] before the marker
        // are dropped, record 2 is the one out of step, and r[2] comes out whole.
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
        // From a byte at a time, through sizes just around a 26-byte record, to more than a whole
        // input at once.
        for (std::size_t piece : {1u, 3u, 16u, 17u, 18u, 25u, 26u, 27u, 43u, 47u, 4096u}) {
            SCOPED_TRACE(piece);
            // Without resync only the report of the lost step is compared; the table's records and
            // dropped bytes hold for the resynced run.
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

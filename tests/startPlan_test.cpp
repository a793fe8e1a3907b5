/*
 * Gives hand-built state records and facts about leftover files to the functions that decide what
 * a start does, and compares their answers: the step for each leftover, the place a replay goes on
 * from, whether a result file can be vouched for, and how long the recording should be. No folder
 * or file is touched, since the facts are plain values and the ends of blocks come from a
 * callback. The builders below count 13000 bytes a block, so an expected offset is a block number
 * times 13000.
 */
#include "startPlan.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Step = LeftoverStep;

// A record cut while the lines of blocks first to last were being appended, with the blocks
// through durableThrough already durable. For appending(3, 4, 2) the durable end is 26000 and the
// batch end 52000, the two offsets replayPlace can take from such a record.
StateRecord appending(int first, int last, int durableThrough) {
    StateRecord record;
    record.phase = StatePhase::appending;
    record.first = first;
    record.last = last;
    record.durableThrough = durableThrough;
    record.run = 1766412000123;
    record.durableEnd = static_cast<std::uint64_t>(durableThrough) * 13000;
    record.batchEnd = static_cast<std::uint64_t>(last) * 13000;
    return record;
}

// A record with no batch in flight: phase, first, last and batchEnd keep their defaults.
// durable(0) has its end at 0, before the first block.
StateRecord durable(int through) {
    StateRecord record;
    record.durableThrough = through;
    record.run = 1766412000123;
    record.durableEnd = static_cast<std::uint64_t>(through) * 13000;
    return record;
}

// The last field is false here; when it is true on a file numbered among the durable ones, the
// expected step is emptyAndDelete.
LeftoverFacts complete(int number) {
    return {number, Leftover::complete, false};
}

// What the folder can hold after a cut at any instant of a finish, and what the start does.
TEST(StartPlan, EachCutStateGivesItsSteps) {
    struct Case {
        const char* what;
        StartFacts facts;
        StartStop stop;
        bool cutBack;
        std::vector<Step> steps;
        // The last block reached from the durable ones without a gap: durable through 2 with
        // blocks 3 and 5 complete gives 3. A file that is not a complete block ends the count too.
        int contiguousThrough;
    };
    // The ordinary start: a record that was found and is trusted. The variants below begin from it
    // and change only the flags or leftovers they test.
    const auto facts = [](const StateRecord& record, std::vector<LeftoverFacts> leftovers) {
        StartFacts made;
        made.recorded = true;
        made.trusted = true;
        made.record = record;
        made.replayedFile = true;
        made.leftovers = std::move(leftovers);
        return made;
    };
    // A torn record counts as not recorded, so both flags change. Complete block 1 is what makes
    // this start stop; the copy below has only an incomplete file and goes on.
    StartFacts torn = facts(StateRecord{}, {complete(1)});
    torn.recorded = false;
    torn.torn = true;
    StartFacts tornNothingWaits = torn;
    tornNothingWaits.leftovers = {{1, Leftover::incomplete, false}};
    // A record of another directory stops the start only while a block of ours waits: complete
    // block 1 stops it, a foreign file alone does not.
    StartFacts elsewhere = facts(durable(0), {complete(1)});
    elsewhere.ownerElsewhere = true;
    StartFacts elsewhereForeignOnly = facts(durable(0), {{1, Leftover::foreign, false}});
    elsewhereForeignOnly.ownerElsewhere = true;
    // Without trust the record's numbers count for nothing: block 1 is analysed although it lies
    // within the durable 2, and nothing is cut back although the phase is appending.
    StartFacts untrusted = facts(appending(3, 4, 2), {complete(1), complete(3)});
    untrusted.trusted = false;
    // Steps are listed in the order of the leftovers, one for each file. In the first case blocks
    // 3 and 4 lie past the durable 2 and are analysed, while the incomplete block 5 is left, so
    // the contiguous blocks end at 4.
    const std::vector<Case> cases = {
        {"cut while a batch's lines were appended: undone, its blocks analysed again",
         facts(appending(3, 4, 2), {complete(3), complete(4), {5, Leftover::incomplete, false}}),
         StartStop::none,
         true,
         {Step::analyse, Step::analyse, Step::leave},
         4},
        {"cut after the lines were durable, before the deletions",
         facts(durable(4), {complete(3), complete(4), complete(5)}),
         StartStop::none,
         false,
         {Step::deleteDurable, Step::deleteDurable, Step::analyse},
         5},
        {"a durable block's file with another name is emptied first",
         facts(durable(2), {{2, Leftover::other, true}, {3, Leftover::other, true}}),
         StartStop::none,
         false,
         {Step::emptyAndDelete, Step::leave},
         2},
        {"another user's file is never deleted, even numbered among the durable ones",
         facts(durable(2), {{1, Leftover::foreign, false}, {2, Leftover::other, false}}),
         StartStop::none,
         false,
         {Step::leave, Step::leave},
         2},
        {"unreadable and malformed files are set aside, and end the blocks that follow on",
         facts(durable(0), {complete(1),
                            {2, Leftover::unreadable, false},
                            {3, Leftover::malformed, false},
                            complete(4)}),
         StartStop::none,
         false,
         {Step::analyse, Step::setAside, Step::setAside, Step::analyse},
         1},
        {"a gap ends the blocks that follow on",
         facts(durable(2), {complete(3), complete(5)}),
         StartStop::none,
         false,
         {Step::analyse, Step::analyse},
         3},
        {"a torn record with blocks waiting stops the start",
         torn,
         StartStop::damaged,
         false,
         {},
         0},
        {"a torn record with nothing waiting",
         tornNothingWaits,
         StartStop::none,
         false,
         {Step::leave},
         0},
        {"blocks of another directory", elsewhere, StartStop::foreign, false, {}, 0},
        {"another directory's name, but nothing of ours waits",
         elsewhereForeignOnly,
         StartStop::none,
         false,
         {Step::leave},
         0},
        {"a record that is not this directory's undoes nothing and deletes nothing",
         untrusted,
         StartStop::none,
         false,
         {Step::analyse, Step::analyse},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const StartPlan plan = startPlan(c.facts);
        EXPECT_EQ(plan.stop, c.stop);
        // When the start stops, only its reason is compared; the other expected values in that row
        // mean nothing.
        if (c.stop != StartStop::none) {
            continue;
        }
        EXPECT_EQ(plan.cutBack, c.cutBack);
        EXPECT_EQ(plan.steps, c.steps);
        // The contiguous end is compared only when the plan finds a cut replay, so a row's number
        // may go unchecked.
        if (plan.replayCut) {
            EXPECT_EQ(plan.contiguousThrough, c.contiguousThrough);
        }
    }
}

// An earlier start's place is carried on only while a trusted record is still blank. A durable
// block, a run number or the loss of trust each ends that, so the flags are changed one situation
// at a time.
TEST(StartPlan, ThePlaceOfAnEarlierStartStandsUntilABlockComes) {
    StartFacts facts;
    facts.recorded = true;
    facts.trusted = true;
    facts.tailHasPlace = true;
    facts.replayedFile = true;
    EXPECT_TRUE(startPlan(facts).carryPlace); // the start's own fresh record
    facts.record = durable(1);
    EXPECT_FALSE(startPlan(facts).carryPlace);
    facts.record = StateRecord{};
    facts.record.run = 1766412000123; // a run that made its first block
    EXPECT_FALSE(startPlan(facts).carryPlace);
    facts.record = StateRecord{};
    // A record in the ended phase leaves no cut replay to go on with, even though replayedFile is
    // set.
    facts.record.phase = StatePhase::ended;
    EXPECT_FALSE(startPlan(facts).replayCut);
    facts.trusted = false;
    facts.record = StateRecord{};
    EXPECT_FALSE(startPlan(facts).carryPlace);
}

TEST(StartPlan, ThePlaceGoesPastTheBlocksAnalysedWhenTheirEndsAreKnown) {
    // Plays an input that can be read again: the last contiguous block ends at its number times
    // perBlock, so block 5 at 13000 bytes ends at 65000.
    const auto readAt = [](std::uint64_t perBlock) -> ReadBlockEnd {
        return [perBlock](int, std::uint64_t, int contiguous, std::uint64_t& end) {
            end = static_cast<std::uint64_t>(contiguous) * perBlock;
            return true;
        };
    };
    // Plays an input that cannot be read again. It leaves end untouched, so the expected offsets
    // with it come from the record alone.
    const ReadBlockEnd unreadable = [](int, std::uint64_t, int, std::uint64_t&) { return false; };
    // Durable through 2, with a note that block 5 ends at 65000. The note helps only when 5 is the
    // last block recovered; after 3 and 4 alone the place stays at 26000, since the record does
    // not say where 4 ends.
    StateRecord kept = durable(2);
    kept.keptThrough = 5;
    kept.keptEnd = 5 * 13000;
    struct Case {
        const char* what;
        StateRecord record;
        std::vector<int> recovered;
        int lastRecovered;
        ReadBlockEnd readEnds;
        int through;
        std::uint64_t offset;
        bool placeKnown;
    };
    // With blocks 3 and 4 in flight, recovering both gives the batch end, 52000, even from an
    // unreadable input. Recovering only 3 falls back to 26000, because the record holds no end
    // between the two.
    const std::vector<Case> cases = {
        {"nothing analysed: the record's place", durable(4), {}, 0, readAt(13000), 4, 52000, true},
        {"a batch in flight analysed again whole: its end",
         appending(3, 4, 2),
         {3, 4},
         4,
         unreadable,
         4,
         52000,
         true},
        {"a batch analysed again in part: the durable end",
         appending(3, 4, 2),
         {3},
         3,
         unreadable,
         2,
         26000,
         true},
        {"blocks after it read again in the input",
         durable(2),
         {3, 4, 5},
         5,
         readAt(13000),
         5,
         65000,
         true},
        {"a gap stops at the block before it",
         durable(2),
         {3, 5},
         5,
         readAt(13000),
         3,
         39000,
         true},
        {"not to be read again: where they end is not known",
         durable(2),
         {3, 4},
         4,
         unreadable,
         2,
         26000,
         true},
        {"not to be read again: the record of the failure knows the last one",
         kept,
         {3, 4, 5},
         5,
         unreadable,
         5,
         65000,
         true},
        {"the note is for the run's last block only", kept, {3, 4}, 4, unreadable, 2, 26000, true},
        {"a record whose end is not known",
         [] {
             // An end of 0 after three durable blocks says that the end was not known. The place
             // then stays at block 3 and is reported unknown, even though block 4 was recovered
             // and the input can be read.
             StateRecord record = durable(3);
             record.durableEnd = 0;
             return record;
         }(),
         {4},
         4,
         readAt(13000),
         3,
         0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ReplayPlace place = replayPlace(c.record, c.recovered, c.lastRecovered, c.readEnds);
        EXPECT_EQ(place.through, c.through);
        EXPECT_EQ(place.offset, c.offset);
        EXPECT_EQ(place.placeKnown, c.placeKnown);
        // The last recovered block is never below the place: with nothing recovered, 0 becomes the
        // durable 4. After a gap it can be above, as with 3 and 5 recovered, where the place stops
        // at 3.
        EXPECT_EQ(place.lastRecovered, std::max(c.lastRecovered, c.through));
    }
}

TEST(StartPlan, AResultFileIsReadOnlyAtItsEndWhenTheRecordVouchesForIt) {
    StateRecord idle = durable(4);
    // The mark holds inode 1234, size 5200, 4 lines and the modification time in nanoseconds.
    idle.marks[0] = {1234, 5200, 4, 1766412000123456789};
    // It carries the same mark as the idle record, so only the phase can explain why a newer time
    // is accepted for one and not for the other.
    StateRecord inFlight = appending(5, 5, 4);
    inFlight.marks[0] = idle.marks[0];
    StateRecord older = idle;
    older.marks[0].lines = -1; // an earlier version's record counted no lines
    // A time of 0 stands for none known, so a newer time is no reason for doubt when inode and
    // size agree.
    StateRecord noTime = idle;
    noTime.marks[0].mtimeNs = 0;
    const ResultFound asLeft{true, 1234, 5200, 1766412000123456789};
    // Inode and size match the mark, so the time alone can show that the file was written since.
    const ResultFound touched{true, 1234, 5200, 1766412000999999999};
    struct Case {
        const char* what;
        bool known;
        StateRecord record;
        ResultFound found;
        ResultCheck check;
    };
    const std::vector<Case> cases = {
        {"as the record left it", true, idle, asLeft, ResultCheck::vouched},
        {"missing", true, idle, ResultFound{}, ResultCheck::absent},
        {"a record not this directory's", false, idle, asLeft, ResultCheck::unknown},
        {"a record that counted no lines", true, older, asLeft, ResultCheck::unknown},
        {"another inode", true, idle, {true, 99, 5200, asLeft.mtimeNs}, ResultCheck::otherFile},
        {"another size", true, idle, {true, 1234, 5300, asLeft.mtimeNs}, ResultCheck::sizeChanged},
        {"written since, at its size", true, idle, touched, ResultCheck::writtenSince},
        {"cut back to a record in flight, which changes its time", true, inFlight, touched,
         ResultCheck::vouched},
        {"a record that knew no time", true, noTime, touched, ResultCheck::vouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(resultCheck(c.known, c.record, 0, c.found), c.check);
    }
}

TEST(StartPlan, TheRecordingGoesToItsLines) {
    StateRecord record = durable(4);
    record.samples = 1900; // a recording started after the run's first records
    struct Case {
        const char* what;
        bool known;
        bool cutReplay;
        int placeThrough;
        int lastRecovered;
        std::int64_t samples;
        // The number of samples to cut the recording to, or -1 to cut nothing.
        std::int64_t keep;
        // The number of samples the recording is checked against, or -1 for no check. The record
        // is durable through 4, so recovering through 6 adds two blocks of 500: 1900 + 1000 =
        // 2900. With samples unknown, all six blocks count, 6 * 500 = 3000.
        std::int64_t lines;
    };
    const std::vector<Case> cases = {
        {"a cut replay ends where its lines end", true, true, 6, 6, 1900, 2900, 2900},
        {"a live run keeps every sample, and is checked against its lines", true, false, 0, 6, 1900,
         -1, 2900},
        {"a live run with nothing analysed", true, false, 0, 0, 1900, -1, 1900},
        {"samples not known: a block's worth for each block", true, true, 6, 6, -1, 3000, 3000},
        {"a record not this directory's checks nothing", false, false, 0, 6, 1900, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The record is shared by the cases, so its sample count must be set anew before each
        // call.
        record.samples = c.samples;
        const RecordingRepair repair =
            recordingRepair(c.known, record, c.cutReplay, c.placeThrough, c.lastRecovered, 500);
        EXPECT_EQ(repair.keep, c.keep);
        EXPECT_EQ(repair.lines, c.lines);
    }
}

} // namespace

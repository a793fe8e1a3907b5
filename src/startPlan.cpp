/*
 * Turns facts into decisions and leaves every file operation to the caller. startPlan runs first
 * and gives each leftover a step, and the result files are then judged one by one with
 * resultCheck. Once the leftovers are analysed, replayPlace works out how far the lines reach
 * without a gap, and its block number feeds recordingRepair. The last durable block in the
 * StateRecord is the common base, and most of it counts only when the record is both read and
 * trusted.
 */
#include "startPlan.hpp"

#include <algorithm>

namespace {

// Durable numbers are not consulted here, so a block whose lines are already on disk still counts
// as waiting.
bool waits(const LeftoverFacts& leftover) {
    return !leftover.linked && leftover.state != Leftover::foreign &&
           leftover.state != Leftover::incomplete && leftover.state != Leftover::other;
}

} // namespace

bool leftoversWait(const std::vector<LeftoverFacts>& leftovers) {
    return std::any_of(leftovers.begin(), leftovers.end(), waits);
}

StartPlan startPlan(const StartFacts& facts) {
    StartPlan plan;
    const bool anyWaiting = leftoversWait(facts.leftovers);
    // On either stop, steps stays empty while the caller indexes it by leftover, so stop has to be
    // looked at first.
    if (facts.torn && anyWaiting) {
        plan.stop = StartStop::damaged;
        return plan;
    }
    if (anyWaiting && facts.ownerElsewhere) {
        plan.stop = StartStop::foreign;
        return plan;
    }
    const bool known = facts.recorded && facts.trusted;
    const StateRecord& record = facts.record;
    plan.cutBack = known && record.phase == StatePhase::appending;
    // With no trusted record this is 0, so no block numbered from 1 up is deleted as durable.
    const int durable = known ? record.durableThrough : 0;
    plan.steps.reserve(facts.leftovers.size());
    for (const LeftoverFacts& leftover : facts.leftovers) {
        LeftoverStep step = LeftoverStep::leave;
        // With durable 5, an unlinked incomplete block 5 is deleted, a complete block 6 is
        // analysed and an incomplete block 6 stays.
        if (leftover.number <= durable) {
            if (leftover.linked) {
                step = LeftoverStep::emptyAndDelete;
            } else if (leftover.state != Leftover::foreign && leftover.state != Leftover::other) {
                step = LeftoverStep::deleteDurable;
            }
        } else if (leftover.state == Leftover::complete) {
            step = LeftoverStep::analyse;
        } else if (leftover.state == Leftover::unreadable ||
                   leftover.state == Leftover::malformed) {
            step = LeftoverStep::setAside;
        }
        plan.steps.push_back(step);
    }

    plan.replayCut = known && facts.replayedFile && record.phase != StatePhase::ended;
    // The place an earlier start named stands while the run after it made no block.
    const bool noBlockSince = facts.recorded && record.first == 0 && record.durableThrough == 0 &&
                              record.run == 0 && record.phase != StatePhase::appending;
    plan.carryPlace = facts.trusted && facts.tailHasPlace && noBlockSince;
    // An end of 0 is a real place only when no block is durable; after that it means the end was
    // not recorded.
    plan.placeKnown = record.durableThrough == 0 || record.durableEnd != 0;
    int through = record.durableThrough;
    if (plan.replayCut) {
        for (std::size_t i = 0; i < facts.leftovers.size(); ++i) {
            const LeftoverFacts& leftover = facts.leftovers[i];
            if (leftover.number <= through || plan.steps[i] == LeftoverStep::leave) {
                continue;
            }
            // From durable 3 with 4 complete, 5 left alone and 6 complete, this stops at 6 and
            // through stays 4.
            if (leftover.number != through + 1 || plan.steps[i] != LeftoverStep::analyse) {
                break;
            }
            through = leftover.number;
        }
    }
    plan.contiguousThrough = through;
    return plan;
}

ResultCheck resultCheck(bool known, const StateRecord& record, int row, const ResultFound& found) {
    if (!found.present) {
        return ResultCheck::absent;
    }
    const FileMark& mark = record.marks[row];
    if (!known || mark.lines < 0) {
        return ResultCheck::unknown;
    }
    // Lines may follow a record that says they are being appended, and be cut back to it by the
    // run itself or by the start: only after any other record is the file as it was.
    const bool written =
        mark.mtimeNs != 0 && record.phase != StatePhase::appending && mark.mtimeNs != found.mtimeNs;
    // Identity goes before size, so a replaced file is reported as another file even when its size
    // differs too.
    if (mark.size < 0 || mark.ino != found.ino) {
        return ResultCheck::otherFile;
    }
    if (mark.size != found.size) {
        return ResultCheck::sizeChanged;
    }
    return written ? ResultCheck::writtenSince : ResultCheck::vouched;
}

ReplayPlace replayPlace(const StateRecord& record, const std::vector<int>& recovered,
                        int lastRecovered, const ReadBlockEnd& readEnds) {
    ReplayPlace place;
    int through = record.durableThrough;
    std::uint64_t offset = record.durableEnd;
    // With durable 10 and last 13, recovering through 13 moves the place to batchEnd; recovering
    // only through 12 keeps it at 10.
    if (record.phase == StatePhase::appending && lastRecovered >= record.last &&
        record.batchEnd != 0) {
        // The batch in flight was analysed again whole: its end is the record's.
        offset = record.batchEnd;
        through = record.last;
    }
    place.placeKnown = through == 0 || offset != 0;
    int contiguous = through;
    // Relies on ascending numbers: from through 10, the list 9, 11, 12, 14 gives 12.
    for (int number : recovered) {
        if (number == contiguous + 1) {
            contiguous = number;
        } else if (number > contiguous) {
            break;
        }
    }
    if (place.placeKnown && contiguous > through) {
        std::uint64_t end = 0;
        // Block number and offset move together or not at all; if neither source knows the end,
        // the place stays before blocks already analysed, and lastRecovered still tells of them.
        if (readEnds && readEnds(through, offset, contiguous, end)) {
            through = contiguous;
            offset = end;
        } else if (contiguous == record.keptThrough && record.keptEnd != 0) {
            // Not to be read again: the record of the failure that kept them says where the
            // last one ends.
            through = contiguous;
            offset = record.keptEnd;
        }
    }
    place.through = through;
    place.offset = offset;
    place.lastRecovered = std::max(lastRecovered, through);
    return place;
}

RecordingRepair recordingRepair(bool known, const StateRecord& record, bool cutReplay,
                                int placeThrough, int lastRecovered, int rowCount) {
    // With 5000 samples at durable block 10 and 100 rows, block 12 ends at 5200; without a usable
    // count it is 12 * 100 = 1200.
    const auto samplesAt = [&](int block) -> std::int64_t {
        const std::int64_t rows = rowCount;
        return known && record.samples >= 0
                   ? record.samples + (block - record.durableThrough) * rows
                   : block * rows;
    };
    RecordingRepair repair;
    if (cutReplay) {
        repair.keep = repair.lines = samplesAt(placeThrough);
    } else if (known) {
        repair.lines = samplesAt(std::max(record.durableThrough, lastRecovered));
    }
    return repair;
}

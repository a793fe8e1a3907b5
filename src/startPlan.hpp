// What the start does with what an earlier run left, decided before anything is changed: from
// the state record, the folder's listing (each leftover classified) and the result files as they
// are found. Pure functions of those facts; startRecovery.cpp gathers the facts and carries the
// plan out, and a test drives the same functions with a table of cut states.
#pragma once

#include "blockState.hpp"
#include "leftoverFiles.hpp"

#include <cstdint>
#include <functional>
#include <vector>

/// A leftover as the plan sees it.
struct LeftoverFacts {
    int number = 0;
    Leftover state = Leftover::incomplete;
    /// Another name leads to it.
    bool linked = false;
};

/// Whether any leftover waits for its lines: one the start would analyse or set aside.
bool leftoversWait(const std::vector<LeftoverFacts>& leftovers);

struct StartFacts {
    /// A record was read, and it speaks for this working directory (or names none).
    bool recorded = false;
    bool trusted = false;
    StateRecord record;
    /// The record area is damaged: no slot holds.
    bool torn = false;
    /// The tail names another working directory as the blocks' owner.
    bool ownerElsewhere = false;
    /// The run that left the blocks replayed a file, as the tail names it.
    bool replayedFile = false;
    /// The tail holds the place an earlier start named.
    bool tailHasPlace = false;
    /// In the order of their numbers.
    std::vector<LeftoverFacts> leftovers;
};

enum class StartStop {
    /// Go on.
    none,
    /// Blocks wait, and no record says which of them already have lines.
    damaged,
    /// Blocks wait that belong to another working directory.
    foreign,
};

enum class LeftoverStep {
    /// Not a block of ours, or not complete: it stays as it is.
    leave,
    /// Its lines are durable: deleted unanalysed.
    deleteDurable,
    /// Its lines are durable and another name leads to it: emptied, then deleted.
    emptyAndDelete,
    /// Analysed, in order, as the run would have.
    analyse,
    /// Unreadable, or a row does not parse: renamed out of the numbering.
    setAside,
};

struct StartPlan {
    StartStop stop = StartStop::none;
    /// The record says lines were being appended: every result file goes back to its mark.
    bool cutBack = false;
    /// One step for each leftover of the facts.
    std::vector<LeftoverStep> steps;
    /// The run that left them was a replay not yet over: the start works out where it goes on.
    bool replayCut = false;
    /// The place an earlier start named still stands: no block came since.
    bool carryPlace = false;
    /// The blocks after the record's last durable one, without a gap and complete, end at
    /// contiguousThrough: their ends are looked for in the input.
    int contiguousThrough = 0;
    /// The record knows where in the input its durable lines end.
    bool placeKnown = true;
};

StartPlan startPlan(const StartFacts& facts);

/// A result file as the start finds it, against what the record says of it.
struct ResultFound {
    bool present = false;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
};
enum class ResultCheck {
    /// Missing: nothing to read.
    absent,
    /// As the record left it: its lines are the record's, and only its last byte is read.
    vouched,
    /// The record does not know it (none, not this directory's, or an earlier version's): read
    /// whole, said nothing.
    unknown,
    /// Read whole, and said: another file, a size changed, written since at its size.
    otherFile,
    sizeChanged,
    writtenSince,
};
/// known: the record is this directory's.
ResultCheck resultCheck(bool known, const StateRecord& record, int row, const ResultFound& found);

/// Where a cut replay goes on from, once the leftovers were analysed (recovered: the numbers of
/// those analysed, in order). readEnds finds, by reading the input again from the byte after
/// block through, where each of the blocks up to contiguous ends, in bytes from the input's
/// first byte; it answers false when it cannot (standard input, a recording gone).
struct ReplayPlace {
    int through = 0;
    /// From the first byte the run read.
    std::uint64_t offset = 0;
    bool placeKnown = true;
    int lastRecovered = 0;
};
using ReadBlockEnd =
    std::function<bool(int through, std::uint64_t offset, int contiguous, std::uint64_t& end)>;
ReplayPlace replayPlace(const StateRecord& record, const std::vector<int>& recovered,
                        int lastRecovered, const ReadBlockEnd& readEnds);

/// The earlier run's recording brought to its lines: cut back to keep samples (-1: not cut), and
/// said short when it holds fewer than lines samples (-1: not checked).
struct RecordingRepair {
    std::int64_t keep = -1;
    std::int64_t lines = -1;
};
/// known: the record is this directory's; cutReplay: a replay whose place was just worked out
/// (not carried), and place its block; lastRecovered: the last block analysed at start.
RecordingRepair recordingRepair(bool known, const StateRecord& record, bool cutReplay,
                                int placeThrough, int lastRecovered, int rowCount);

// The recovery at start: it gathers what an earlier run left (the state record, the folder's
// listing, the result files as they are), asks startPlan what to do, and does it: the result
// files cut back and brought in step, the leftovers deleted, analysed or set aside, the earlier
// run's recording brought to its lines, and the place a cut replay goes on from kept.
#include "errorOutput.hpp"
#include "fileGestion.hpp"
#include "finishState.hpp"
#include "leftoverFiles.hpp"
#include "rawFolder.hpp"
#include "resultRepair.hpp"
#include "startPlan.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The leftovers finished at start as one batch, at most.
constexpr std::size_t maxRecoveryBatch = 64;

struct Directory {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::string path;
};

// The working directory; false with errno set when it cannot be found. Says nothing.
bool currentDirectory(Directory& here) {
    struct stat info {};
    if (::stat(".", &info) != 0) {
        return false;
    }
    here.dev = info.st_dev;
    here.ino = info.st_ino;
    return workingDirectoryPath(here.path);
}

bool sameDirectory(const StateTail& tail, const Directory& here) {
    return (tail.ownerDev == here.dev && tail.ownerIno == here.ino) || tail.ownerPath == here.path;
}

// A leftover that cannot be read, or whose rows do not parse: renamed out of the numbering unless
// the cause may pass. Says so on standard error either way; true when it was renamed.
bool setAside(OutputFiles& files, const LeftoverFile& leftover) {
    const std::string path = folderEntryPath(leftover.name);
    const std::string why = leftover.state == Leftover::malformed
                                ? "row " + std::to_string(leftover.badRow) + " does not parse"
                                : std::string(std::strerror(leftover.error));
    if (leftover.state == Leftover::unreadable && isResourceError(leftover.error)) {
        reportFileError(path, leftover.error);
        reportFileError(path, keptUnreadable);
        return false;
    }
    const std::string aside = leftover.name + ".unreadable";
    if (files.renameAt(rawFolderFd(), leftover.name.c_str(), aside.c_str()) != 0) {
        const int err = errno;
        reportFileError(path, why);
        reportFileError(path, err);
        return false;
    }
    reportFileError(path, why + "; renamed " + aside);
    return true;
}

} // namespace

// The start, phase by phase; a phase answers the start's outcome when the start stops there.
class StartRecovery {
  public:
    StartRecovery(FinishState& state, const BlockSettings& blockSettings, const StateTail& run)
        : s(state), settings(blockSettings), next(run) {}
    Recovery run();

  private:
    // What the folder holds, the state file and the working directory; the plan.
    std::optional<Recovery> gather();
    // The lines in flight undone, and the raw data files whose lines are durable deleted.
    std::optional<Recovery> undo();
    // The result files brought to what the record knew, repaired and in step.
    std::optional<Recovery> repairResults();
    // The input of the run that left the blocks, and the folder made this directory's.
    std::optional<Recovery> takeOver();
    // The leftovers analysed, in order, as their run would have.
    std::optional<Recovery> analyse();
    // Where a cut replay goes on from.
    std::optional<Recovery> findPlace();
    // The earlier run's recording brought to its lines.
    std::optional<Recovery> repairRecording();
    // The record of the run about to start.
    std::optional<Recovery> resetRecord();

    FinishState& s;
    const BlockSettings& settings;
    const StateTail& next;
    std::vector<LeftoverFile> leftovers;
    bool anyWaiting = false;
    StateFile state;
    Directory here;
    bool ours = false;
    bool trusted = false;
    StartPlan plan;
    bool matched = true;
    BlockSettings leftoverSettings;
    int lastRecovered = 0;
    std::vector<int> recoveredNumbers;
    std::string unrepaired;
    Recovery result = Recovery::ok;
};

Recovery StartRecovery::run() {
    for (std::optional<Recovery> (StartRecovery::*phase)() :
         {&StartRecovery::gather, &StartRecovery::undo, &StartRecovery::repairResults,
          &StartRecovery::takeOver, &StartRecovery::analyse, &StartRecovery::findPlace,
          &StartRecovery::repairRecording, &StartRecovery::resetRecord}) {
        if (const std::optional<Recovery> stopped = (this->*phase)()) {
            return *stopped;
        }
    }
    return result;
}

std::optional<Recovery> StartRecovery::gather() {
    s.recoveredRecording.clear();
    s.recoveredAnything = false;
    s.recoveredReplay = ReplayCut{};
    if (!listLeftovers(leftovers)) {
        return Recovery::failed;
    }
    std::vector<LeftoverFacts> facts;
    facts.reserve(leftovers.size());
    for (LeftoverFile& leftover : leftovers) {
        leftover.state = classifyLeftover(leftover, settings.rowCount, settings.colCount);
        if (leftover.state == Leftover::foreign) {
            if (rawFolderFirstMention(leftover.name)) {
                reportFileError(folderEntryPath(leftover.name), "owned by another user (uid " +
                                                                    std::to_string(leftover.owner) +
                                                                    "); left alone");
            }
        } else if (leftover.linked()) {
            reportFileError(folderEntryPath(leftover.name),
                            "has " + std::to_string(leftover.links) +
                                " names (a hard link to it); left alone, so that no block is "
                                "analysed twice");
        }
        facts.push_back({leftover.number, leftover.state, leftover.linked()});
    }
    anyWaiting = leftoversWait(facts);

    if (!rawFolderStateTrusted() && anyWaiting) {
        // Their undo would rest on a record another user could have written.
        reportFileError(rawFolderName,
                        "holds blocks not yet analysed, and its state file cannot be trusted; "
                        "remove or replace the state file as its owner, or move the blocks "
                        "elsewhere");
        return Recovery::untrusted;
    }
    if (rawFolderStateFd() >= 0 && !blockStateRead(rawFolderStateFd(), state)) {
        reportFileError(rawFolderStateName(), errno);
        return Recovery::failed;
    }
    if (!currentDirectory(here)) {
        reportFileError(".", errno);
        return Recovery::failed;
    }
    const bool hasOwner = state.tailRead && state.tail.hasOwner;
    ours = hasOwner && sameDirectory(state.tail, here);
    trusted = ours || !hasOwner;
    StartFacts known;
    known.recorded = state.recorded;
    known.trusted = trusted;
    known.record = state.record;
    known.torn = state.torn;
    known.ownerElsewhere = hasOwner && !ours;
    known.replayedFile =
        state.tailRead && state.tail.hasInput && trusted && state.tail.kind == OriginKind::file;
    known.tailHasPlace = state.tailRead && state.tail.hasPlace;
    known.leftovers = std::move(facts);
    plan = startPlan(known);
    if (plan.stop == StartStop::damaged) {
        // Without the record, the waiting blocks' lines may be in the result files already, or
        // not: a guess could give them twice, or drop them.
        reportFileError(rawFolderStateName(),
                        "its record is damaged, and complete blocks wait in ../RawDataFiles, so "
                        "captorpipe cannot tell which of them already have their lines. Compare "
                        "the result files' last lines with those blocks, remove the lines they "
                        "already have, then remove the state file and start again");
        return Recovery::damaged;
    }
    if (state.torn) {
        reportFileError(rawFolderStateName(), "its record is damaged; no block waits, so nothing "
                                              "depends on it, and it is written anew");
    } else if (state.latestTorn) {
        reportFileError(rawFolderStateName(),
                        "its latest record is torn, by a cut while it was written; the one "
                        "before it holds");
    }
    if (plan.stop == StartStop::foreign) {
        reportFileError(rawFolderName, "holds blocks not yet analysed of " + state.tail.ownerPath +
                                           "; start captorpipe from that directory");
        return Recovery::foreign;
    }
    if (ours && state.recorded && state.version < stateFormatVersion && rawFolderStateFd() >= 0) {
        // Written by an earlier release, in slots of another size: rewritten in this version
        // before any record goes into a slot.
        StateRecord same = state.record;
        if (!blockStateWriteAll(rawFolderStateFd(), same, state.tail, s.files)) {
            reportFileError(rawFolderStateName(), errno);
            return Recovery::failed;
        }
        state.record.sequence = same.sequence;
        state.previousVersion = false;
    }
    return std::nullopt;
}

std::optional<Recovery> StartRecovery::undo() {
    // What the run that left the files was doing when it ended.
    if (plan.cutBack) {
        s.recoveredAnything = true;
        if (!cutBackToRecord(s.files, state.record, matched)) {
            return Recovery::failed;
        }
    }
    for (std::size_t i = 0; i < leftovers.size(); ++i) {
        LeftoverFile& leftover = leftovers[i];
        if (plan.steps[i] == LeftoverStep::emptyAndDelete) {
            // Its lines are on disk: emptied, so that its other name is never a block.
            const FileDescriptor file(::openat(rawFolderFd(), leftover.name.c_str(),
                                               O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
            struct stat info {};
            if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
                continue; // not the file looked at: left alone, as said
            }
            s.emptyLinked(file.fd, folderEntryPath(leftover.name), info.st_nlink);
            if (s.files.unlinkAt(rawFolderFd(), leftover.name.c_str()) != 0 && errno != ENOENT) {
                reportFileError(folderEntryPath(leftover.name), errno);
                return Recovery::failed;
            }
        } else if (plan.steps[i] == LeftoverStep::deleteDurable) {
            // Its lines are on disk: the deletion did not reach it.
            if (s.files.unlinkAt(rawFolderFd(), leftover.name.c_str()) != 0 && errno != ENOENT) {
                reportFileError(folderEntryPath(leftover.name), errno);
                return Recovery::failed;
            }
            s.recoveredAnything = true;
        }
    }
    return std::nullopt;
}

std::optional<Recovery> StartRecovery::repairResults() {
    // Each file as the record left it (its inode, size and lines) is vouched for: only its last
    // byte is read. Any other is read once, whole; one the record knew otherwise is said.
    const bool recordFits = state.recorded && trusted && matched;
    ResultAtStart results[resultFileCount];
    bool vouched[resultFileCount] = {};
    for (int i = 0; i < resultFileCount; ++i) {
        if (!openAtStart(resultTable[i].name, results[i])) {
            return Recovery::failed;
        }
        const ResultFound found{results[i].present, results[i].ino, results[i].size,
                                results[i].mtimeNs};
        const ResultCheck check = resultCheck(state.recorded && trusted, state.record, i, found);
        const FileMark& mark = state.record.marks[i];
        vouched[i] = check == ResultCheck::absent || check == ResultCheck::vouched;
        if (check == ResultCheck::vouched) {
            results[i].lines = mark.lines;
        } else if (results[i].size > 0 &&
                   (check == ResultCheck::otherFile || check == ResultCheck::sizeChanged ||
                    check == ResultCheck::writtenSince)) {
            reportFileError(resultTable[i].name,
                            check == ResultCheck::otherFile
                                ? std::string("not the file the state record knew; read whole "
                                              "to check it")
                            : check == ResultCheck::sizeChanged
                                ? "changed since the state record (" + plural(mark.size, "byte") +
                                      " then, " + plural(results[i].size, "byte") +
                                      " now); read whole to check it"
                                : std::string("written since the state record, at its size; "
                                              "read whole to check it"));
        }
    }
    // Every file checked before any is cut, so that a refusal leaves them all as they were.
    bool anyCut = false;
    for (bool checkOnly : {true, false}) {
        for (int i = 0; i < resultFileCount; ++i) {
            bool cut = false;
            if (!repairTail(s.files, resultTable[i].name, results[i], vouched[i], cut, checkOnly)) {
                return Recovery::damaged;
            }
            anyCut = anyCut || cut;
        }
    }
    s.recoveredAnything = s.recoveredAnything || anyCut;
    const bool anyComplete =
        std::find(plan.steps.begin(), plan.steps.end(), LeftoverStep::analyse) != plan.steps.end();
    switch (keepInStep(s.files, results, anyCut, !recordFits && anyComplete)) {
    case InStep::ok:
        break;
    case InStep::failed:
        return Recovery::failed;
    case InStep::damaged:
        return Recovery::damaged;
    }
    // What the run's records start from: every file of the table as it now stands.
    for (int i = 0; i < resultFileCount; ++i) {
        if (results[i].present && results[i].lines < 0 &&
            !scanAtStart(resultTable[i].name, results[i])) {
            return Recovery::failed;
        }
        s.startMarks[i] = results[i].present ? FileMark{results[i].ino, results[i].size,
                                                        results[i].lines, results[i].mtimeNs}
                                             : FileMark{};
    }
    return std::nullopt;
}

std::optional<Recovery> StartRecovery::takeOver() {
    // The input of the run that left the blocks, for their index lines and for what a replay
    // that was cut short must go on from.
    leftoverSettings = settings;
    leftoverSettings.syncRawFiles = false;
    leftoverSettings.origin = BlockOrigin{};
    if (state.tailRead && state.tail.hasInput && trusted) {
        leftoverSettings.origin.known = true;
        leftoverSettings.origin.kind = state.tail.kind;
        leftoverSettings.origin.name = state.tail.inputName;
    }
    leftoverSettings.origin.run = state.recorded && trusted ? state.record.run : 0;
    if (leftoverSettings.origin.run == 0) {
        for (std::size_t i = 0; i < leftovers.size(); ++i) {
            if (leftovers[i].number == 1 && plan.steps[i] == LeftoverStep::analyse) {
                leftoverSettings.origin.run = leftovers[i].firstStamp;
            }
        }
    }
    if (state.tailRead && trusted) {
        s.recoveredRecording = state.tail.recording;
    }

    if (!ours) {
        // Nothing of another directory waits (or no directory was named): the folder is ours
        // now, and so are the leftovers of a run that did not name one. Written now only when
        // leftovers are finished below, under this owner; otherwise the run's first record,
        // written before any raw data file is, says it (a first start in a folder syncs once).
        StateTail tail = state.tailRead && trusted ? state.tail : StateTail{};
        tail.hasOwner = true;
        tail.ownerDev = here.dev;
        tail.ownerIno = here.ino;
        tail.ownerPath = here.path;
        StateRecord kept =
            state.recorded && trusted && !state.previousVersion ? state.record : StateRecord{};
        kept.phase = StatePhase::idle;
        kept.durableThrough = 0;
        std::copy(std::begin(s.startMarks), std::end(s.startMarks), std::begin(kept.marks));
        if (anyWaiting && rawFolderStateFd() >= 0 &&
            !blockStateWriteAll(rawFolderStateFd(), kept, tail, s.files)) {
            reportFileError(rawFolderStateName(), errno);
            return Recovery::failed;
        }
        state.tail = tail;
        state.tailRead = true;
    }
    s.loadState();
    if (state.recorded && !state.previousVersion) {
        s.finisher.record.sequence = std::max(s.finisher.record.sequence, state.record.sequence);
    }
    s.finisher.record.run = leftoverSettings.origin.run;
    return std::nullopt;
}

std::optional<Recovery> StartRecovery::analyse() {
    // A replay's place: the records written while the leftovers are finished say where in the
    // input the lines end, as the run's own did, so that a start cut short in its turn still
    // knows it. Each block that follows the last durable one without a gap ends where reading
    // the input again as acquisition read it says; any other's end is not known (0).
    int endsFrom = 0;
    std::vector<std::uint64_t> leftoverEnds;
    if (plan.replayCut) {
        s.finisher.pendingThrough = state.record.durableThrough;
        s.finisher.pendingEnd = state.record.durableEnd;
        s.finisher.pendingSamples = state.record.samples;
        const int through = plan.contiguousThrough;
        if (plan.placeKnown && through > state.record.durableThrough &&
            settings.blockEnds != nullptr && leftoverSettings.origin.name != "standard input") {
            endsFrom = state.record.durableThrough + 1;
            settings.blockEnds(leftoverSettings.origin.name, state.tail.resync,
                               state.tail.inputStart + state.record.durableEnd,
                               static_cast<std::size_t>(through - state.record.durableThrough),
                               leftoverEnds);
            for (std::uint64_t& end : leftoverEnds) {
                end += state.record.durableEnd;
            }
        }
        // Standard input, or a recording gone: the record of the failure that kept them says
        // where the last one ends.
        if (plan.placeKnown && leftoverEnds.empty() && through > state.record.durableThrough &&
            through == state.record.keptThrough && state.record.keptEnd != 0) {
            endsFrom = state.record.durableThrough + 1;
            leftoverEnds.assign(static_cast<std::size_t>(through - state.record.durableThrough), 0);
            leftoverEnds.back() = state.record.keptEnd;
        }
    }
    const auto leftoverEnd = [&](int number) -> std::uint64_t {
        const auto at = static_cast<std::size_t>(number - endsFrom);
        return number >= endsFrom && at < leftoverEnds.size() ? leftoverEnds[at] : 0;
    };

    std::vector<HandedBlock> batch;
    std::vector<const LeftoverFile*> members;
    std::vector<std::string> paths;
    auto flush = [&]() -> bool {
        std::size_t at = 0;
        while (at < batch.size()) {
            BlockOutcome failed = BlockOutcome::written;
            const std::size_t done =
                s.finishBatch(std::span(batch).subspan(at), leftoverSettings, true, failed);
            at += done;
            if (at == batch.size()) {
                break;
            }
            if (failed == BlockOutcome::kept) {
                reportFileError(batch[at].name, keptUnwritten);
                return false;
            }
            if (failed == BlockOutcome::unsettled) {
                return false;
            }
            LeftoverFile unreadable = *members[at];
            unreadable.state = Leftover::unreadable;
            unreadable.error = s.finisher.loadError;
            if (!setAside(s.files, unreadable)) {
                return false;
            }
            result = Recovery::setAside;
            ++at;
        }
        for (const HandedBlock& block : batch) {
            recoveredNumbers.push_back(block.number);
        }
        if (!batch.empty()) {
            lastRecovered = batch.back().number;
            s.recoveredAnything = true;
        }
        batch.clear();
        members.clear();
        return true;
    };
    paths.reserve(leftovers.size());
    for (std::size_t i = 0; i < leftovers.size(); ++i) {
        const LeftoverFile& leftover = leftovers[i];
        if (plan.steps[i] != LeftoverStep::analyse && plan.steps[i] != LeftoverStep::setAside) {
            continue;
        }
        if (plan.steps[i] == LeftoverStep::analyse) {
            paths.push_back(folderEntryPath(leftover.name));
            batch.push_back({leftover.number, paths.back().c_str(), leftoverEnd(leftover.number)});
            members.push_back(&leftover);
            if (batch.size() == maxRecoveryBatch) {
                if (!flush()) {
                    return Recovery::failed;
                }
            }
            continue;
        }
        if (!flush()) {
            return Recovery::failed;
        }
        if (!setAside(s.files, leftover)) {
            return Recovery::failed;
        }
        result = Recovery::setAside;
    }
    if (!flush() || !s.settle(StatePhase::idle)) {
        return Recovery::failed;
    }
    return std::nullopt;
}

std::optional<Recovery> StartRecovery::findPlace() {
    // A replay that was cut short goes on from where its lines end; the caller names it. Blocks
    // the start analysed from their raw data files right after the record's last durable one
    // are counted in by reading the input again, as acquisition read it.
    ReplayCut& replay = s.recoveredReplay;
    if (plan.replayCut && !plan.carryPlace) {
        replay.cut = true;
        replay.input = leftoverSettings.origin.name;
        const bool named = replay.input != "standard input";
        const std::uint64_t inputStart = state.tail.inputStart;
        const bool resync = state.tail.resync;
        const ReadBlockEnd readEnds = [&](int through, std::uint64_t offset, int contiguous,
                                          std::uint64_t& end) {
            if (!named || settings.blockEnds == nullptr) {
                return false;
            }
            const auto blocks = static_cast<std::size_t>(contiguous - through);
            std::vector<std::uint64_t> ends;
            settings.blockEnds(replay.input, resync, inputStart + offset, blocks, ends);
            if (ends.size() != blocks) {
                return false;
            }
            end = offset + ends.back();
            return true;
        };
        const ReplayPlace place =
            replayPlace(state.record, recoveredNumbers, lastRecovered, readEnds);
        replay.placeKnown = place.placeKnown;
        replay.through = place.through;
        replay.offset = inputStart + place.offset;
        replay.lastRecovered = place.lastRecovered;
    } else if (plan.carryPlace) {
        replay.cut = true;
        replay.carried = true;
        replay.input = state.tail.placeInput;
        replay.through = state.tail.placeThrough;
        replay.offset = state.tail.placeOffset;
        replay.lastRecovered = state.tail.placeRecovered;
    }
    return std::nullopt;
}

std::optional<Recovery> StartRecovery::repairRecording() {
    const ReplayCut& replay = s.recoveredReplay;
    // The earlier run's recording, brought to the same block as its lines before the state file
    // forgets it: a replay's ends where the place to go on from is, a live run's keeps every
    // sample it has. Each block with lines holds rowCount samples of it.
    if (!s.recoveredRecording.empty() && settings.recoverRecording != nullptr) {
        const RecordingRepair repair =
            recordingRepair(state.recorded && trusted, state.record,
                            replay.cut && !replay.carried && replay.placeKnown, replay.through,
                            lastRecovered, settings.rowCount);
        bool changed = false;
        if (!settings.recoverRecording(s.recoveredRecording, repair.keep, repair.lines, &changed)) {
            unrepaired = s.recoveredRecording; // said; the next start tries again
        } else if (changed && state.tail.markersFrom >= 0 && settings.recoverMarkers != nullptr) {
            // Its markers' lines, to the markers it holds now. One its run finished holds every
            // marker whose line was written: a marker's line goes first, and the finish writes
            // every annotation still waiting, so there is nothing to read it for.
            settings.recoverMarkers(s.files, s.recoveredRecording, state.tail.markersFrom);
        }
    }
    // One an earlier start could not repair: a replay's, while its place stands, goes back to it.
    if (state.tailRead && trusted && !state.tail.unrepaired.empty() &&
        state.tail.unrepaired != s.recoveredRecording && settings.recoverRecording != nullptr) {
        const std::int64_t keep =
            replay.carried ? static_cast<std::int64_t>(replay.through) * settings.rowCount : -1;
        if (!settings.recoverRecording(state.tail.unrepaired, keep, keep, nullptr)) {
            unrepaired = state.tail.unrepaired;
        }
    }
    return std::nullopt;
}

std::optional<Recovery> StartRecovery::resetRecord() {
    const ReplayCut& replay = s.recoveredReplay;
    // The run about to start: its records begin from nothing, its input and recording named.
    StateTail tail = state.tail;
    tail.hasInput = next.hasInput;
    tail.kind = next.kind;
    tail.inputName = next.inputName;
    tail.resync = next.resync;
    tail.inputStart = next.inputStart;
    tail.recording = next.recording;
    tail.markersFrom =
        next.markersFrom >= 0 && settings.markersSize != nullptr ? settings.markersSize() : -1;
    // Kept until the run's first block, so that a start cut short before the user read it, or
    // a run that made no line, still leaves it to be said.
    tail.hasPlace = replay.cut && replay.placeKnown;
    tail.placeInput = replay.input;
    tail.placeOffset = replay.offset;
    tail.placeThrough = replay.through;
    tail.placeRecovered = replay.lastRecovered;
    tail.unrepaired = unrepaired;
    StateRecord fresh;
    fresh.sequence = s.finisher.record.sequence;
    s.fillMarks(fresh);
    std::copy(std::begin(fresh.marks), std::end(fresh.marks), std::begin(s.startMarks));
    if (rawFolderStateFd() >= 0) {
        // The deletions above are on disk before the record forgets them.
        if (s.files.sync(rawFolderFd()) != 0 ||
            !blockStateWriteAll(rawFolderStateFd(), fresh, tail, s.files)) {
            reportFileError(rawFolderStateName(), errno);
            return Recovery::failed;
        }
    }
    s.finisher.record = fresh;
    s.finisher.run = 0;
    s.finisher.pendingThrough = 0;
    s.finisher.pendingEnd = 0;
    s.finisher.pendingSamples = -1;
    for (int i = 0; i < resultFileCount; ++i) {
        if (s.heldResults[i].file.fd >= 0 && !s.stillNamed(i) && !s.openResult(i)) {
            return Recovery::failed;
        }
    }
    return std::nullopt;
}

Recovery FinishState::recover(const BlockSettings& settings, const StateTail& next) {
    // The result files open() locked stay locked, through the recovery and into the run: the
    // finisher starts afresh, and opens them again from the held descriptors.
    struct HeldResults {
        explicit HeldResults(FinishState& state) : s(state) {
            for (int i = 0; i < resultFileCount; ++i) {
                s.heldResults[i] = std::move(s.finisher.files[i]);
            }
        }
        ~HeldResults() {
            for (OpenResult& held : s.heldResults) {
                held = OpenResult{};
            }
        }
        FinishState& s;
    } holding(*this);
    close();
    return StartRecovery(*this, settings, next).run();
}

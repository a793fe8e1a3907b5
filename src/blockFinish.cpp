// DESIGN
//
// Who owns what: while the folder is open (rawFolder), the process holds an exclusive flock on
// ../RawDataFiles itself, one on the working directory, and one on each result file it appends
// to, so that no second process can write, analyse or delete its files, or append to its result
// files through a link. Only the consumer thread (and start-up, before any thread exists)
// appends result lines, writes the state record and decides which raw data files go; the one
// record it leaves to another thread is a replay group's, below, and it writes none while that
// one is being written. While a run's threads run, the consumer shares the deletions step 2 and
// 4 below allow, up to 512 files: whichever thread would otherwise wait deletes them (see Chores
// in handoff.cpp), and the consumer deletes past that number. At the end of a replay the consumer
// deletes them while the last group sync runs, and those left after the end's record with the
// sync worker's help; otherwise it deletes those left itself.
//
// The rule, everywhere (live, after a stall, in a replay, in the recovery at start): a raw data
// file is deleted only once its block's lines are on stable storage. The consumer takes every
// block queued at that moment as one batch and finishes it in this order:
//   1. the record "appending blocks first..last to files of sizes S", synced;
//   2. the raw data files of the batch before, whose lines the record says are durable, deleted;
//   3. every result file's lines of the batch, one write each, then each file synced;
//   4. when nothing more is queued: the record "durable through last", synced, and the batch's
//      raw data files deleted. Otherwise that waits for the next batch's record (step 2).
// So a record is written once a batch, twice when live and caught up. A replay goes further: its
// lines are appended under one record for a group of 128 blocks, with its raw data files kept,
// since they can be made again from the recording. A full group is synced behind the consumer, on
// the sync worker (syncWorker.hpp), while the consumer appends the next group's lines under the
// same record: the worker syncs every result file, then writes and syncs the record "appending
// from the next block, from the sizes through the group; durable through its last". The group's
// raw data files go once the consumer has taken that in. One group sync runs at a time, and the
// end's record closes the last group. A group that is full while the sync before still runs stays
// open, under the same record, until that sync is done or the group has twice as many blocks:
// the consumer goes on analysing rather than waiting for the disk, and the group's raw data files
// all stay until its own sync, as any group's do.
//
// After a cut at any instant the next start finds one of these, and ends with every block's
// lines exactly once:
// - "appending first..last from S": it cuts each result file back to S (the lines of those
//   blocks may be partly there, or be NUL bytes of unsynced pages) and analyses the blocks again
//   from their raw data files, which are still there;
// - "durable through N": the lines of every block up to N are on disk; their raw data files, if
//   still there, are deleted unanalysed.
// A live input's raw data files are synced before their block is analysed, so they are whole on
// disk. A replay's are not: a cut can lose the rows of blocks in flight, and the next start names
// the input offset after the last block with durable lines, from which the replay goes on.
//
// A failure on the way cuts back what was appended, and the raw data files stay. A batch whose
// lines cannot be written is finished again block by block, so that every block before the one
// that fails gets its lines, as when each block was finished alone.
//
// Every record says what the lines before those in flight made durable: each result file's
// inode, size and lines, the input's offset and the recording's samples. The recording goes with
// the lines: acquisition writes a block's samples before the rows that complete its raw data
// file, a live batch syncs the recording with its raw data files, and every batch and group
// syncs it with its lines, so that a record never counts a block whose samples could be lost.
// The start then brings every product to the same block: the result files to the record (read
// only at their ends when they are as it knew them), the earlier run's recording to the blocks
// that have lines (a replay's cut back to where they end), and the place a cut replay goes on
// from into the state file's tail, said at every start until a run makes a block.
//
// A raw data file that another name leads to (a hard link, which a co-user can make where the
// kernel allows it) is never a block twice: a leftover with another name is left alone, and one
// whose lines are durable is emptied as it is deleted, so that its other names lead to an empty
// file, never a block. (Remembering such files in the state file instead could not close the
// instant between the look at the names and the deletion without a synced record for each, and
// would grow with every link a co-user makes.)
//
// The state file's record and its layout are in blockState.hpp; a start resets it to "idle", so
// that a record never speaks of the blocks of a run other than the latest.
//
// Not guaranteed:
// - A result file replaced by another between a cut and the next start is not cut back, since the
//   recorded inode no longer matches; the block's lines then go to the new file.
// - The locks go with the process: lines that another run, from another working directory,
//   appends to a result file through a link between a cut and the next start are cut back with
//   those of the blocks the record names.
// - Without a readable record (the state file deleted, or both slots damaged by something other
//   than a cut), a power line alone is still cut back, but a block cut between its lines and its
//   deletion gets its lines twice.
// - A disk that loses a sector it acknowledged as synced, or writes a sector torn into garbage
//   rather than into old and new bytes, can defeat the record.
// - After a replay was cut short, the offset named to go on from is the record's, and past it,
//   for the blocks the start analysed from their raw data files, found by reading the input
//   again as acquisition read it: a recording changed or moved meanwhile gives a wrong offset.
//   A replay from standard input cannot be read again: past the record's offset, only the end
//   of the run's last block, which the record notes after a failure that kept blocks, is known,
//   and only when every block up to it was analysed; otherwise the message says which blocks
//   the offset named would give lines twice.
//   The records a start writes as it finishes those blocks carry their ends, found the same
//   way, so that a start that fails or is cut in its turn leaves the place known; where the
//   recording could not be read then, the next start says that the place is not known.
//   Blocks recovered after a gap (one whose rows the cut took) are said, since going on from the
//   offset gives them their lines twice.
// - A live run's raw data files are synced when the consumer takes their batch: a cut in the
//   moment between a block's completion and that sync (after a stall, a burst of blocks) loses
//   their rows, as it loses those of the block being written.
// - The recording's samples are counted a block's worth (rowCount) for each block recovered from
//   its raw data file; a number another user's file made acquisition skip is not known to the
//   count, and a replay's recording is then cut back by that many samples too few.
// - A state file of an earlier format is rewritten whole at the first start of this one: a power
//   cut in that one write leaves no record, and a start with blocks waiting then stops and says so.
// - A hard link made to a raw data file in the instant of its deletion is seen only once its own
//   name is gone: a kill before the file is then emptied leaves the other name a block that the
//   next start analyses again.
// - A recording that fails its sync is said once; from then on no record counts more of its
#include "blockFinish.hpp"

#include "errorOutput.hpp"
#include "fileDescriptor.hpp"
#include "fileGestion.hpp"
#include "finishState.hpp"
#include "publisher.hpp"
#include "resultRepair.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Counts the line feeds of the regular file open as written, read through its name; false with
// errno set.
bool countLines(const char* name, int written, std::int64_t& lines) {
    FileDescriptor file(::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat opened {};
    struct stat named {};
    if (file.fd < 0 || ::fstat(written, &opened) != 0 || ::fstat(file.fd, &named) != 0) {
        return false;
    }
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
        errno = ESTALE; // replaced between the two opens
        return false;
    }
    const int fd = file.fd;
    std::vector<char> buffer(64 * 1024);
    lines = 0;
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), at);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) {
            return true;
        }
        lines += std::count(buffer.data(), buffer.data() + got, '\n');
        at += got;
    }
}

} // namespace

// The state record as the file holds it, once per run. Says nothing.
void FinishState::loadState() {
    if (finisher.stateLoaded) {
        return;
    }
    finisher.stateLoaded = true;
    StateFile state;
    if (rawFolderStateFd() >= 0 && blockStateRead(rawFolderStateFd(), state) && state.recorded &&
        !state.previousVersion) {
        finisher.record.sequence = state.record.sequence;
    }
}

bool collectGroupSync(bool wait);

// Says why on standard error when it fails.
bool FinishState::writeRecord(StateRecord record, bool sync) {
    if (!collectGroupSync(true)) {
        return false;
    }
    loadState();
    record.sequence = finisher.record.sequence;
    if (rawFolderStateFd() < 0) {
        finisher.record = record;
        return true; // no state file to keep: nothing to say to the next start
    }
    if (!blockStateWriteRecord(rawFolderStateFd(), record, sync, files)) {
        reportFileError(rawFolderStateName(), errno);
        return false;
    }
    finisher.record = record;
    return true;
}

// Opens row i's file for appending and locks it for the run. Says why on standard error.
bool FinishState::openResult(int i) {
    OpenResult& open = finisher.files[i];
    const char* name = resultTable[i].name;
    open = OpenResult{};
    const OpenResult& held = heldResults[i];
    struct stat named {};
    FileDescriptor file;
    if (held.file.fd >= 0 && ::stat(name, &named) == 0 &&
        static_cast<std::uint64_t>(named.st_dev) == held.dev &&
        static_cast<std::uint64_t>(named.st_ino) == held.ino) {
        file = FileDescriptor(::fcntl(held.file.fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        if (file.fd < 0) {
            reportFileError(name, errno);
            return false;
        }
    } else {
        file = FileDescriptor(resultFileOpen(name));
    }
    if (file.fd < 0) {
        return false;
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
        reportFileError(name, errno);
        return false;
    }
    open.regular = S_ISREG(info.st_mode);
    if (open.regular) {
        while (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) {
                continue;
            }
            finisher.inUse = errno == EWOULDBLOCK;
            reportFileError(name, finisher.inUse ? std::string("in use by another captorpipe")
                                                 : std::string(std::strerror(errno)));
            return false;
        }
    }
    open.dev = info.st_dev;
    open.ino = info.st_ino;
    open.size = open.regular ? static_cast<std::int64_t>(info.st_size) : -1;
    open.file = std::move(file);
    return true;
}

// Whether row i's open file is still the one its name gives.
bool FinishState::stillNamed(int i) {
    const OpenResult& open = finisher.files[i];
    struct stat info {};
    return open.file.fd >= 0 && ::stat(resultTable[i].name, &info) == 0 &&
           static_cast<std::uint64_t>(info.st_dev) == open.dev &&
           static_cast<std::uint64_t>(info.st_ino) == open.ino;
}

// Knows the lines of row i's open file: those the start found when it is the same file, of the
// same size; otherwise counted. Says why on standard error when it cannot.
bool FinishState::ensureLines(int i) {
    OpenResult& open = finisher.files[i];
    if (open.lines >= 0 || !open.regular) {
        return true;
    }
    const FileMark& known = startMarks[i];
    if (known.lines >= 0 && known.ino == open.ino && known.size == open.size) {
        open.lines = known.lines;
        return true;
    }
    if (!countLines(resultTable[i].name, open.file.fd, open.lines)) {
        reportFileError(resultTable[i].name, errno);
        return false;
    }
    return true;
}

// Every file of rows open, each still the one its name gives, its lines known. Says why on
// standard error.
bool FinishState::ensureOpen(ResultRows rows) {
    for (int i = 0; i < resultFileCount; ++i) {
        if ((rows & resultRow(i)) != 0 && ((!stillNamed(i) && !openResult(i)) || !ensureLines(i))) {
            return false;
        }
    }
    return true;
}

// What the record says of every result file: those open as they stand now, the others as the
// start left them.
void FinishState::fillMarks(StateRecord& record) {
    for (int i = 0; i < resultFileCount; ++i) {
        const OpenResult& open = finisher.files[i];
        if (open.file.fd < 0) {
            record.marks[i] = startMarks[i];
        } else if (open.regular) {
            const FileMark& known = startMarks[i];
            const bool same = known.ino == open.ino && known.size == open.size;
            struct stat info {};
            record.marks[i] = {open.ino, open.size,
                               open.lines >= 0 ? open.lines : (same ? known.lines : -1),
                               ::fstat(open.file.fd, &info) == 0 ? mtimeOf(info) : 0};
        } else {
            record.marks[i] = FileMark{};
        }
    }
}

// The line number the next block gets: one past the lines of the first line-per-block file.
std::int64_t FinishState::nextLine(ResultRows rows) {
    for (int i = 0; i < resultFileCount; ++i) {
        if ((rows & resultRow(i)) != 0 && resultTable[i].kind == LineKind::perBlock) {
            return finisher.files[i].lines + 1;
        }
    }
    return 1;
}

// Cuts the files back to the sizes they had before the batch being appended.
void FinishState::cutBack(ResultRows rows) {
    for (int i = 0; i < resultFileCount; ++i) {
        const OpenResult& open = finisher.files[i];
        if ((rows & resultRow(i)) != 0 && open.file.fd >= 0 && open.regular && open.size >= 0) {
            [[maybe_unused]] int ignored = files.truncate(open.file.fd, open.size);
        }
    }
}

// Syncs the lines appended under the open record; their raw data files may go once a record
// says so. Says why on standard error when it fails.
bool FinishState::syncLines(ResultRows rows) {
    int fds[resultFileCount];
    for (int i = 0; i < resultFileCount; ++i) {
        const OpenResult& open = finisher.files[i];
        fds[i] = (rows & resultRow(i)) != 0 && open.regular ? open.file.fd : -1;
    }
    if (const int failed = syncData(fds); failed >= 0) {
        reportFileError(resultTable[failed].name, errno);
        return false;
    }
    return true;
}

// Syncs the run's recording; false when there is none, or it failed (said once: from then on
// no record counts more of its samples durable).
bool FinishState::syncRecording() {
    if (finisher.recordingFd < 0 || finisher.recordingFailed) {
        return false;
    }
    if (files.dataSync(finisher.recordingFd) != 0) {
        finisher.recordingFailed = true;
        reportFileError(finisher.recordingName,
                        std::string(std::strerror(errno)) +
                            "; the result lines go on, but the recording's samples from here may "
                            "not be on the disk");
        return false;
    }
    // After the recording: markers.csv on disk holds every marker the recording on disk holds,
    // since acquisition appends a marker's line before its annotation. A failure is said; the
    // next start takes out what the recording holds not.
    if (finisher.markersFd >= 0 && files.dataSync(finisher.markersFd) != 0 &&
        !finisher.markersFailed) {
        finisher.markersFailed = true;
        reportFileError("markers.csv", errno);
    }
    return true;
}

// The samples a record may say are durable with the lines up to a block: the block's, when the
// recording was synced with them (or there is none to sync, at the start); -1 once a sync of it
// failed, since what reached the disk is not known.
std::int64_t FinishState::durableSamples(bool recordingSynced, std::int64_t samples) {
    return recordingSynced || finisher.recordingFd < 0 ? samples : -1;
}

// Syncs a block's raw data file; false with errno set.
bool FinishState::syncRawFile(const HandedBlock& block) {
    const RawFileAt raw = rawFolderEntry(block.name);
    FileDescriptor file(::openat(raw.dirFd, raw.name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    return file.fd >= 0 && files.dataSync(file.fd) == 0;
}

bool FinishState::loadBlock(const HandedBlock& block, const BlockSettings& settings) {
    const RawFileAt raw = rawFolderEntry(block.name);
    RawDataArray& array = finisher.array;
    if (array.rowCount != settings.rowCount || array.colCount != settings.colCount) {
        array = get(settings.rowCount, settings.colCount);
    } else {
        std::fill(array.cells.begin(), array.cells.end(), 0);
    }
    if (block.descriptor >= 0) {
        return fillArrayWithRawDataFrom(block.descriptor, block.size, array, settings.rowCount,
                                        settings.colCount);
    }
    return fillArrayWithRawDataAt(raw.dirFd, raw.name, array, settings.rowCount, settings.colCount);
}

// The record, the lines, their sync; see the top of the file. Answers how many blocks it
// finished.
std::size_t FinishState::finishBatch(std::span<const HandedBlock> blocks,
                                     const BlockSettings& settings, bool caughtUp,
                                     BlockOutcome& failed) {
    std::string texts[resultFileCount];
    std::vector<std::string> finished;
    // Each block's lines in texts, for its message: where they start and end in each.
    struct LinesAt {
        int number;
        std::int64_t line;
        std::int64_t first;
        std::int64_t last;
        std::size_t from[resultFileCount];
        std::size_t to[resultFileCount];
    };
    std::vector<LinesAt> linesAt;
    if (settings.publisher != nullptr) {
        finisher.publisher = settings.publisher;
    }
    bool anyLines = false;
    bool opened = false;
    std::int64_t line = 0;
    std::size_t loaded = 0;
    BlockOrigin origin = settings.origin;
    if (!collectGroupSync(false)) {
        failed = BlockOutcome::kept;
        return 0;
    }
    if (settings.recordingFd != finisher.recordingFd) {
        finisher.recordingFd = settings.recordingFd;
        finisher.recordingName = settings.recordingName != nullptr ? settings.recordingName : "";
        finisher.recordingFailed = false;
    }
    finisher.markersFd = settings.markersFd;
    // An input that cannot be read again: every raw data file of the batch is on disk before
    // any of its blocks is analysed, and before their lines can be; so are their samples, which
    // acquisition wrote into the recording before it handed the blocks over.
    std::size_t synced = blocks.size();
    for (std::size_t i = 0; settings.syncRawFiles && i < blocks.size(); ++i) {
        if (!syncRawFile(blocks[i])) {
            finisher.loadError = errno;
            synced = i;
            break;
        }
    }
    bool recordingSynced = settings.syncRawFiles && synced > 0 && syncRecording();
    for (; loaded < blocks.size(); ++loaded) {
        const HandedBlock& block = blocks[loaded];
        if (loaded == synced) {
            failed = BlockOutcome::unreadable;
            break;
        }
        if (!loadBlock(block, settings)) {
            finisher.loadError = errno;
            failed = BlockOutcome::unreadable;
            break;
        }
        const RawDataArray& array = finisher.array;
        if (finisher.run == 0 && settings.rowCount > 0) {
            finisher.run = array[0][0]; // the run's first block: its first record
        }
        if (!checkArrayFullyFill(array, settings.rowCount, settings.colCount)) {
            // No line: nothing to wait for.
            const RawFileAt raw = rawFolderEntry(block.name);
            files.unlinkAt(raw.dirFd, raw.name);
            continue;
        }
        if (!opened) {
            if (!ensureOpen(settings.rows)) {
                failed = BlockOutcome::kept;
                break;
            }
            opened = true;
            line = nextLine(settings.rows);
        }
        if (origin.run == 0) {
            origin.run = finisher.run;
        }
        const BlockLineFacts facts{array,
                                   settings.rowCount,
                                   settings.colCount,
                                   settings.step,
                                   settings.factor,
                                   block.number,
                                   line++,
                                   origin};
        LinesAt at{block.number, facts.line, array[0][0], array[settings.rowCount - 1][0], {}, {}};
        for (int i = 0; i < resultFileCount; ++i) {
            at.from[i] = texts[i].size();
            if ((settings.rows & resultRow(i)) != 0) {
                [[maybe_unused]] const bool lined = resultTable[i].writeLine(facts, texts[i]);
            }
            at.to[i] = texts[i].size();
        }
        if (settings.publisher != nullptr) {
            linesAt.push_back(at);
        }
        finished.emplace_back(block.name);
        anyLines = true;
    }
    if (!anyLines) {
        if (caughtUp || loaded < blocks.size()) {
            if (!settle(StatePhase::idle)) {
                failed = BlockOutcome::unsettled;
                return 0;
            }
        }
        return loaded;
    }

    // The blocks' messages, from their lines before a header goes in front of them.
    std::vector<std::pair<int, std::string>> messages;
    static const int powerAt = resultTableFind(powerDataFileName);
    static const int averageAt = resultTableFind(averageDataFileName);
    static const int bandAt = resultTableFind(bandPowerFileName);
    for (const LinesAt& at : linesAt) {
        const auto lineOf = [&](int i) {
            return i < 0 ? std::string_view()
                         : std::string_view(texts[i]).substr(at.from[i], at.to[i] - at.from[i]);
        };
        if (lineOf(powerAt).empty() || lineOf(averageAt).empty()) {
            continue; // a consumer of one statistic: no message of the block
        }
        messages.emplace_back(at.number, publishBlockMessage(at.line, origin.run, at.number,
                                                             at.first, at.last, lineOf(powerAt),
                                                             lineOf(averageAt), lineOf(bandAt)));
    }

    const bool grouped = settings.groupBlocks > 1;
    StateRecord record;
    record.phase = StatePhase::appending;
    record.first = blocks.front().number;
    // A group's end is not known when it opens: every raw data file from its first stays.
    record.last = grouped ? std::numeric_limits<int>::max() : blocks[loaded - 1].number;
    record.durableThrough = finisher.pendingThrough;
    record.durableEnd = finisher.pendingEnd;
    record.batchEnd = blocks[loaded - 1].inputEnd;
    record.run = origin.run;
    record.samples = finisher.pendingSamples;
    fillMarks(record);
    if (!finisher.groupOpen) {
        if (!writeRecord(record, true)) {
            failed = BlockOutcome::kept;
            return 0;
        }
        deletePending();
        finisher.groupOpen = grouped;
        finisher.groupRows = settings.rows;
    }

    for (int i = 0; i < resultFileCount; ++i) {
        OpenResult& open = finisher.files[i];
        if ((settings.rows & resultRow(i)) == 0) {
            continue;
        }
        if (texts[i].empty()) {
            continue;
        }
        if (resultTable[i].header != nullptr && open.size == 0) {
            texts[i].insert(0, resultTable[i].header);
        }
        if (!files.writeAll(open.file.fd, texts[i])) {
            const int err = errno;
            cutBack(settings.rows); // no partial line, and no line of one file alone
            if (finisher.groupOpen && (!closeGroup(settings.rows) || !settle(StatePhase::idle))) {
                failed = BlockOutcome::kept;
                return 0;
            }
            BlockSettings single = settings;
            single.groupBlocks = 1;
            if (loaded > 1) {
                // Block by block, so that those before the one that fails get their lines.
                std::size_t done = 0;
                while (done < loaded) {
                    const std::size_t one =
                        finishBatch(blocks.subspan(done, 1), single,
                                    caughtUp && done + 1 == blocks.size(), failed);
                    if (one == 0) {
                        return done;
                    }
                    done += one;
                }
                return loaded;
            }
            reportFileError(resultTable[i].name, err);
            failed = BlockOutcome::kept;
            return 0;
        }
    }
    for (auto& message : messages) {
        finisher.unpublished.push_back(std::move(message));
    }
    if (!grouped && !syncLines(settings.rows)) {
        cutBack(settings.rows);
        // Their lines are gone: the blocks are finished again, or kept.
        finisher.unpublished.resize(finisher.unpublished.size() - messages.size());
        failed = BlockOutcome::kept;
        return 0;
    }
    if (!grouped && !recordingSynced) {
        // A failure is the recording's own, said there; the lines are durable.
        recordingSynced = syncRecording();
    }
    const std::int64_t batchSamples =
        settings.tracksSamples ? static_cast<std::int64_t>(blocks[loaded - 1].samples) : -1;
    for (int i = 0; i < resultFileCount; ++i) {
        OpenResult& open = finisher.files[i];
        if ((settings.rows & resultRow(i)) != 0 && open.regular) {
            open.size += static_cast<std::int64_t>(texts[i].size());
            open.lines += std::count(texts[i].begin(), texts[i].end(), '\n');
        }
    }
    if (grouped) {
        for (std::string& name : finished) {
            finisher.groupMembers.push_back(std::move(name));
        }
        finisher.groupBlocks += static_cast<int>(loaded);
        finisher.groupLast = blocks[loaded - 1].number;
        finisher.groupEnd = blocks[loaded - 1].inputEnd;
        finisher.groupSamples = batchSamples;
        if (finisher.groupBlocks < settings.groupBlocks && loaded == blocks.size()) {
            return loaded; // synced with the group, or at the end of the run
        }
        // A full group while the sync before still runs stays open, up to twice its size, and
        // takes the next batch's blocks under the same record, rather than this thread waiting
        // for the disk.
        if (finisher.groupBlocks < 2 * settings.groupBlocks && loaded == blocks.size() &&
            groupSync.inFlight && !syncWorker.done()) {
            return loaded;
        }
        if (loaded == blocks.size()) {
            if (!syncGroupBehind(settings.rows, origin.run)) {
                failed = BlockOutcome::kept;
                return 0;
            }
            return loaded;
        }
        if (!closeGroup(settings.rows)) {
            // The record holds: the next start cuts the group's lines back and analyses its
            // blocks again, whose raw data files all stay.
            failed = BlockOutcome::kept;
            return 0;
        }
        // The next batch's record says the group is durable and lets its raw data files go, as
        // the end of the run does: a record of its own now would be one more sync a group.
        if (loaded < blocks.size() && !settle(StatePhase::idle)) {
            failed = BlockOutcome::unsettled;
            return loaded;
        }
        return loaded;
    }
    for (std::string& name : finished) {
        finisher.pendingDeletions.push_back(std::move(name));
    }
    finisher.pendingThrough = record.last;
    finisher.pendingEnd = record.batchEnd;
    finisher.pendingSamples = durableSamples(recordingSynced, batchSamples);
    publishDurable();
    if ((caughtUp || loaded < blocks.size()) && !settle(StatePhase::idle)) {
        failed = BlockOutcome::unsettled;
        return loaded; // their lines are durable; the next start deletes their files
    }
    return loaded;
}

// Publishes the messages of the blocks whose lines are now durable.
void FinishState::publishDurable() {
    while (!finisher.unpublished.empty() &&
           finisher.unpublished.front().first <= finisher.pendingThrough) {
        if (finisher.publisher != nullptr) {
            finisher.publisher->block(std::move(finisher.unpublished.front().second));
        }
        finisher.unpublished.pop_front();
    }
}

bool FinishState::settle(StatePhase phase) {
    if (!closeGroup(finisher.groupRows, phase == StatePhase::ended)) {
        return false;
    }
    if (finisher.pendingDeletions.empty() && phase != StatePhase::ended) {
        return true;
    }
    StateRecord record;
    record.phase = phase;
    record.durableThrough = finisher.pendingThrough;
    record.durableEnd = finisher.pendingEnd;
    record.run = finisher.record.run;
    record.samples = finisher.pendingSamples;
    fillMarks(record);
    if (!writeRecord(record, true)) {
        return false;
    }
    deletePending(phase == StatePhase::ended);
    return true;
}

void FinishState::close() {
    // A group sync still running ends first; what it wrote holds for the next start.
    syncWorker.stop();
    groupSync = GroupSync{};
    for (OpenResult& open : finisher.files) {
        open = OpenResult{};
    }
    finisher = Finisher{};
    std::fill(std::begin(startMarks), std::end(startMarks), FileMark{});
}

BlockFinish::BlockFinish(OutputFiles& files) : state_(std::make_unique<FinishState>(files)) {}

BlockFinish::~BlockFinish() = default;

FinishOpen BlockFinish::open() {
    FinishState& s = *state_;
    for (int i = 0; i < resultFileCount; ++i) {
        struct stat info {};
        s.finisher.inUse = false;
        if (::stat(resultTable[i].name, &info) == 0 && S_ISREG(info.st_mode) && !s.stillNamed(i) &&
            !s.openResult(i)) {
            return s.finisher.inUse ? FinishOpen::inUse : FinishOpen::failed;
        }
    }
    return FinishOpen::ok;
}

void BlockFinish::close() {
    state_->close();
}

std::size_t BlockFinish::batch(std::span<const HandedBlock> blocks, const BlockSettings& settings,
                               bool caughtUp, BlockOutcome& failed) {
    if (blocks.empty()) {
        return 0;
    }
    const std::size_t done = state_->finishBatch(blocks, settings, caughtUp, failed);
    if (done < blocks.size() && failed == BlockOutcome::unreadable) {
        errno = state_->finisher.loadError;
    }
    return done;
}

bool BlockFinish::settle() {
    return state_->settle(StatePhase::idle);
}

bool BlockFinish::end() {
    return state_->settle(StatePhase::ended);
}

bool BlockFinish::noteKept(int last, std::uint64_t inputEnd) {
    FinishState& s = *state_;
    if (!s.collectGroupSync(true)) {
        return false;
    }
    // The record as it stands, whatever it says is in flight, with the note added.
    StateRecord record = s.finisher.record;
    record.keptThrough = last;
    record.keptEnd = inputEnd;
    return s.writeRecord(record, true);
}

void BlockFinish::durable(int& through, std::uint64_t& end, std::int64_t& samples) const {
    through = state_->finisher.pendingThrough;
    end = state_->finisher.pendingEnd;
    samples = state_->finisher.pendingSamples;
}

void BlockFinish::shareDeletions(bool on) {
    state_->shareDeletions(on);
}

bool BlockFinish::deleteShared() {
    return state_->deleteShared();
}

Recovery BlockFinish::recoverLeftovers(const BlockSettings& settings, const StateTail& next) {
    return state_->recover(settings, next);
}

bool BlockFinish::recoveredAnything() const {
    return state_->recoveredAnything;
}

const ReplayCut& BlockFinish::recoveredReplay() const {
    return state_->recoveredReplay;
}

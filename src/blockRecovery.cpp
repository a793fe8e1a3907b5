// DESIGN
//
// Who owns what: while the folder is open (rawFolder), the process holds an exclusive flock on
// ../RawDataFiles itself, one on the working directory, and one on each result file it appends
// to, so that no second process can write, analyse or delete its files, or append to its result
// files through a link. Only the consumer thread (and start-up, before any thread exists)
// appends result lines, writes the state record and decides which raw data files go; the one
// record it leaves to another thread is a replay group's, below, and it writes none while that
// one is being written. While a run's threads run, the consumer shares the deletions step 2 and
// 4 below allow, up to 64 files: whichever thread would otherwise wait deletes them (see Chores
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
// lines are appended under one record for a group of 64 blocks, with its raw data files kept,
// since they can be made again from the recording. A full group is synced behind the consumer, on
// the sync worker (syncWorker.hpp), while the consumer appends the next group's lines under the
// same record: the worker syncs every result file, then writes and syncs the record "appending
// from the next block, from the sizes through the group; durable through its last". The group's
// raw data files go once the consumer has taken that in. One group sync runs at a time, and the
// end's record closes the last group.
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
//   samples, and the start says by how many it falls short of the lines.
#include "blockRecovery.hpp"

#include "errorOutput.hpp"
#include "fileDescriptor.hpp"
#include "fileGestion.hpp"
#include "getArray.hpp"
#include "resultScan.hpp"
#include "syncWorker.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A result file held open for the run.
struct OpenResult {
    FileDescriptor file;
    bool regular = false;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    /// Its lines; -1 until known, from what the start found or by counting them.
    std::int64_t lines = -1;
};

// The consumer's side of the run: what the next record must say, the result files, and the raw
// data files whose lines are durable but whose deletion waits for a record that says so.
struct Finisher {
    bool stateLoaded = false;
    StateRecord record;
    OpenResult files[resultFileCount];
    std::vector<std::string> pendingDeletions;
    int pendingThrough = 0;
    std::uint64_t pendingEnd = 0;
    /// The recording's samples up to block pendingThrough, on stable storage; -1 when unknown.
    std::int64_t pendingSamples = -1;
    /// The run's recording, and whether one of its syncs failed: no record then counts more of
    /// its samples durable.
    int recordingFd = -1;
    std::string recordingName;
    bool recordingFailed = false;
    std::int64_t run = 0;
    RawDataArray array;
    /// errno of the latest load that failed.
    int loadError = 0;
    /// The latest result file that could not be opened is locked by another process.
    bool inUse = false;
    /// A replay's group: blocks whose lines are appended under one record and not synced yet.
    bool groupOpen = false;
    int groupBlocks = 0;
    int groupLast = 0;
    std::uint64_t groupEnd = 0;
    std::int64_t groupSamples = -1;
    std::vector<std::string> groupMembers;
};

Finisher finisher;

// A full group of a replay, synced on the sync worker while the consumer appends the next
// group's lines: its lines, then the record that says they are durable and that the lines after
// them are appended from the sizes they had. Only then may its raw data files go. While it runs,
// the record on disk is the one before, which names every raw data file since an earlier point,
// all still there; the consumer writes no record of its own until it has collected the sync.
struct GroupSync {
    bool inFlight = false;
    /// The result files, duplicated: the consumer may reopen its own meanwhile.
    FileDescriptor files[resultFileCount];
    int stateFd = -1;
    /// The recording, duplicated, and why its sync failed (the record then counts no samples).
    FileDescriptor recording;
    int recordingError = 0;
    /// Durable through the group's last block, which its raw data files' deletion follows.
    StateRecord record;
    std::vector<std::string> members;
    /// What failed: a result file (its row), or the record (resultFileCount); -1 for nothing.
    int failedAt = -1;
    int error = 0;
};

GroupSync groupSync;
SyncWorker syncWorker;

// Syncs the data of each file of fds that is not -1, in order: the write-back of all of them is
// started first, so that their writes go to the disk together rather than one sync after the
// other. Answers the index of the first that failed, errno set, or -1.
int syncData(const int (&fds)[resultFileCount]) {
    for (int fd : fds) {
        if (fd >= 0) {
            // Only a start: the sync below is what makes the data durable, and says any error.
            ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        }
    }
    for (int i = 0; i < resultFileCount; ++i) {
        if (fds[i] >= 0 && ::fdatasync(fds[i]) != 0) {
            return i;
        }
    }
    return -1;
}

void runGroupSync(GroupSync& sync) {
    int fds[resultFileCount];
    for (int i = 0; i < resultFileCount; ++i) {
        fds[i] = sync.files[i].fd;
    }
    if (const int failed = syncData(fds); failed >= 0) {
        sync.failedAt = failed;
        sync.error = errno;
        return;
    }
    if (sync.recording.fd >= 0 && ::fdatasync(sync.recording.fd) != 0) {
        // The recording's own failure: the lines are durable all the same.
        sync.recordingError = errno;
        sync.record.samples = -1;
    }
    if (sync.stateFd >= 0 && !blockStateWriteRecord(sync.stateFd, sync.record, true)) {
        sync.failedAt = resultFileCount;
        sync.error = errno;
    }
}

// The leftovers finished at start as one batch, at most.
constexpr std::size_t maxRecoveryBatch = 64;

std::string folderEntryPath(std::string_view name) {
    std::string path(rawFolderName);
    path += '/';
    path += name;
    return path;
}

bool isResourceError(int err) {
    return err == EMFILE || err == ENFILE || err == ENOMEM || err == EAGAIN || err == EINTR;
}

// The state record as the file holds it, once per run. Says nothing.
void loadState() {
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
bool writeRecord(StateRecord record, bool sync) {
    if (!collectGroupSync(true)) {
        return false;
    }
    loadState();
    record.sequence = finisher.record.sequence;
    if (rawFolderStateFd() < 0) {
        finisher.record = record;
        return true; // no state file to keep: nothing to say to the next start
    }
    if (!blockStateWriteRecord(rawFolderStateFd(), record, sync)) {
        reportFileError(rawFolderStateName(), errno);
        return false;
    }
    finisher.record = record;
    return true;
}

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

// The result files locked before the recovery at start, held through it so that no other
// process can take them in between: opening one of them again takes the same open file, and
// with it the lock.
OpenResult heldResults[resultFileCount];

// Each result file as the start left it, its lines known: a file opened with that inode and size
// has those lines, and is not read to count them.
FileMark startMarks[resultFileCount];

// Opens row i's file for appending and locks it for the run. Says why on standard error.
bool openResult(int i) {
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
bool stillNamed(int i) {
    const OpenResult& open = finisher.files[i];
    struct stat info {};
    return open.file.fd >= 0 && ::stat(resultTable[i].name, &info) == 0 &&
           static_cast<std::uint64_t>(info.st_dev) == open.dev &&
           static_cast<std::uint64_t>(info.st_ino) == open.ino;
}

// Knows the lines of row i's open file: those the start found when it is the same file, of the
// same size; otherwise counted. Says why on standard error when it cannot.
bool ensureLines(int i) {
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
bool ensureOpen(ResultRows rows) {
    for (int i = 0; i < resultFileCount; ++i) {
        if ((rows & resultRow(i)) != 0 && ((!stillNamed(i) && !openResult(i)) || !ensureLines(i))) {
            return false;
        }
    }
    return true;
}

std::int64_t mtimeOf(const struct stat& info) {
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

// What the record says of every result file: those open as they stand now, the others as the
// start left them.
void fillMarks(StateRecord& record) {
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
std::int64_t nextLine(ResultRows rows) {
    for (int i = 0; i < resultFileCount; ++i) {
        if ((rows & resultRow(i)) != 0 && resultTable[i].kind == LineKind::perBlock) {
            return finisher.files[i].lines + 1;
        }
    }
    return 1;
}

// Cuts the files back to the sizes they had before the batch being appended.
void cutBack(ResultRows rows) {
    for (int i = 0; i < resultFileCount; ++i) {
        const OpenResult& open = finisher.files[i];
        if ((rows & resultRow(i)) != 0 && open.file.fd >= 0 && open.regular && open.size >= 0) {
            [[maybe_unused]] int ignored = ::ftruncate(open.file.fd, open.size);
        }
    }
}

// Syncs the lines appended under the open record; their raw data files may go once a record
// says so. Says why on standard error when it fails.
bool syncLines(ResultRows rows) {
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
bool syncRecording() {
    if (finisher.recordingFd < 0 || finisher.recordingFailed) {
        return false;
    }
    if (::fdatasync(finisher.recordingFd) != 0) {
        finisher.recordingFailed = true;
        reportFileError(finisher.recordingName,
                        std::string(std::strerror(errno)) +
                            "; the result lines go on, but the recording's samples from here may "
                            "not be on the disk");
        return false;
    }
    return true;
}

// The samples a record may say are durable with the lines up to a block: the block's, when the
// recording was synced with them (or there is none to sync, at the start); -1 once a sync of it
// failed, since what reached the disk is not known.
std::int64_t durableSamples(bool recordingSynced, std::int64_t samples) {
    return recordingSynced || finisher.recordingFd < 0 ? samples : -1;
}

// Ends a replay's group: its lines synced, its raw data files free to go. The group sync still
// running, if any, is waited for after this group's lines are synced, so that the two syncs run
// at once; when ending, the shared raw data files, whose lines are durable, go while it runs.
bool closeGroup(ResultRows rows, bool ending = false) {
    if (!finisher.groupOpen) {
        return collectGroupSync(true);
    }
    finisher.groupOpen = false;
    // Nothing appended since the group's last sync: nothing to sync again.
    const bool synced = finisher.groupBlocks == 0 || syncLines(rows);
    const bool appended = finisher.groupBlocks > 0;
    const bool recordingSynced = synced && appended && syncRecording();
    while (synced && ending && groupSync.inFlight && !syncWorker.done() &&
           blockFinishDeleteShared()) {
    }
    if (!collectGroupSync(true) || !synced) {
        return false;
    }
    for (std::string& name : finisher.groupMembers) {
        finisher.pendingDeletions.push_back(std::move(name));
    }
    finisher.groupMembers.clear();
    finisher.groupBlocks = 0;
    finisher.pendingThrough = finisher.groupLast;
    finisher.pendingEnd = finisher.groupEnd;
    if (appended) {
        // Otherwise the group sync just taken in said them.
        finisher.pendingSamples = durableSamples(recordingSynced, finisher.groupSamples);
    }
    return true;
}

ResultRows groupRows = allResultRows;

// Empties a raw data file whose lines are durable when another name still leads to it (a hard
// link, which a co-user can make where the kernel lets anyone link to others' files), so that no
// start takes that name for a block. Says so on standard error.
void emptyLinked(int fd, const std::string& name, nlink_t links) {
    if (::ftruncate(fd, 0) != 0) {
        reportFileError(name, errno);
        return;
    }
    reportFileError(name, "had " + std::to_string(links) +
                              " names (a hard link to it); emptied as it was deleted, since its "
                              "lines are in the result files, so that no other name of it is "
                              "ever a block");
}

// Deletes a raw data file whose lines are durable.
void deleteRawFile(const std::string& name) {
    const RawFileAt raw = rawFolderEntry(name.c_str());
    if (!rawFolderShared()) {
        // No other user can make a name in the folder that the next start would take for a
        // block; a link elsewhere is none of the folder's.
        if (::unlinkat(raw.dirFd, raw.name, 0) != 0 && errno != ENOENT) {
            reportFileError(name, errno); // the record covers it: the next start deletes it
        }
        return;
    }
    // Held open through the deletion, so that a name linked to it up to the last instant is
    // seen once its own is gone.
    const FileDescriptor file(
        ::openat(raw.dirFd, raw.name, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat info {};
    const bool opened = file.fd >= 0 && ::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode);
    bool emptied = false;
    if (opened && info.st_nlink > 1) {
        emptyLinked(file.fd, name, info.st_nlink);
        emptied = true;
    }
    if (::unlinkat(raw.dirFd, raw.name, 0) != 0 && errno != ENOENT) {
        // The record covers it: the next start deletes it.
        reportFileError(name, errno);
        return;
    }
    if (opened && !emptied && ::fstat(file.fd, &info) == 0 && info.st_nlink > 0) {
        // Linked in the instant before its deletion.
        emptyLinked(file.fd, name, info.st_nlink + 1);
    }
}

// Raw data files whose lines a synced record says are durable, left to whichever thread has
// nothing else to do: acquisition while it waits for the consumer, the consumer before it waits
// for blocks. Past sharedDeletionLimit of them the consumer deletes the rest itself.
struct SharedDeletions {
    std::mutex mutex;
    /// Oldest first: the files go in the order their lines became durable.
    std::deque<std::string> names;
    bool on = false;
};
SharedDeletions shared;
constexpr std::size_t sharedDeletionLimit = 64;

// Deletes the raw data files a synced record says have durable lines, or shares them; at the
// end, shares them all, for the last deletions on two threads.
void deletePending(bool ending = false) {
    if (!shared.on) {
        for (const std::string& name : finisher.pendingDeletions) {
            deleteRawFile(name);
        }
        finisher.pendingDeletions.clear();
        return;
    }
    std::vector<std::string> excess;
    {
        const std::lock_guard<std::mutex> lock(shared.mutex);
        for (std::string& name : finisher.pendingDeletions) {
            shared.names.push_back(std::move(name));
        }
        while (!ending && shared.names.size() > sharedDeletionLimit) {
            excess.push_back(std::move(shared.names.front()));
            shared.names.pop_front();
        }
    }
    finisher.pendingDeletions.clear();
    for (const std::string& name : excess) {
        deleteRawFile(name);
    }
}

// Takes in the group sync once it has finished, or waits for it: its raw data files go, as the
// record it wrote says they may. False when it failed (said on standard error): the record
// before it holds, and every raw data file that one names stays.
bool collectGroupSync(bool wait) {
    GroupSync& sync = groupSync;
    if (!sync.inFlight || (!wait && !syncWorker.done())) {
        return true;
    }
    syncWorker.wait();
    GroupSync done = std::move(sync);
    sync = GroupSync{};
    if (done.failedAt >= 0) {
        reportFileError(done.failedAt < resultFileCount ? resultTable[done.failedAt].name
                                                        : rawFolderStateName(),
                        done.error);
        return false;
    }
    if (done.recordingError != 0 && !finisher.recordingFailed) {
        finisher.recordingFailed = true;
        reportFileError(finisher.recordingName,
                        std::string(std::strerror(done.recordingError)) +
                            "; the result lines go on, but the recording's samples from here may "
                            "not be on the disk");
    }
    finisher.record = done.record;
    for (std::string& name : done.members) {
        finisher.pendingDeletions.push_back(std::move(name));
    }
    finisher.pendingThrough = done.record.durableThrough;
    finisher.pendingEnd = done.record.durableEnd;
    finisher.pendingSamples = done.record.samples;
    deletePending();
    return true;
}

// Hands a full group to the sync worker, and goes on with the group open: the lines appended
// from now on are those of the record it writes. False when the sync before failed (said).
bool syncGroupBehind(ResultRows rows, std::int64_t run) {
    if (!collectGroupSync(true)) {
        return false;
    }
    loadState();
    GroupSync& sync = groupSync;
    StateRecord record;
    record.sequence = finisher.record.sequence;
    record.phase = StatePhase::appending;
    record.first = finisher.groupLast + 1;
    record.last = std::numeric_limits<int>::max();
    record.durableThrough = finisher.groupLast;
    record.durableEnd = finisher.groupEnd;
    record.batchEnd = finisher.groupEnd;
    record.run = run;
    record.samples = finisher.groupSamples;
    fillMarks(record);
    for (int i = 0; i < resultFileCount; ++i) {
        const OpenResult& open = finisher.files[i];
        if ((rows & resultRow(i)) == 0 || !open.regular || open.file.fd < 0) {
            continue;
        }
        sync.files[i] = FileDescriptor(::fcntl(open.file.fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        if (sync.files[i].fd < 0) {
            // No descriptor to spare: synced here, as a group closes at the end.
            sync = GroupSync{};
            return closeGroup(rows);
        }
    }
    sync.stateFd = rawFolderStateFd();
    if (finisher.recordingFd >= 0 && !finisher.recordingFailed) {
        sync.recording =
            FileDescriptor(::fcntl(finisher.recordingFd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        if (sync.recording.fd < 0) {
            sync = GroupSync{};
            return closeGroup(rows);
        }
    } else if (finisher.recordingFd >= 0) {
        record.samples = -1;
    }
    sync.record = record;
    sync.members = std::move(finisher.groupMembers);
    finisher.groupMembers.clear();
    finisher.groupBlocks = 0;
    sync.inFlight = true;
    syncWorker.start([] { runGroupSync(groupSync); });
    return true;
}

// Syncs a block's raw data file; false with errno set.
bool syncRawFile(const HandedBlock& block) {
    const RawFileAt raw = rawFolderEntry(block.name);
    FileDescriptor file(::openat(raw.dirFd, raw.name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    return file.fd >= 0 && ::fdatasync(file.fd) == 0;
}

bool loadBlock(const HandedBlock& block, const BlockSettings& settings) {
    const RawFileAt raw = rawFolderEntry(block.name);
    RawDataArray& array = finisher.array;
    if (array.rowCount != settings.rowCount || array.colCount != settings.colCount) {
        array = get(settings.rowCount, settings.colCount);
    } else {
        std::fill(array.cells.begin(), array.cells.end(), 0);
    }
    return fillArrayWithRawDataAt(raw.dirFd, raw.name, array, settings.rowCount, settings.colCount);
}

// The record, the lines, their sync; see the top of the file. Answers how many blocks it
// finished.
std::size_t finishBatch(std::span<const HandedBlock> blocks, const BlockSettings& settings,
                        bool caughtUp, BlockOutcome& failed) {
    std::string texts[resultFileCount];
    std::vector<std::string> finished;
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
            ::unlinkat(raw.dirFd, raw.name, 0);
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
        for (int i = 0; i < resultFileCount; ++i) {
            if ((settings.rows & resultRow(i)) != 0) {
                [[maybe_unused]] const bool lined = resultTable[i].writeLine(facts, texts[i]);
            }
        }
        finished.emplace_back(block.name);
        anyLines = true;
    }
    if (!anyLines) {
        if (caughtUp || loaded < blocks.size()) {
            if (!blockFinishSettle()) {
                failed = BlockOutcome::unsettled;
                return 0;
            }
        }
        return loaded;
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
        groupRows = settings.rows;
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
        if (!writeAll(open.file.fd, texts[i])) {
            const int err = errno;
            cutBack(settings.rows); // no partial line, and no line of one file alone
            if (finisher.groupOpen && (!closeGroup(settings.rows) || !blockFinishSettle())) {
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
    if (!grouped && !syncLines(settings.rows)) {
        cutBack(settings.rows);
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
        if (loaded < blocks.size() && !blockFinishSettle()) {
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
    if ((caughtUp || loaded < blocks.size()) && !blockFinishSettle()) {
        failed = BlockOutcome::unsettled;
        return loaded; // their lines are durable; the next start deletes their files
    }
    return loaded;
}

// ---------------------------------------------------------------------------------------------
// Recovery at start.

/// What an entry named as a raw data file is. Only the user's own regular files are blocks: the
/// others are never read, renamed or deleted.
enum class Leftover { complete, incomplete, unreadable, malformed, foreign, other };

struct LeftoverFile {
    int number = 0;
    std::string name;
    Leftover state = Leftover::incomplete;
    int error = 0;
    /// For a malformed one: the row that does not parse.
    long badRow = 0;
    uid_t owner = 0;
    /// Its first row's timestamp.
    std::int64_t firstStamp = 0;
    /// The names that lead to it; left alone when another name does.
    nlink_t links = 1;
    bool linked() const { return links > 1; }
};

// Past this size a file cannot be a block of ours.
constexpr std::size_t leftoverLimit = 16 * 1024 * 1024;

// Whether a row is fields of plain signed decimal, as acquisition prints them.
bool rowParses(std::string_view row, int colCount) {
    int fields = 0;
    while (true) {
        const std::size_t end = std::min(row.find(','), row.size());
        std::string_view field = row.substr(0, end);
        if (!field.empty() && field.front() == '-') {
            field.remove_prefix(1);
        }
        if (field.empty() || field.size() > 19 ||
            field.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
        ++fields;
        if (end == row.size()) {
            break;
        }
        row.remove_prefix(end + 1);
    }
    return fields == colCount;
}

// Complete only with rowCount whole lines, each ended by a line feed and each parsing.
Leftover classifyLeftover(LeftoverFile& leftover, int rowCount, int colCount) {
    // Whose and what it is, before anything opens it: another user's entry of any kind, and a
    // link, a FIFO or a directory of the user's own, are left alone.
    struct stat named {};
    if (::fstatat(rawFolderFd(), leftover.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        leftover.error = errno;
        return errno == ENOENT ? Leftover::other : Leftover::unreadable;
    }
    leftover.owner = named.st_uid;
    if (named.st_uid != ::geteuid()) {
        return Leftover::foreign;
    }
    if (!S_ISREG(named.st_mode)) {
        return Leftover::other;
    }
    // Not followed, and non-blocking: what takes the name's place meanwhile must not hold the
    // start up.
    FileDescriptor file(::openat(rawFolderFd(), leftover.name.c_str(),
                                 O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (file.fd < 0) {
        leftover.error = errno;
        return errno == ELOOP ? Leftover::other : Leftover::unreadable;
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
        leftover.error = errno;
        return Leftover::unreadable;
    }
    if (!S_ISREG(info.st_mode) || info.st_ino != named.st_ino || info.st_uid != ::geteuid()) {
        return Leftover::other; // replaced under the start: not the file looked at
    }
    leftover.links = info.st_nlink;
    if (info.st_nlink > 1) {
        // Another name leads to it, which could make its block twice: never read as a block.
        return Leftover::other;
    }
    if (static_cast<std::size_t>(info.st_size) > leftoverLimit) {
        return Leftover::incomplete;
    }
    std::string text;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t got = ::read(file.fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            leftover.error = errno;
            return Leftover::unreadable;
        }
        if (got == 0) {
            break;
        }
        text.append(buffer.data(), static_cast<std::size_t>(got));
        if (text.size() > leftoverLimit) {
            return Leftover::incomplete;
        }
    }
    if (text.empty() || text.back() != '\n' ||
        std::count(text.begin(), text.end(), '\n') != rowCount) {
        return Leftover::incomplete;
    }
    std::string_view rows = text;
    for (long row = 1; !rows.empty(); ++row) {
        const std::size_t end = rows.find('\n');
        const std::string_view line = rows.substr(0, end);
        if (row == 1) {
            leftover.firstStamp =
                parseField(line.data(), line.data() + std::min(line.find(','), line.size()));
        }
        if (!rowParses(line, colCount)) {
            leftover.badRow = row;
            return Leftover::malformed;
        }
        rows.remove_prefix(end + 1);
    }
    return Leftover::complete;
}

// The raw data files in the folder, in the order of their numbers. Says why on standard error
// when the folder cannot be listed.
bool listLeftovers(std::vector<LeftoverFile>& leftovers) {
    FileDescriptor listing(::dup(rawFolderFd()));
    DIR* dir = listing.fd >= 0 ? ::fdopendir(listing.fd) : nullptr;
    if (dir == nullptr) {
        reportFileError(rawFolderName, errno);
        return false;
    }
    listing.release(); // closedir closes it
    ::rewinddir(dir);
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const int number = rawDataFileNumber(entry->d_name);
        if (number > 0) {
            LeftoverFile leftover;
            leftover.number = number;
            leftover.name = entry->d_name;
            leftovers.push_back(std::move(leftover));
        }
        errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) {
        reportFileError(rawFolderName, err);
        return false;
    }
    std::sort(leftovers.begin(), leftovers.end(),
              [](const LeftoverFile& a, const LeftoverFile& b) { return a.number < b.number; });
    return true;
}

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

// A result file as the start finds it, opened for reading; absent when missing or not a regular
// file.
struct ResultAtStart {
    FileDescriptor file;
    bool present = false;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
    /// Its lines, once known: from the record when it vouches for the file, or counted.
    std::int64_t lines = -1;
    /// Counted in one pass over the whole file, which found these.
    bool scanned = false;
    ResultScan scan;
};

// Opens a result file for the start's checks. Says why on standard error when it cannot.
bool openAtStart(const char* name, ResultAtStart& result) {
    result = ResultAtStart{};
    FileDescriptor file(::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (file.fd < 0) {
        if (errno == ENOENT || errno == ELOOP) {
            return true;
        }
        reportFileError(name, errno);
        return false;
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
        reportFileError(name, errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        return true;
    }
    result.present = true;
    result.ino = info.st_ino;
    result.size = static_cast<std::int64_t>(info.st_size);
    result.mtimeNs = mtimeOf(info);
    result.file = std::move(file);
    return true;
}

// Counts a file's lines in one pass over it, unless done. Says why when it cannot.
bool scanAtStart(const char* name, ResultAtStart& result) {
    if (result.scanned || !result.present) {
        return true;
    }
    if (!resultScanWhole(result.file.fd, result.size, result.scan)) {
        reportFileError(name, errno);
        return false;
    }
    result.scanned = true;
    result.lines = result.scan.lines;
    return true;
}

// Cuts a result file back to size and syncs it. Says why on standard error when it cannot.
bool truncateResult(const char* name, std::int64_t size) {
    FileDescriptor file(::open(name, O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (file.fd < 0 || ::ftruncate(file.fd, size) != 0 || ::fdatasync(file.fd) != 0) {
        reportFileError(name, errno);
        return false;
    }
    return true;
}

// Cuts each result file that is still the recorded one back to its recorded size; matched says
// whether every recorded file was found. The inode alone identifies a file: a file system may
// come back under another device number after a reboot.
bool cutBackToRecord(const StateRecord& record, bool& matched) {
    matched = true;
    for (int i = 0; i < resultFileCount; ++i) {
        const FileMark& mark = record.marks[i];
        struct stat info {};
        if (mark.size < 0) {
            continue;
        }
        if (::lstat(resultTable[i].name, &info) != 0 || !S_ISREG(info.st_mode) ||
            static_cast<std::uint64_t>(info.st_ino) != mark.ino) {
            matched = false;
            continue;
        }
        if (info.st_size > mark.size && !truncateResult(resultTable[i].name, mark.size)) {
            return false;
        }
    }
    return true;
}

std::string plural(std::int64_t count, std::string_view one) {
    std::string text = std::to_string(count) + " ";
    text += one;
    if (count != 1) {
        text += 's';
    }
    return text;
}

// What a cut can leave at a result file's end: NUL bytes of pages whose size reached the disk
// before their data, after whole lines or in the middle of one. Those are cut back, to the end of
// the last whole line. Anything else out of place is a user's business. A file the record vouches
// for (vouched) is known whole up to its size, and only its last byte is read; any other is read
// once, whole. Says why on standard error; false when the start must stop.
bool repairTail(const char* name, ResultAtStart& result, bool vouched, bool& cut, bool checkOnly) {
    cut = false;
    if (!result.present || result.size == 0) {
        return true;
    }
    if (vouched && !result.scanned) {
        bool ended = false;
        if (!resultScanEndsLine(result.file.fd, result.size, ended)) {
            reportFileError(name, errno);
            return false;
        }
        if (ended) {
            return true;
        }
        // Not what the record says was written: the whole file is looked at.
    }
    if (!scanAtStart(name, result)) {
        return false;
    }
    const ResultScan& scan = result.scan;
    const std::int64_t nulAt = scan.lastNonNul + 1;
    std::int64_t keep = scan.size;
    if (nulAt < scan.size) {
        // The partial line the NUL bytes follow went with them.
        keep = scan.lastNewline + 1;
    }
    if (scan.firstNul >= 0 && scan.firstNul < keep) {
        reportFileError(name, "byte " + std::to_string(scan.firstNul + 1) +
                                  ": a NUL byte inside the file; captorpipe cuts back only what "
                                  "a cut leaves at its end. Remove the damaged lines, keeping the "
                                  "files line for line in step, and start again");
        return false;
    }
    if (keep == scan.size && scan.lastNewline != scan.size - 1) {
        reportFileError(name, "byte " + std::to_string(scan.lastNewline + 2) +
                                  ": a last line without its line feed; captorpipe never cuts a "
                                  "line it did not write. End the line or remove it, and start "
                                  "again");
        return false;
    }
    if (keep == scan.size || checkOnly) {
        return true;
    }
    if (!truncateResult(name, keep)) {
        return false;
    }
    cut = true;
    reportFileError(name, plural(scan.size - keep, "byte") +
                              " left at its end by a cut cut back (" +
                              plural(scan.size - nulAt, "NUL byte") + ")");
    // The lines counted are those before the NUL bytes: all of them stay.
    result.size = keep;
    return true;
}

// Cuts a file back by its last count lines. Says why when it cannot.
bool dropLastLines(const char* name, ResultAtStart& result, std::int64_t count) {
    std::int64_t end = result.size;
    std::string line;
    for (std::int64_t i = 0; i < count && end > 0; ++i) {
        std::int64_t start = 0;
        if (!resultScanLineBefore(result.file.fd, end, line, start)) {
            reportFileError(name, errno);
            return false;
        }
        end = start;
    }
    if (end == result.size) {
        return true;
    }
    if (!truncateResult(name, end)) {
        return false;
    }
    result.size = end;
    result.lines -= count;
    return true;
}

// The block index describes lines that exist: its lines past the result files' end go.
enum class InStep { ok, failed, damaged };

// A numbered file (the block index among them) describes lines that exist: after a cut, its lines
// past the result files' end go; otherwise such a line is no crash's doing, and stops the start.
// Read from its end, a line at a time, as far as such lines go.
InStep keepNumberedInStep(int index, ResultAtStart& result, std::int64_t resultLines,
                          bool afterCut) {
    if (!result.present) {
        return InStep::ok;
    }
    const char* name = resultTable[index].name;
    const char* what = index == resultTableFind(blockIndexFileName) ? "index lines" : "lines";
    std::int64_t keep = result.size;
    std::int64_t dropped = 0;
    std::string line;
    while (keep > 0) {
        std::int64_t start = 0;
        if (!resultScanLineBefore(result.file.fd, keep, line, start)) {
            reportFileError(name, errno);
            return InStep::failed;
        }
        const std::int64_t number = parseField(line.data(), line.data() + line.size());
        if (start == 0 || number <= resultLines) {
            break; // the header, or a line of a block that has its lines
        }
        if (!afterCut) {
            reportFileError(name, "byte " + std::to_string(start + 1) +
                                      ": a line for result line " + std::to_string(number) +
                                      ", past the result files' " + std::to_string(resultLines) +
                                      "; captorpipe never cuts a line it did not write. Remove "
                                      "the " +
                                      what +
                                      " past the result files' end, and start "
                                      "again");
            return InStep::damaged;
        }
        keep = start;
        ++dropped;
    }
    if (keep == result.size) {
        return InStep::ok;
    }
    if (!truncateResult(name, keep)) {
        return InStep::failed;
    }
    result.size = keep;
    if (result.lines >= 0) {
        result.lines -= dropped;
    }
    return InStep::ok;
}

// Without a record that fits, a power line with no average line beside it can only be the first
// half of an interrupted finish, of the block that is still waiting: it is cut back. After NUL
// bytes were cut, the line-per-block files are cut back to the shortest, since the lines of one
// block are written together. Files out of step otherwise are a user's doing: the start stops.
// Says why on standard error.
InStep keepInStep(ResultAtStart (&results)[resultFileCount], bool afterCut, bool loneFirstRule) {
    std::int64_t counts[resultFileCount];
    std::int64_t fewest = -1;
    std::int64_t most = -1;
    for (int i = 0; i < resultFileCount; ++i) {
        counts[i] = -1;
        if (resultTable[i].kind != LineKind::perBlock || !results[i].present) {
            continue;
        }
        if (results[i].lines < 0 && !scanAtStart(resultTable[i].name, results[i])) {
            return InStep::failed;
        }
        counts[i] = results[i].lines;
        fewest = fewest < 0 ? counts[i] : std::min(fewest, counts[i]);
        most = std::max(most, counts[i]);
    }
    if (fewest < 0) {
        return InStep::ok;
    }
    const bool loneFirst = loneFirstRule && counts[0] >= 0 && counts[0] == fewest + 1 &&
                           counts[0] == most &&
                           std::count(counts, counts + resultFileCount, most) == 1;
    if (fewest != most && !afterCut && !loneFirst) {
        std::string what;
        for (int i = 0; i < resultFileCount; ++i) {
            if (counts[i] >= 0) {
                what += (what.empty() ? "" : ", ") + plural(counts[i], "line") + " in " +
                        resultTable[i].name;
            }
        }
        reportFileError(
            resultTable[0].name,
            "the result files are not in step (" + what +
                "), which no crash leaves; line N of each must describe the same "
                "block. Remove the lines of the blocks one file lacks, and start again");
        return InStep::damaged;
    }
    if (fewest != most) {
        for (int i = 0; i < resultFileCount; ++i) {
            if (counts[i] > fewest &&
                !dropLastLines(resultTable[i].name, results[i], counts[i] - fewest)) {
                return InStep::failed;
            }
            if (counts[i] > fewest && afterCut) {
                reportFileError(resultTable[i].name,
                                plural(counts[i] - fewest, "line") +
                                    " of blocks whose other lines a cut took cut back, to keep "
                                    "the result files in step");
            }
        }
    }
    for (int i = 0; i < resultFileCount; ++i) {
        if (resultTable[i].kind == LineKind::numbered) {
            const InStep step = keepNumberedInStep(i, results[i], fewest, afterCut || loneFirst);
            if (step != InStep::ok) {
                return step;
            }
        }
    }
    return InStep::ok;
}

// A leftover that cannot be read, or whose rows do not parse: renamed out of the numbering unless
// the cause may pass. Says so on standard error either way; true when it was renamed.
bool setAside(const LeftoverFile& leftover) {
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
    if (::renameat(rawFolderFd(), leftover.name.c_str(), rawFolderFd(), aside.c_str()) != 0) {
        const int err = errno;
        reportFileError(path, why);
        reportFileError(path, err);
        return false;
    }
    reportFileError(path, why + "; renamed " + aside);
    return true;
}

std::string recoveredRecording;
bool recoveredAnything = false;
ReplayCut recoveredReplay;

} // namespace

FinishOpen blockFinishOpen() {
    for (int i = 0; i < resultFileCount; ++i) {
        struct stat info {};
        finisher.inUse = false;
        if (::stat(resultTable[i].name, &info) == 0 && S_ISREG(info.st_mode) && !stillNamed(i) &&
            !openResult(i)) {
            return finisher.inUse ? FinishOpen::inUse : FinishOpen::failed;
        }
    }
    return FinishOpen::ok;
}

void blockFinishClose() {
    // A group sync still running ends first; what it wrote holds for the next start.
    syncWorker.stop();
    groupSync = GroupSync{};
    for (OpenResult& open : finisher.files) {
        open = OpenResult{};
    }
    finisher = Finisher{};
    std::fill(std::begin(startMarks), std::end(startMarks), FileMark{});
}

std::size_t blockFinishBatch(std::span<const HandedBlock> blocks, const BlockSettings& settings,
                             bool caughtUp, BlockOutcome& failed) {
    if (blocks.empty()) {
        return 0;
    }
    const std::size_t done = finishBatch(blocks, settings, caughtUp, failed);
    if (done < blocks.size() && failed == BlockOutcome::unreadable) {
        errno = finisher.loadError;
    }
    return done;
}

namespace {

bool settle(StatePhase phase) {
    if (!closeGroup(groupRows, phase == StatePhase::ended)) {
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

} // namespace

bool blockFinishSettle() {
    return settle(StatePhase::idle);
}

bool blockFinishEnd() {
    return settle(StatePhase::ended);
}

bool blockFinishNoteKept(int last, std::uint64_t inputEnd) {
    if (!collectGroupSync(true)) {
        return false;
    }
    // The record as it stands, whatever it says is in flight, with the note added.
    StateRecord record = finisher.record;
    record.keptThrough = last;
    record.keptEnd = inputEnd;
    return writeRecord(record, true);
}

void blockFinishDurable(int& through, std::uint64_t& end, std::int64_t& samples) {
    through = finisher.pendingThrough;
    end = finisher.pendingEnd;
    samples = finisher.pendingSamples;
}

void blockFinishShareDeletions(bool on) {
    if (!on) {
        // The last files, the end's, go on two threads when a replay's worker is there to help:
        // nothing else is left to do.
        if (syncWorker.running()) {
            syncWorker.start([] {
                while (blockFinishDeleteShared()) {
                }
            });
        }
        while (blockFinishDeleteShared()) {
        }
        syncWorker.wait();
    }
    const std::lock_guard<std::mutex> lock(shared.mutex);
    shared.on = on;
}

bool blockFinishDeleteShared() {
    std::string name;
    {
        const std::lock_guard<std::mutex> lock(shared.mutex);
        if (shared.names.empty()) {
            return false;
        }
        name = std::move(shared.names.front());
        shared.names.pop_front();
    }
    deleteRawFile(name);
    return true;
}

bool blockRecoveredAnything() {
    return recoveredAnything;
}

const ReplayCut& blockRecoveredReplay() {
    return recoveredReplay;
}

Recovery blockRecoverLeftovers(const BlockSettings& settings, const StateTail& next) {
    // The result files blockFinishOpen locked stay locked, through the recovery and into the
    // run: the finisher starts afresh, and opens them again from the held descriptors.
    struct HeldResults {
        HeldResults() {
            for (int i = 0; i < resultFileCount; ++i) {
                heldResults[i] = std::move(finisher.files[i]);
            }
        }
        ~HeldResults() {
            for (OpenResult& held : heldResults) {
                held = OpenResult{};
            }
        }
    } holding;
    blockFinishClose();
    recoveredRecording.clear();
    recoveredAnything = false;
    recoveredReplay = ReplayCut{};
    std::vector<LeftoverFile> leftovers;
    if (!listLeftovers(leftovers)) {
        return Recovery::failed;
    }
    bool anyWaiting = false;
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
        } else if (leftover.state != Leftover::incomplete && leftover.state != Leftover::other) {
            anyWaiting = true;
        }
    }

    if (!rawFolderStateTrusted() && anyWaiting) {
        // Their undo would rest on a record another user could have written.
        reportFileError(rawFolderName,
                        "holds blocks not yet analysed, and its state file cannot be trusted; "
                        "remove or replace the state file as its owner, or move the blocks "
                        "elsewhere");
        return Recovery::untrusted;
    }
    StateFile state;
    if (rawFolderStateFd() >= 0 && !blockStateRead(rawFolderStateFd(), state)) {
        reportFileError(rawFolderStateName(), errno);
        return Recovery::failed;
    }
    if (state.torn && anyWaiting) {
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
    Directory here;
    if (!currentDirectory(here)) {
        reportFileError(".", errno);
        return Recovery::failed;
    }
    const bool hasOwner = state.tailRead && state.tail.hasOwner;
    const bool ours = hasOwner && sameDirectory(state.tail, here);
    if (anyWaiting && hasOwner && !ours) {
        reportFileError(rawFolderName, "holds blocks not yet analysed of " + state.tail.ownerPath +
                                           "; start captorpipe from that directory");
        return Recovery::foreign;
    }
    const bool trusted = ours || !hasOwner;
    if (ours && state.recorded && state.version < stateFormatVersion && rawFolderStateFd() >= 0) {
        // Written by an earlier release, in slots of another size: rewritten in this version
        // before any record goes into a slot.
        StateRecord same = state.record;
        if (!blockStateWriteAll(rawFolderStateFd(), same, state.tail)) {
            reportFileError(rawFolderStateName(), errno);
            return Recovery::failed;
        }
        state.record.sequence = same.sequence;
        state.previousVersion = false;
    }
    const StateRecord& record = state.record;

    // What the run that left the files was doing when it ended.
    bool matched = true;
    if (state.recorded && trusted && record.phase == StatePhase::appending) {
        recoveredAnything = true;
        if (!cutBackToRecord(record, matched)) {
            return Recovery::failed;
        }
    }
    if (state.recorded && trusted && record.durableThrough > 0) {
        for (LeftoverFile& leftover : leftovers) {
            if (leftover.number <= record.durableThrough && leftover.linked()) {
                // Its lines are on disk: emptied, so that its other name is never a block.
                const FileDescriptor file(::openat(rawFolderFd(), leftover.name.c_str(),
                                                   O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
                struct stat info {};
                if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
                    continue; // not the file looked at: left alone, as said
                }
                emptyLinked(file.fd, folderEntryPath(leftover.name), info.st_nlink);
                if (::unlinkat(rawFolderFd(), leftover.name.c_str(), 0) != 0 && errno != ENOENT) {
                    reportFileError(folderEntryPath(leftover.name), errno);
                    return Recovery::failed;
                }
                leftover.number = -1;
                continue;
            }
            if (leftover.number <= record.durableThrough && leftover.state != Leftover::foreign &&
                leftover.state != Leftover::other) {
                // Its lines are on disk: the deletion did not reach it.
                if (::unlinkat(rawFolderFd(), leftover.name.c_str(), 0) != 0 && errno != ENOENT) {
                    reportFileError(folderEntryPath(leftover.name), errno);
                    return Recovery::failed;
                }
                leftover.state = Leftover::incomplete;
                leftover.number = -1;
                recoveredAnything = true;
            }
        }
    }
    // Each file as the record left it (its inode, size and lines) is vouched for: only its last
    // byte is read. Any other is read once, whole; one the record knew otherwise is said.
    const bool recordFits = state.recorded && trusted && matched;
    ResultAtStart results[resultFileCount];
    bool vouched[resultFileCount] = {};
    for (int i = 0; i < resultFileCount; ++i) {
        if (!openAtStart(resultTable[i].name, results[i])) {
            return Recovery::failed;
        }
        const FileMark& mark = record.marks[i];
        const bool known = state.recorded && trusted && mark.lines >= 0;
        if (!results[i].present) {
            vouched[i] = true;
            continue;
        }
        // Lines may follow a record that says they are being appended, and be cut back to it by
        // the run itself or by this start: only after any other record is the file as it was.
        const bool written = mark.mtimeNs != 0 && record.phase != StatePhase::appending &&
                             mark.mtimeNs != results[i].mtimeNs;
        vouched[i] = known && mark.size >= 0 && mark.ino == results[i].ino &&
                     mark.size == results[i].size && !written;
        if (vouched[i]) {
            results[i].lines = mark.lines;
        } else if (known && results[i].size > 0) {
            reportFileError(resultTable[i].name,
                            mark.size < 0 || mark.ino != results[i].ino
                                ? std::string("not the file the state record knew; read whole "
                                              "to check it")
                            : mark.size != results[i].size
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
            if (!repairTail(resultTable[i].name, results[i], vouched[i], cut, checkOnly)) {
                return Recovery::damaged;
            }
            anyCut = anyCut || cut;
        }
    }
    recoveredAnything = recoveredAnything || anyCut;
    const bool anyComplete =
        std::any_of(leftovers.begin(), leftovers.end(),
                    [](const LeftoverFile& l) { return l.state == Leftover::complete; });
    switch (keepInStep(results, anyCut, !recordFits && anyComplete)) {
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
        startMarks[i] = results[i].present ? FileMark{results[i].ino, results[i].size,
                                                      results[i].lines, results[i].mtimeNs}
                                           : FileMark{};
    }

    // The input of the run that left the blocks, for their index lines and for what a replay
    // that was cut short must go on from.
    BlockSettings leftoverSettings = settings;
    leftoverSettings.syncRawFiles = false;
    leftoverSettings.origin = BlockOrigin{};
    if (state.tailRead && state.tail.hasInput && trusted) {
        leftoverSettings.origin.known = true;
        leftoverSettings.origin.kind = state.tail.kind;
        leftoverSettings.origin.name = state.tail.inputName;
    }
    leftoverSettings.origin.run = state.recorded && trusted ? record.run : 0;
    if (leftoverSettings.origin.run == 0) {
        for (const LeftoverFile& leftover : leftovers) {
            if (leftover.number == 1 && leftover.state == Leftover::complete) {
                leftoverSettings.origin.run = leftover.firstStamp;
            }
        }
    }
    if (state.tailRead && trusted) {
        recoveredRecording = state.tail.recording;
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
            state.recorded && trusted && !state.previousVersion ? record : StateRecord{};
        kept.phase = StatePhase::idle;
        kept.durableThrough = 0;
        std::copy(std::begin(startMarks), std::end(startMarks), std::begin(kept.marks));
        if (anyWaiting && rawFolderStateFd() >= 0 &&
            !blockStateWriteAll(rawFolderStateFd(), kept, tail)) {
            reportFileError(rawFolderStateName(), errno);
            return Recovery::failed;
        }
        state.tail = tail;
        state.tailRead = true;
    }
    loadState();
    if (state.recorded && !state.previousVersion) {
        finisher.record.sequence = std::max(finisher.record.sequence, record.sequence);
    }
    finisher.record.run = leftoverSettings.origin.run;

    // A replay's place: the records written while the leftovers are finished say where in the
    // input the lines end, as the run's own did, so that a start cut short in its turn still
    // knows it. Each block that follows the last durable one without a gap ends where reading
    // the input again as acquisition read it says; any other's end is not known (0).
    const bool replayCut = state.recorded && trusted && leftoverSettings.origin.known &&
                           leftoverSettings.origin.kind == OriginKind::file &&
                           record.phase != StatePhase::ended;
    // The place an earlier start named stands while the run after it made no block.
    const bool noBlockSince = state.recorded && record.first == 0 && record.durableThrough == 0 &&
                              record.run == 0 && record.phase != StatePhase::appending;
    const bool carryPlace = trusted && state.tailRead && state.tail.hasPlace && noBlockSince;
    // Where each block after the last durable one ends, for those that follow it without a gap.
    int endsFrom = 0;
    std::vector<std::uint64_t> leftoverEnds;
    if (replayCut) {
        finisher.pendingThrough = record.durableThrough;
        finisher.pendingEnd = record.durableEnd;
        finisher.pendingSamples = record.samples;
        const bool placeKnown = record.durableThrough == 0 || record.durableEnd != 0;
        int through = record.durableThrough;
        for (const LeftoverFile& leftover : leftovers) {
            if (leftover.number <= through || leftover.state == Leftover::incomplete ||
                leftover.state == Leftover::foreign || leftover.state == Leftover::other) {
                continue;
            }
            if (leftover.number != through + 1 || leftover.state != Leftover::complete) {
                break;
            }
            through = leftover.number;
        }
        if (placeKnown && through > record.durableThrough && settings.blockEnds != nullptr &&
            leftoverSettings.origin.name != "standard input") {
            endsFrom = record.durableThrough + 1;
            settings.blockEnds(leftoverSettings.origin.name, state.tail.resync,
                               state.tail.inputStart + record.durableEnd,
                               static_cast<std::size_t>(through - record.durableThrough),
                               leftoverEnds);
            for (std::uint64_t& end : leftoverEnds) {
                end += record.durableEnd;
            }
        }
        // Standard input, or a recording gone: the record of the failure that kept them says
        // where the last one ends.
        if (placeKnown && leftoverEnds.empty() && through > record.durableThrough &&
            through == record.keptThrough && record.keptEnd != 0) {
            endsFrom = record.durableThrough + 1;
            leftoverEnds.assign(static_cast<std::size_t>(through - record.durableThrough), 0);
            leftoverEnds.back() = record.keptEnd;
        }
    }
    const auto leftoverEnd = [&](int number) -> std::uint64_t {
        const auto at = static_cast<std::size_t>(number - endsFrom);
        return number >= endsFrom && at < leftoverEnds.size() ? leftoverEnds[at] : 0;
    };

    Recovery result = Recovery::ok;
    std::vector<HandedBlock> batch;
    std::vector<const LeftoverFile*> members;
    std::vector<std::string> paths;
    int lastRecovered = 0;
    std::vector<int> recoveredNumbers;
    auto flush = [&]() -> bool {
        std::size_t at = 0;
        while (at < batch.size()) {
            BlockOutcome failed = BlockOutcome::written;
            const std::size_t done =
                blockFinishBatch(std::span(batch).subspan(at), leftoverSettings, true, failed);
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
            unreadable.error = errno;
            if (!setAside(unreadable)) {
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
            recoveredAnything = true;
        }
        batch.clear();
        members.clear();
        return true;
    };
    paths.reserve(leftovers.size());
    for (const LeftoverFile& leftover : leftovers) {
        if (leftover.state == Leftover::incomplete || leftover.state == Leftover::foreign ||
            leftover.state == Leftover::other) {
            continue;
        }
        if (leftover.state == Leftover::complete) {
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
        if (!setAside(leftover)) {
            return Recovery::failed;
        }
        result = Recovery::setAside;
    }
    if (!flush() || !blockFinishSettle()) {
        return Recovery::failed;
    }

    // A replay that was cut short goes on from where its lines end; the caller names it. Blocks
    // the start analysed from their raw data files right after the record's last durable one
    // are counted in by reading the input again, as acquisition read it.
    ReplayCut& replay = recoveredReplay;
    if (replayCut && !carryPlace) {
        replay.cut = true;
        replay.input = leftoverSettings.origin.name;
        int through = record.durableThrough;
        std::uint64_t offset = record.durableEnd;
        if (record.phase == StatePhase::appending && lastRecovered >= record.last &&
            record.batchEnd != 0) {
            offset = record.batchEnd;
            through = record.last;
        }
        replay.placeKnown = through == 0 || offset != 0;
        int contiguous = through;
        for (int number : recoveredNumbers) {
            if (number == contiguous + 1) {
                contiguous = number;
            } else if (number > contiguous) {
                break;
            }
        }
        offset += state.tail.inputStart;
        const bool named = replay.input != "standard input";
        if (replay.placeKnown && contiguous > through && named && settings.blockEnds != nullptr) {
            const auto blocks = static_cast<std::size_t>(contiguous - through);
            std::vector<std::uint64_t> ends;
            settings.blockEnds(replay.input, state.tail.resync, offset, blocks, ends);
            if (ends.size() == blocks) {
                through = contiguous;
                offset += ends.back();
            }
        }
        if (replay.placeKnown && contiguous > through && contiguous == record.keptThrough &&
            record.keptEnd != 0) {
            through = contiguous;
            offset = state.tail.inputStart + record.keptEnd;
        }
        replay.through = through;
        replay.offset = offset;
        replay.lastRecovered = std::max(lastRecovered, through);
    } else if (carryPlace) {
        replay.cut = true;
        replay.carried = true;
        replay.input = state.tail.placeInput;
        replay.through = state.tail.placeThrough;
        replay.offset = state.tail.placeOffset;
        replay.lastRecovered = state.tail.placeRecovered;
    }

    std::string unrepaired;
    // The earlier run's recording, brought to the same block as its lines before the state file
    // forgets it: a replay's ends where the place to go on from is, a live run's keeps every
    // sample it has. Each block with lines holds rowCount samples of it.
    if (!recoveredRecording.empty() && settings.recoverRecording != nullptr) {
        const bool known = state.recorded && trusted;
        const auto samplesAt = [&](int block) -> std::int64_t {
            const std::int64_t rows = settings.rowCount;
            return known && record.samples >= 0
                       ? record.samples + (block - record.durableThrough) * rows
                       : block * rows;
        };
        std::int64_t keep = -1;
        std::int64_t lines = -1;
        if (replay.cut && !replay.carried && replay.placeKnown) {
            keep = lines = samplesAt(replay.through);
        } else if (known) {
            lines = samplesAt(std::max(record.durableThrough, lastRecovered));
        }
        if (!settings.recoverRecording(recoveredRecording, keep, lines)) {
            unrepaired = recoveredRecording; // said; the next start tries again
        }
    }
    // One an earlier start could not repair: a replay's, while its place stands, goes back to it.
    if (state.tailRead && trusted && !state.tail.unrepaired.empty() &&
        state.tail.unrepaired != recoveredRecording && settings.recoverRecording != nullptr) {
        const std::int64_t keep =
            replay.carried ? static_cast<std::int64_t>(replay.through) * settings.rowCount : -1;
        if (!settings.recoverRecording(state.tail.unrepaired, keep, keep)) {
            unrepaired = state.tail.unrepaired;
        }
    }

    // The run about to start: its records begin from nothing, its input and recording named.
    StateTail tail = state.tail;
    tail.hasInput = next.hasInput;
    tail.kind = next.kind;
    tail.inputName = next.inputName;
    tail.resync = next.resync;
    tail.inputStart = next.inputStart;
    tail.recording = next.recording;
    // Kept until the run's first block, so that a start cut short before the user read it, or
    // a run that made no line, still leaves it to be said.
    tail.hasPlace = replay.cut && replay.placeKnown;
    tail.placeInput = replay.input;
    tail.placeOffset = replay.offset;
    tail.placeThrough = replay.through;
    tail.placeRecovered = replay.lastRecovered;
    tail.unrepaired = unrepaired;
    StateRecord fresh;
    fresh.sequence = finisher.record.sequence;
    fillMarks(fresh);
    std::copy(std::begin(fresh.marks), std::end(fresh.marks), std::begin(startMarks));
    if (rawFolderStateFd() >= 0) {
        // The deletions above are on disk before the record forgets them.
        if (::fsync(rawFolderFd()) != 0 || !blockStateWriteAll(rawFolderStateFd(), fresh, tail)) {
            reportFileError(rawFolderStateName(), errno);
            return Recovery::failed;
        }
    }
    finisher.record = fresh;
    finisher.run = 0;
    finisher.pendingThrough = 0;
    finisher.pendingEnd = 0;
    finisher.pendingSamples = -1;
    for (int i = 0; i < resultFileCount; ++i) {
        if (heldResults[i].file.fd >= 0 && !stillNamed(i) && !openResult(i)) {
            return Recovery::failed;
        }
    }
    return result;
}

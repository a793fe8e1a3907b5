// What a BlockFinish holds, for the files that carry it out: the batch commit (blockFinish.cpp),
// the group syncs and the deletions (finishGroups.cpp) and the recovery at start
// (startRecovery.cpp). Nothing else includes it.
#pragma once

#include "blockFinish.hpp"
#include "fileDescriptor.hpp"
#include "getArray.hpp"
#include "syncWorker.hpp"

#include <deque>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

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
    /// The run's markers.csv, synced after the recording; -1 for none.
    int markersFd = -1;
    bool markersFailed = false;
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
    /// The rows of the open group.
    ResultRows groupRows = allResultRows;
    /// Where the blocks' messages go, and those of the blocks whose lines are appended but not
    /// yet durable, oldest first, each with its block's number.
    Publisher* publisher = nullptr;
    std::deque<std::pair<int, std::string>> unpublished;
};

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
    /// The run's markers.csv (acquisition's descriptor, open for the whole run), synced after
    /// the recording, and why that failed.
    int markersFd = -1;
    int markersError = 0;
    /// Durable through the group's last block, which its raw data files' deletion follows.
    StateRecord record;
    std::vector<std::string> members;
    /// What failed: a result file (its row), or the record (resultFileCount); -1 for nothing.
    int failedAt = -1;
    int error = 0;
};

// Raw data files whose lines a synced record says are durable, left to whichever thread has
// nothing else to do: acquisition while it waits for the consumer, the consumer before it waits
// for blocks. Past sharedDeletionLimit of them the consumer deletes the rest itself.
struct SharedDeletions {
    std::mutex mutex;
    /// Oldest first: the files go in the order their lines became durable.
    std::deque<std::string> names;
    bool on = false;
};

struct FinishState {
    explicit FinishState(OutputFiles& output) : files(output) {}

    OutputFiles& files;
    Finisher finisher;
    GroupSync groupSync;
    SyncWorker syncWorker;
    SharedDeletions shared;
    // The result files locked before the recovery at start, held through it so that no other
    // process can take them in between: opening one of them again takes the same open file, and
    // with it the lock.
    OpenResult heldResults[resultFileCount];
    // Each result file as the start left it, its lines known: a file opened with that inode and
    // size has those lines, and is not read to count them.
    FileMark startMarks[resultFileCount];
    // What the latest recovery at start found.
    std::string recoveredRecording;
    bool recoveredAnything = false;
    ReplayCut recoveredReplay;

    // The batch commit (blockFinish.cpp).
    void loadState();
    bool writeRecord(StateRecord record, bool sync);
    bool openResult(int i);
    bool stillNamed(int i);
    bool ensureLines(int i);
    bool ensureOpen(ResultRows rows);
    void fillMarks(StateRecord& record);
    std::int64_t nextLine(ResultRows rows);
    void cutBack(ResultRows rows);
    bool syncLines(ResultRows rows);
    bool syncRecording();
    std::int64_t durableSamples(bool recordingSynced, std::int64_t samples);
    bool syncRawFile(const HandedBlock& block);
    void publishDurable();
    bool loadBlock(const HandedBlock& block, const BlockSettings& settings);
    std::size_t finishBatch(std::span<const HandedBlock> blocks, const BlockSettings& settings,
                            bool caughtUp, BlockOutcome& failed);
    bool settle(StatePhase phase);
    void close();

    // The group syncs and the deletions (finishGroups.cpp).
    int syncData(const int (&fds)[resultFileCount]);
    void runGroupSync();
    bool closeGroup(ResultRows rows, bool ending = false);
    void emptyLinked(int fd, const std::string& name, nlink_t links);
    void deleteRawFile(const std::string& name);
    void deletePending(bool ending = false);
    bool collectGroupSync(bool wait);
    bool syncGroupBehind(ResultRows rows, std::int64_t run);
    bool deleteShared();
    void shareDeletions(bool on);

    // The recovery at start (startRecovery.cpp).
    Recovery recover(const BlockSettings& settings, const StateTail& next);
};

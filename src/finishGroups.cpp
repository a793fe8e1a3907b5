// A replay's groups of lines synced behind the consumer, and the deletion of the raw data files
// whose lines are durable: at once, or shared with whichever thread would otherwise wait.
#include "errorOutput.hpp"
#include "finishState.hpp"
#include "rawFolder.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

// Syncs the data of each file of fds that is not -1, in order: the write-back of all of them is
// started first, so that their writes go to the disk together rather than one sync after the
// other. Answers the index of the first that failed, errno set, or -1.
int FinishState::syncData(const int (&fds)[resultFileCount]) {
    for (int fd : fds) {
        if (fd >= 0) {
            // Only a start: the sync below is what makes the data durable, and says any error.
            files.startWriteBack(fd);
        }
    }
    for (int i = 0; i < resultFileCount; ++i) {
        if (fds[i] >= 0 && files.dataSync(fds[i]) != 0) {
            return i;
        }
    }
    return -1;
}

void FinishState::runGroupSync() {
    GroupSync& sync = groupSync;
    int fds[resultFileCount];
    for (int i = 0; i < resultFileCount; ++i) {
        fds[i] = sync.files[i].fd;
    }
    if (const int failed = syncData(fds); failed >= 0) {
        sync.failedAt = failed;
        sync.error = errno;
        return;
    }
    if (sync.recording.fd >= 0 && files.dataSync(sync.recording.fd) != 0) {
        // The recording's own failure: the lines are durable all the same.
        sync.recordingError = errno;
        sync.record.samples = -1;
    }
    // After the recording, as a live batch does (see syncRecording); a failure is the file's
    // own, said when the sync is collected, and the next start takes out what the recording
    // does not hold.
    if (sync.markersFd >= 0 && files.dataSync(sync.markersFd) != 0) {
        sync.markersError = errno;
    }
    if (sync.stateFd >= 0 && !blockStateWriteRecord(sync.stateFd, sync.record, true, files)) {
        sync.failedAt = resultFileCount;
        sync.error = errno;
    }
}

// Ends a replay's group: its lines synced, its raw data files free to go. The group sync still
// running, if any, is waited for after this group's lines are synced, so that the two syncs run
// at once; when ending, the shared raw data files, whose lines are durable, go while it runs.
bool FinishState::closeGroup(ResultRows rows, bool ending) {
    if (!finisher.groupOpen) {
        return collectGroupSync(true);
    }
    finisher.groupOpen = false;
    // Nothing appended since the group's last sync: nothing to sync again.
    const bool synced = finisher.groupBlocks == 0 || syncLines(rows);
    const bool appended = finisher.groupBlocks > 0;
    const bool recordingSynced = synced && appended && syncRecording();
    while (synced && ending && groupSync.inFlight && !syncWorker.done() && deleteShared()) {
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
    publishDurable();
    if (appended) {
        // Otherwise the group sync just taken in said them.
        finisher.pendingSamples = durableSamples(recordingSynced, finisher.groupSamples);
    }
    return true;
}

// Empties a raw data file whose lines are durable when another name still leads to it (a hard
// link, which a co-user can make where the kernel lets anyone link to others' files), so that no
// start takes that name for a block. Says so on standard error.
void FinishState::emptyLinked(int fd, const std::string& name, nlink_t links) {
    if (files.truncate(fd, 0) != 0) {
        reportFileError(name, errno);
        return;
    }
    reportFileError(name, "had " + std::to_string(links) +
                              " names (a hard link to it); emptied as it was deleted, since its "
                              "lines are in the result files, so that no other name of it is "
                              "ever a block");
}

// Deletes a raw data file whose lines are durable.
void FinishState::deleteRawFile(const std::string& name) {
    const RawFileAt raw = rawFolderEntry(name.c_str());
    if (!rawFolderShared()) {
        // No other user can make a name in the folder that the next start would take for a
        // block; a link elsewhere is none of the folder's.
        if (files.unlinkAt(raw.dirFd, raw.name) != 0 && errno != ENOENT) {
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
    if (files.unlinkAt(raw.dirFd, raw.name) != 0 && errno != ENOENT) {
        // The record covers it: the next start deletes it.
        reportFileError(name, errno);
        return;
    }
    if (opened && !emptied && ::fstat(file.fd, &info) == 0 && info.st_nlink > 0) {
        // Linked in the instant before its deletion.
        emptyLinked(file.fd, name, info.st_nlink + 1);
    }
}

// Deletes the raw data files a synced record says have durable lines, or shares them; at the
// end, shares them all, for the last deletions on two threads.
void FinishState::deletePending(bool ending) {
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
bool FinishState::collectGroupSync(bool wait) {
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
    if (done.markersError != 0 && !finisher.markersFailed) {
        finisher.markersFailed = true;
        reportFileError("markers.csv", done.markersError);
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
    publishDurable();
    deletePending();
    return true;
}

// Hands a full group to the sync worker, and goes on with the group open: the lines appended
// from now on are those of the record it writes. False when the sync before failed (said).
bool FinishState::syncGroupBehind(ResultRows rows, std::int64_t run) {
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
    sync.markersFd = finisher.markersFd;
    sync.record = record;
    sync.members = std::move(finisher.groupMembers);
    finisher.groupMembers.clear();
    finisher.groupBlocks = 0;
    sync.inFlight = true;
    syncWorker.start([this] { runGroupSync(); });
    return true;
}

void FinishState::shareDeletions(bool on) {
    if (!on) {
        // The last files, the end's, go on two threads when a replay's worker is there to help:
        // nothing else is left to do.
        if (syncWorker.running()) {
            syncWorker.start([this] {
                while (deleteShared()) {
                }
            });
        }
        while (deleteShared()) {
        }
        syncWorker.wait();
    }
    const std::lock_guard<std::mutex> lock(shared.mutex);
    shared.on = on;
}

bool FinishState::deleteShared() {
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

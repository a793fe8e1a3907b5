// DESIGN
//
// Two threads and one queue. The acquisition thread, whose body is acquire() (simulateFlux(), which
// the tests run, is acquire() on a bare descriptor), owns the raw data file being
// written, cptFile and cptData; it appends each completed file to the queue and is the
// only writer of links. The consumer owns its cursor and everything behind it: it frees each
// element once it has moved past it, which is safe because the acquisition thread only ever
// touches the tail, and the tail is never behind the cursor.
//
// A replay's acquisition hands each file over still open: the element owns that descriptor and
// closes it when it is freed, and the consumer reads the file back through it, from its start,
// instead of opening it by name. It is handed over only while twice maxWaitingBlocks descriptors
// stay under the process's limit above it, so that the descriptors the queue holds never take
// those the rest of the run needs. Live, every file is closed before it is queued.
//
// Ordering: a link is stored with release after its element is complete and loaded with acquire,
// so the consumer sees a whole name. rawDataWriteFlag is cleared with release after the last
// append, so a consumer that reads it cleared (acquire) sees every element linked before.
//
// Sleeping: cptQueueEvents is bumped (release) and notified after every append and after the
// flag is cleared. The consumer reads it before looking at the flag and the links, and waits
// only for it to move past that value, so no wake-up can be missed and nothing spins.
//
// Backlog: after each batch of blocks the consumer is done with, cptBlocksDone is bumped by their
// number (release) and a byte goes into a pipe. Before it queues another file, acquisition waits
// while maxWaitingBlocks completed files wait, polling that pipe beside the stop pipe, so that a
// replay faster than the analysis holds a bounded number of files on disk and a stop still ends
// the wait.
//
// Chores: each thread may be given work to do where it would otherwise wait, acquisition in the
// backlog wait and the consumer before it waits for blocks. The pipeline gives both the deletion
// of raw data files whose lines are durable, so that the thread that waits takes it over from
// the one that does not. A chore is short; the backlog and the stop are looked at again after
// each one.
//
// A kept block: once a block's lines could not all be written, or its file not read back, the
// consumer keeps that block's file and every later one, unanalysed, so that the result lines stay
// in block order; it still counts them as done, so that acquisition no longer waits for it.
//
// The end travels from the input: the acquisition thread sees it, clears the flag and bumps the
// counter; the consumer wakes, finishes what is queued, frees its last element and returns. A
// stop signal takes the same road: its handler writes to a self-pipe that acquisition polls beside
// the input, and acquisition ends as if the input had. Once both threads are joined, the signal
// is raised again on the main thread. A consumer that cannot be started writes to the same pipe.
//
// Not guaranteed:
// - A stop during the backlog wait ends the wait at once and queues the file that waited, but
//   the consumer still analyses every queued block, up to maxWaitingBlocks + 1 of them, before
//   the signal is raised again. A second stop ends the process at once, with the queued blocks
//   not yet analysed; they are complete on disk, and the next start analyses them.
// - A kept block gets its lines only at the next start, and only from the same working
//   directory; that start analyses it before reading any input, or exits 74 before reading any
//   if its lines still cannot be written.
#include "handoff.hpp"

#include "fileDescriptor.hpp"
#include "queue.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

std::atomic<bool> rawDataWriteFlag{false};
QueueElement* firstRawDataQueue = nullptr;
std::atomic<std::uint32_t> cptQueueEvents{0};
std::atomic<std::uint32_t> cptBlocksDone{0};
std::atomic<std::uint32_t> cptBlocksKept{0};
int blocksDoneFd = -1;

namespace {

// The wake-up pipe of the backlog wait, for the life of the process.
struct BlocksDonePipe {
    FileDescriptor readEnd;
    FileDescriptor writeEnd;
    BlocksDonePipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            readEnd = FileDescriptor(fds[0]);
            writeEnd = FileDescriptor(fds[1]);
        }
    }
};

BlocksDonePipe& blocksDonePipe() {
    static BlocksDonePipe pipe;
    return pipe;
}

void queueEventNotify() {
    cptQueueEvents.fetch_add(1, std::memory_order_release);
    cptQueueEvents.notify_one();
}

} // namespace

void handoffInit() {
    handoffFreeQueue(); // a head left by an earlier run
    rawDataWriteFlag.store(true, std::memory_order_relaxed);
    cptBlocksDone.store(0, std::memory_order_relaxed);
    cptBlocksKept.store(0, std::memory_order_relaxed);
    blocksDoneFd = blocksDonePipe().readEnd.fd;
    firstRawDataQueue = queueCreateEmpty();
}

void handoffFreeQueue() {
    for (QueueElement* element = firstRawDataQueue; element != nullptr;) {
        element = queueNextDelFrst(element);
    }
    firstRawDataQueue = nullptr;
}

QueueElement* handoffAppend(QueueElement* tail, const char* name, int nameLen, int number,
                            std::uint64_t inputEnd, std::uint64_t samples, int descriptor,
                            std::uint64_t size) {
    while (QueueElement* next = queueGetNextE(tail)) {
        tail = next;
    }
    QueueElement* added = queueCreateE(nameLen, name);
    added->number = number;
    added->inputEnd = inputEnd;
    added->samples = samples;
    added->descriptor = FileDescriptor(descriptor);
    added->size = size;
    // The element is complete before this store publishes it.
    queueSetNextE(tail, added);
    queueEventNotify();
    return added;
}

bool handoffWaitForBacklog(std::uint32_t appended, int stopFd, const std::function<bool()>& chore) {
    for (;;) {
        const std::uint32_t done = cptBlocksDone.load(std::memory_order_acquire);
        if (appended - done < maxWaitingBlocks) {
            return true;
        }
        const bool worked = chore && chore();
        if (blocksDoneFd < 0) {
            if (!worked) {
                cptBlocksDone.wait(done, std::memory_order_acquire);
            }
            continue;
        }
        // The consumer writes a byte after each batch: readable means cptBlocksDone moved. After
        // a chore, only a look, so that a stop is seen between two of them.
        pollfd fds[2] = {{stopFd, POLLIN, 0}, {blocksDoneFd, POLLIN, 0}};
        if (::poll(fds, 2, worked ? 0 : -1) < 0) {
            continue;
        }
        if (fds[0].revents != 0) {
            return false;
        }
        char drain[64];
        while (fds[1].revents != 0 && ::read(blocksDoneFd, drain, sizeof drain) > 0) {
        }
    }
}

void handoffEnd() {
    rawDataWriteFlag.store(false, std::memory_order_release);
    queueEventNotify();
}

void blockDoneNotify(std::uint32_t count) {
    cptBlocksDone.fetch_add(count, std::memory_order_release);
    cptBlocksDone.notify_one();
    if (blocksDoneFd >= 0) {
        // A full pipe is readable already: the byte is not needed.
        [[maybe_unused]] ssize_t ignored = ::write(blocksDonePipe().writeEnd.fd, "", 1);
    }
}

void handoffConsume(
    const std::function<void(std::span<const HandedBlock> blocks, bool caughtUp)>& onBatch,
    const std::function<bool()>& chore) {
    QueueElement* cursor = firstRawDataQueue;
    std::vector<HandedBlock> batch;
    batch.reserve(maxHandedBatch);
    for (;;) {
        // The count first: an append or the end after this read moves it, so the wait below
        // returns at once.
        const std::uint32_t seen = cptQueueEvents.load(std::memory_order_acquire);
        const bool lastPass = !rawDataWriteFlag.load(std::memory_order_acquire);
        while (queueGetNextE(cursor) != nullptr) {
            // The elements stay until the batch is done: the names are theirs.
            QueueElement* last = cursor;
            batch.clear();
            while (batch.size() < maxHandedBatch) {
                QueueElement* next = queueGetNextE(last);
                if (next == nullptr) {
                    break;
                }
                last = next;
                batch.push_back({last->number, queueGetTabChar(last), last->inputEnd, last->samples,
                                 last->descriptor.fd, last->size});
            }
            onBatch(batch, queueGetNextE(last) == nullptr);
            for (std::size_t i = 0; i < batch.size(); ++i) {
                QueueElement* next = queueGetNextE(cursor);
                queueRmFrstE(cursor);
                cursor = next;
            }
            // One wake-up for the batch: a replay's batches are up to maxHandedBatch blocks.
            blockDoneNotify(static_cast<std::uint32_t>(batch.size()));
        }
        if (lastPass) {
            break;
        }
        while (chore && cptQueueEvents.load(std::memory_order_acquire) == seen && chore()) {
        }
        cptQueueEvents.wait(seen, std::memory_order_acquire);
    }
    queueRmFrstE(cursor);
    firstRawDataQueue = nullptr;
}

// The hand-off between the two pipeline threads: the raw data queue's head, the flag that says
// acquisition runs, the two counters the threads sleep on, and the bound on the backlog. The
// DESIGN comment in handoff.cpp says who owns what and how the end travels.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>

struct QueueElement;

/// A completed raw data file as acquisition hands it over.
struct HandedBlock {
    int number = 0;
    /// Its path as acquisition names it.
    const char* name = nullptr;
    /// The input bytes read up to the block's last record.
    std::uint64_t inputEnd = 0;
    /// The samples the run's recording holds up to the block's last record, all of them written
    /// before the block was handed over; 0 without a recording.
    std::uint64_t samples = 0;
    /// The file still open as acquisition wrote it, or -1: then it is opened by name. Valid while
    /// the block is handed; the queue's to close.
    int descriptor = -1;
    /// The bytes acquisition wrote to the file open on descriptor: where reading it back ends.
    std::uint64_t size = 0;
};

/// The most blocks the consumer is handed at once.
inline constexpr std::size_t maxHandedBatch = 65;

/// True while acquisition runs; cleared with release after its last append.
extern std::atomic<bool> rawDataWriteFlag;
/// The head element of the raw data queue; the consumer's cursor starts there.
extern QueueElement* firstRawDataQueue;

/// Bumped by the acquisition thread after each append to the queue and once more after the flag
/// is cleared; the consumer sleeps on it.
extern std::atomic<std::uint32_t> cptQueueEvents;

/// Bumped by the consumer after each block it has finished with, or kept; acquisition waits for
/// it while maxWaitingBlocks completed files wait for the consumer.
extern std::atomic<std::uint32_t> cptBlocksDone;
inline constexpr std::uint32_t maxWaitingBlocks = 64;
/// Of those, the blocks kept on disk rather than analysed.
extern std::atomic<std::uint32_t> cptBlocksKept;
/// Readable after cptBlocksDone moved, so that the backlog wait can poll it beside the stop.
extern int blocksDoneFd;

/// Sets the flag, zeroes the counters and creates the queue head, before either thread starts.
void handoffInit();
/// Frees every element left from the head on, for a run whose consumer never got to them.
void handoffFreeQueue();

// Acquisition's side.

/// Appends a complete file after tail, with its number, the input bytes read up to its last
/// record and the recording's samples up to it, and the descriptor it is still open on (or -1),
/// which the queue then owns, with the bytes written to it; publishes it and wakes the consumer;
/// answers the new tail.
QueueElement* handoffAppend(QueueElement* tail, const char* name, int nameLen, int number,
                            std::uint64_t inputEnd = 0, std::uint64_t samples = 0,
                            int descriptor = -1, std::uint64_t size = 0);
/// Waits while maxWaitingBlocks of the appended blocks wait for the consumer; false when stopFd
/// became readable first.
/// While it waits, chore (when given) is called for as long as it answers that it did something,
/// the backlog checked again after each call.
bool handoffWaitForBacklog(std::uint32_t appended, int stopFd,
                           const std::function<bool()>& chore = {});
/// Clears the flag after the last append and wakes the consumer for its last pass.
void handoffEnd();

// The consumer's side.

/// Follows the queue from its head until acquisition has ended and every queued block is done:
/// calls onBatch with the blocks queued at that moment (at most maxHandedBatch), in queue order,
/// and with whether the last of them was the last one queued, then counts them done. Frees each
/// element once past it, and the last one at the end. Before each wait for more, chore (when
/// given) is called for as long as it answers that it did something and nothing was queued.
void handoffConsume(
    const std::function<void(std::span<const HandedBlock> blocks, bool caughtUp)>& onBatch,
    const std::function<bool()>& chore = {});

/// Bumps cptBlocksDone by count and wakes a backlog wait, once for all of them.
void blockDoneNotify(std::uint32_t count = 1);

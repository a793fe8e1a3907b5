// The hand-off between the two pipeline threads: the raw data queue's head, the flag that says
// acquisition runs, the two counters the threads sleep on, and the bound on the backlog. The
// DESIGN comment in handoff.cpp says who owns what and how the end travels.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

struct QueueElement;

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

/// Appends a closed, complete file's name after tail, publishes it and wakes the consumer;
/// answers the new tail.
QueueElement* handoffAppend(QueueElement* tail, const char* name, int nameLen);
/// Waits while maxWaitingBlocks of the appended blocks wait for the consumer; false when stopFd
/// became readable first.
bool handoffWaitForBacklog(std::uint32_t appended, int stopFd);
/// Clears the flag after the last append and wakes the consumer for its last pass.
void handoffEnd();

// The consumer's side.

/// Follows the queue from its head until acquisition has ended and every queued block is done:
/// calls onBlock with each file name in queue order, and with whether it was the last one queued
/// at that moment, then counts the block done. Frees each element once past it, and the last one
/// at the end.
void handoffConsume(const std::function<void(const char* name, bool caughtUp)>& onBlock);

/// Bumps cptBlocksDone and wakes a backlog wait.
void blockDoneNotify();

// Reading the raw record stream: standard input, or any descriptor, read in large pieces, a
// trickle in batches, and a stop that ends any wait.
#pragma once

#include "readGuard.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct LiveStatus;

/// With resync: the bytes dropped before one record, at one place or more with no record between,
/// and what the sync markers tell of them.
struct ResyncDrop {
    std::uint64_t bytes = 0;
    /// 0: nothing dropped.
    std::uint64_t places = 0;
    /// The records before it read since the last marker in step: none of them is known good.
    std::uint64_t suspect = 0;
    /// Whether the markers' spacing was known (the last two gaps between markers in step agreed),
    /// and then the bytes the stream lost (negative: gained) and the records it lost (negative:
    /// the records read that are more than the stream held).
    bool spacingKnown = false;
    std::int64_t bytesLost = 0;
    std::int64_t recordsLost = 0;
};

/// While the input trickles, how long acquisition lets its bytes collect before it reads them:
/// one wake-up for a batch of records instead of one for each. Every record of a read gets that
/// read's time, so live timestamps are as coarse as this wait.
inline constexpr int batchWaitMillis = 40;

/// Reads standard input (or any descriptor) in large pieces and hands out whole records.
///
/// With a stop pipe or a wakeAt, the input is watched: each read follows a wait that a stop
/// ends at once. A trickle is read in batches: once bytes are there, acquisition waits
/// batchWaitMillis on the stop pipe alone, then reads what has arrived; right after a batch it
/// starts the next wait at once, and only when that finds nothing does it wait for a first byte.
/// A flood (batchBytes or more in batchWaitMillis, or a read that fills the buffer) and a
/// regular file are read without waiting. A descriptor with O_NONBLOCK is read until it answers
/// EAGAIN; a blocking one, such as an inherited standard input whose flags are not ours to
/// change, is read with a guard (readGuard) in case another reader took its bytes first, and at
/// most what FIONREAD counts until the guard's reads are known to fail at once instead of
/// waiting (a pipe's).
struct RawInput {
    int fd = 0;
    std::vector<unsigned char> buffer;
    std::size_t begin = 0;
    std::size_t end = 0;
    /// millis() right after the latest read that brought bytes.
    std::int64_t stamp = 0;
    bool ended = false;
    /// errno of a failed read, 0 when the input simply ended.
    int error = 0;
    /// Becomes readable when acquisition must stop; -1 for none.
    int stopFd = -1;
    /// The most one read takes; smaller values cut the input into pieces, as a slow pipe would.
    std::size_t readLimit = SIZE_MAX;
    /// Records handed out so far.
    std::uint64_t records = 0;
    /// Redrawn after each read and, when no byte arrives, every liveStatusPeriodMillis.
    LiveStatus* status = nullptr;
    /// When set (millis), a wait for input gives up at that time with RawRead::idle, so that the
    /// caller can write out what it holds.
    std::int64_t wakeAt = 0;
    /// The latest call of rawInputNext gave up at wakeAt.
    bool wentIdle = false;
    /// The time taken for the record being assembled, while the rest of it is awaited.
    std::int64_t heldStamp = 0;
    bool stampHeld = false;
    /// A device line: a read of 0 bytes, or EIO, is a hang-up.
    bool deviceLine = false;
    /// The input ended by a hang-up of the device line.
    bool hungUp = false;
    /// The input ended because a stop was asked for.
    bool stopped = false;
    /// Realign on the sync markers: drop what comes before the first one, and the record a marker
    /// out of step cuts into.
    bool resync = false;
    /// With resync: a whole marker has been seen, and how many bytes were dropped so far.
    bool aligned = false;
    std::uint64_t dropped = 0;
    /// With resync: what was dropped since the last record handed out; whoever takes it (to say
    /// it at the record handed out next) clears it, and drops until then add to it.
    ResyncDrop drop;
    /// With resync: the last sync marker in step with the records (where it starts in the input,
    /// and the records handed out before it), and the records between the two before, or 0.
    bool markerSeen = false;
    std::uint64_t markerAt = 0;
    std::uint64_t markerRecords = 0;
    std::uint64_t markerGap = 0;
    /// Records from one marker to the next, once two gaps in a row agreed; 0 while not known.
    std::uint64_t markerSpacing = 0;
    /// With resync: the name a run that finds no marker in its first noMarkerBytes is said with,
    /// once, while it runs; empty: not said.
    std::string noMarkerName;
    bool noMarkerSaid = false;
    /// The record (counted from 1) in which the first sync marker out of step with the records
    /// was found, 0 while none was.
    std::uint64_t outOfStepRecord = 0;
    /// Number signs at the end of the latest record that a marker out of step may have begun
    /// with; the bytes that follow tell. Without resync only.
    int trailingHashes = 0;
    /// Bytes read so far.
    std::uint64_t bytesRead = 0;
    /// Reads that brought bytes.
    std::uint64_t reads = 0;
    /// Found by rawInputOpen: the descriptor has O_NONBLOCK, is a regular file, answers FIONREAD.
    bool nonBlocking = false;
    bool regularFile = false;
    bool countable = false;
    /// Reads follow one another without a batch wait, and when the current count of bytes began.
    bool flooding = true;
    std::int64_t windowStart = 0;
    std::uint64_t windowBytes = 0;
    /// The latest read was a batch of a trickle: the next batch wait needs no first byte.
    bool trickling = false;
    ReadGuard guard;
};

RawInput rawInputOpen(int fd);

/// What rawInputFill found: the bytes asked for, the end of the input, or wakeAt.
enum class RawFill { ok, ended, idle };
/// Reads until at least need bytes are buffered or the input has ended.
RawFill rawInputFill(RawInput& input, std::size_t need);

/// Wall-clock milliseconds since the epoch, UTC.
std::int64_t millis();

// Acquisition: turns the raw record stream into numbered raw data files of nRow rows and queues
// each completed file for the block consumer.
#pragma once

#include "bdfRecording.hpp"
#include "fileDescriptor.hpp"
#include "liveStatus.hpp"
#include "readGuard.hpp"
#include "recordLayout.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

/// The number of the raw data file being written, from 1, and the rows written to it so far.
/// Acquisition's own: no other thread reads them.
extern int cptFile;
extern int cptData;

/// Written when the bytes that complete a record after a sync marker never come.
inline constexpr std::string_view syncReadError = "Erreur lecture apr\xc3\xa8s ###...#";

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

enum class RawRead { record, syncCut, end, idle };

RawInput rawInputOpen(int fd);
/// The next record, valid until the next call, and the time its first rawRecordSize
/// bytes were all there.
/// syncCut: a sync marker whose record never completed; its bytes are gone. idle: wakeAt came
/// before the next record; call again for it.
RawRead rawInputNext(RawInput& input, const unsigned char*& record, std::int64_t& stamp);

/// How rows are written: the selected captors in captor order, and the text of the latest
/// timestamp, which the records of one read share.
/// Room for the text of any 64-bit number, sign included, and a separator after it.
inline constexpr std::size_t maxNumberText = 24;

struct RowFormat {
    int captors[captorCount] = {};
    int count = 0;
    /// The captor whose value ends the row.
    int last = 0;
    /// Every captor, in order: the usual layout, which has a way of its own.
    bool everyCaptor = false;
    std::int64_t stamp = 0;
    /// The timestamp and its comma.
    char stampText[maxNumberText] = {};
    unsigned stampLength = 0;
};

/// Reads count pieces of records records each from fd, which is at a record's start, as
/// acquisition reads them (resync as given, already in step), in one pass, and appends to ends
/// how far each piece goes in bytes from where fd was; false, with the ends found so far, when
/// the input ends first or cannot be read (errno set, or 0 at its end).
bool rawInputRecordEnds(int fd, bool resync, std::uint64_t records, std::size_t count,
                        std::vector<std::uint64_t>& ends);

/// The row layout that selectionCaptors and sizeSelectionArray ask for.
RowFormat rowFormatFromSettings();

/// A row reaches the raw data file at most this long after its bytes arrived, so that a kill
/// loses none of the rows read before.
inline constexpr std::int64_t rowFlushMillis = 250;
/// How long rows wait in memory after their read. The bytes may have come a batch wait before
/// the read, and the read that writes the rows may come a batch wait after this: two waits take
/// the rest of rowFlushMillis, so that a trickle never needs a wake-up of its own to write rows.
inline constexpr std::int64_t rowHoldMillis = rowFlushMillis - 2 * batchWaitMillis;

/// The raw data file being written. Rows collect in memory and reach the file in one write once
/// the oldest of them was read rowHoldMillis ago, or when it is closed.
struct RawDataFile {
    FileDescriptor descriptor;
    std::vector<char> rows;
    std::size_t used = 0;
    /// The time the oldest row not yet written was read; valid while used is not 0.
    std::int64_t pendingSince = 0;
    RowFormat format;
    /// Set by rawDataFileOpen when the name is held by another user's file, which is left alone.
    bool othersFile = false;
    /// Set by rawDataFileOpen to the size of an earlier file of the user's own it replaced, -1
    /// when there was none.
    std::int64_t replacedSize = -1;
    /// The BDF+ recording each row's record also goes to, or none; its second in progress is
    /// written whenever the rows are.
    BdfRecording* recording = nullptr;
};

/// Creates the file anew, its rows laid out as the settings say; false with errno set. An earlier
/// file of this user's own of that name is unlinked first, never truncated, so that another name
/// of it (a hard link) keeps its content; the new one is writable by its owner only, whatever the
/// umask. Anything else of that name is left alone: a symbolic link, something that is not a
/// regular file, another user's file (then othersFile is set). The reason, which is no errno,
/// goes to err when given ("a symbolic link", "not a regular file", "owned by another user (uid
/// N)"), and errno is EEXIST.
bool rawDataFileOpen(RawDataFile& file, const std::string& name, std::string* err = nullptr);
/// Writes the collected rows, and the recording's second in progress; false with errno set when
/// the rows could not be written (the recording keeps its own error).
bool rawDataFileFlush(RawDataFile& file);
/// Writes the collected rows and closes; false with errno set. The file is closed either way.
bool rawDataFileClose(RawDataFile& file);

/// The widest row: the timestamp, every captor's value, a comma after each field but the last
/// and the line feed.
inline constexpr std::size_t maxRowSize =
    maxStampText + captorCount * maxCaptorText + 1 + captorCount;
static_assert(maxRowSize >= maxNumberText, "formatRow copies the whole timestamp text");
/// Writes the row of one record at out, at most maxRowSize bytes, and answers its end.
char* formatRow(RowFormat& format, char* out, std::int64_t stamp, const unsigned char* record);

/// Reads one record and writes its row; false exactly when no further record could be read.
/// Also true, with no row, when the input went idle until input.wakeAt.
bool writeOneRawData(RawInput& input, RawDataFile& file);

/// As writeOneRawData, then the rows of the records buffered after it, up to most rows in all,
/// for as long as each is plainly a record (no sync marker near it). Every row and every count
/// is as most calls of writeOneRawData would leave them.
bool writeRawData(RawInput& input, RawDataFile& file, int most);

enum class AcqStatus { end, cantCreate, writeError, readError, hungUp };

/// Where acquisition reads from and how.
struct AcqInput {
    int fd = 0;
    /// The name messages give the input.
    std::string name = "standard input";
    bool deviceLine = false;
    /// A regular file: it can be read again, so a replay need not sync its raw rows.
    bool regularFile = false;
    bool resync = false;
    /// The BDF+ recording to make, when setup.path is not empty: pipelineRunInput() creates it and
    /// sets recording, which acquisition writes and ends.
    BdfRecordingSetup bdf;
    BdfRecording* recording = nullptr;
    /// Work acquisition may do while it waits for the consumer, and once its input has ended;
    /// answers whether it did any.
    std::function<bool()> chore;
};

/// What acquisition did, for the summary at exit.
struct AcqTotals {
    std::uint64_t records = 0;
    /// The raw data file left open at the end and its rows; empty when none was.
    std::string lastFile;
    int rowsLeft = 0;
    /// Acquisition stopped on an error before its input ended: set before rawDataWriteFlag is
    /// cleared, so that the consumer sees it once it has seen the end.
    bool stoppedShort = false;
};

/// The acquisition thread body. Ends with the input, or as if it had ended once stopFd becomes
/// readable; keeps status up to date if there is one. Clears rawDataWriteFlag when it ends,
/// whatever the reason.
AcqStatus acquire(const AcqInput& source, int stopFd = -1, LiveStatus* status = nullptr,
                  AcqTotals* totals = nullptr);
/// acquire() on standard input, or any descriptor, read as a pipe or a file.
AcqStatus simulateFlux(int inputFd = 0, int stopFd = -1, LiveStatus* status = nullptr);

std::string createNewRawDataFileName();
/// The decimal digits of n, 0 or more: no sign, no leading zero.
std::string convertIntegerToChar(int n);
/// 0 when value is among the entries, -1 when it is not.
int intInArray(int value, const int* array, int length);
/// The largest entry, but never less than 0.
int maxInArray(const int* array, int length);
/// Wall-clock milliseconds since the epoch, UTC.
std::int64_t millis();

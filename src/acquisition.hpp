// Acquisition: turns the raw record stream into numbered raw data files of nRow rows and queues
// each completed file for the block consumer.
#pragma once

#include "bdfRecording.hpp"
#include "rawDataFile.hpp"
#include "rawInput.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct LiveStatus;
class MarkerInput;
class Publisher;

/// Written when the bytes that complete a record after a sync marker never come.
inline constexpr std::string_view syncReadError = "Erreur lecture apr\xc3\xa8s ###...#";

/// A row reaches the raw data file at most this long after its bytes arrived, so that a kill
/// loses none of the rows read before.
inline constexpr std::int64_t rowFlushMillis = 250;
/// How long rows wait in memory after their read. The bytes may have come a batch wait before
/// the read, and the read that writes the rows may come a batch wait after this: two waits take
/// the rest of rowFlushMillis, so that a trickle never needs a wake-up of its own to write rows.
inline constexpr std::int64_t rowHoldMillis = rowFlushMillis - 2 * batchWaitMillis;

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
    /// The --markers input, read on its own thread, and markers.csv open for appending: each
    /// marker is a line there, then an annotation of the recording. Null and -1 for none.
    MarkerInput* markers = nullptr;
    int markersFd = -1;
    /// Where the samples and the input's events are published as they are read, or none.
    Publisher* publisher = nullptr;
    /// With a publisher: the subscriptions the run waits for before any input is read.
    int waitSubscribers = 0;
    /// Work acquisition may do while it waits for the consumer, and once its input has ended;
    /// answers whether it did any.
    std::function<bool()> chore;
};

/// What acquisition did, for the summary at exit.
struct AcqTotals {
    std::uint64_t records = 0;
    /// When publishing: the run (its first record's time, 0 if none came) and its samples.
    std::int64_t run = 0;
    std::uint64_t samples = 0;
    /// The raw data file left open at the end and its rows; empty when none was.
    std::string lastFile;
    int rowsLeft = 0;
    /// Acquisition stopped on an error before its input ended: set before rawDataWriteFlag is
    /// cleared, so that the consumer sees it once it has seen the end.
    bool stoppedShort = false;
};

/// A marker's annotations wait at most this many in the recording: while more wait (a writer
/// faster than the data records carry them), the markers wait in their queue.
inline constexpr std::size_t markerBacklog = 16;

/// The acquisition thread body. Ends with the input, or as if it had ended once stopFd becomes
/// readable; keeps status up to date if there is one. Clears rawDataWriteFlag when it ends,
/// whatever the reason.
AcqStatus acquire(const AcqInput& source, int stopFd = -1, LiveStatus* status = nullptr,
                  AcqTotals* totals = nullptr);

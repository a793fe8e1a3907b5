// The raw data folder's state file, ".captorpipe-state": which blocks' result lines are in
// flight, so that the next start can tell, after a cut at any instant, which lines to keep and
// which blocks to analyse again; what every product of the blocks made durable (each result
// file's size and lines, the recording's samples, the input's offset); and, on lines of their
// own, the working directory the blocks belong to, the input of the run, its open recording and
// the place a replay cut short goes on from.
//
// Layout: the first stateRecordArea bytes hold two record slots of stateSlotSize bytes. A record
// is written whole into the slot after the latest one's, with a sequence number, the format
// version and a checksum, and the one with the highest sequence whose checksum holds is the
// record. A cut in the middle of a write tears only the slot being written, whose bytes the other
// slot does not share; the record before it then stands, which is the state the disk was in,
// since nothing follows a record's write before it is synced. The lines after the slots are
// written at start only, and carry a checksum of their own.
//
// A record names each result file it speaks of, so that a further result file is one more entry
// and a record that lacks one (written before the file existed) still reads: the file is then
// unknown to it. Version 2 (a fixed list of three files in 256-byte slots) and version 1 (one
// block, one 128-byte record) are read as they were written; the start writes the file anew in
// this version.
#pragma once

#include "outputFiles.hpp"
#include "resultTable.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr int stateFormatVersion = 3;

/// A result file as a record knows it: its inode, its size, its lines and when it was last written
/// at that moment; size -1
/// when there is nothing of it to cut back (missing, not a regular file, or unknown to the
/// record), lines -1 when not counted (a record of an earlier version).
struct FileMark {
    std::uint64_t ino = 0;
    std::int64_t size = -1;
    std::int64_t lines = -1;
    /// Its modification time, in nanoseconds since the epoch; 0 when not known.
    std::int64_t mtimeNs = 0;
};

enum class StatePhase {
    /// No line is being appended.
    idle,
    /// The lines of blocks first to last are being appended to files of the sizes in marks.
    appending,
    /// The run finished every block it queued; nothing of it waits.
    ended,
};

struct StateRecord {
    std::uint64_t sequence = 0;
    StatePhase phase = StatePhase::idle;
    int first = 0;
    int last = 0;
    /// Every block of the run numbered up to this one has its lines on stable storage; its raw
    /// data file may still be in the folder, to be deleted.
    int durableThrough = 0;
    /// UTC milliseconds of the run's first record; 0 while unknown.
    std::int64_t run = 0;
    /// The input bytes the blocks up to durableThrough were read from.
    std::uint64_t durableEnd = 0;
    /// While appending: the input bytes up to the end of block last.
    std::uint64_t batchEnd = 0;
    /// The recording's samples up to block durableThrough, on stable storage with its lines; -1
    /// for no recording, or one whose sync failed.
    std::int64_t samples = -1;
    /// Each result file as it stood when the lines in flight began: what every line before them
    /// made durable.
    FileMark marks[resultFileCount];
    /// Written after a failure left the run's later blocks in their raw data files: the last block
    /// acquisition completed, and the input bytes up to its end; 0 and 0 otherwise. The blocks
    /// after the lines' last one up to it are complete on disk unless a cut took their rows.
    int keptThrough = 0;
    std::uint64_t keptEnd = 0;
};

/// The lines after the record.
struct StateTail {
    bool hasOwner = false;
    std::uint64_t ownerDev = 0;
    std::uint64_t ownerIno = 0;
    std::string ownerPath;
    /// The input of the run whose blocks these are.
    bool hasInput = false;
    OriginKind kind = OriginKind::pipe;
    std::string inputName;
    /// How the input was read: in step with its sync markers, from this offset of a file.
    bool resync = false;
    std::uint64_t inputStart = 0;
    /// The run's recording, an absolute path; empty for none.
    std::string recording;
    /// The size markers.csv had when the run began, where its markers' lines begin; -1 for a run
    /// without --markers.
    std::int64_t markersFrom = -1;
    /// A replay an earlier run left cut short, said at every start until a later run's first
    /// block supersedes it: its input, the byte of it to go on from, the last block with lines,
    /// and the last block recovered from its raw data file (later than through when blocks after
    /// a gap were recovered).
    /// An earlier run's recording that a start could not repair: the next one tries again.
    std::string unrepaired;
    bool hasPlace = false;
    std::string placeInput;
    std::uint64_t placeOffset = 0;
    int placeThrough = 0;
    int placeRecovered = 0;
};

/// The length of the widest record's text, line feed included: the magic and the version, then
/// in hexadecimal the sequence, the phase, three block numbers, the run, two offsets and the
/// samples, the count of result files and each one's name, inode, size, lines and modification
/// time, the kept blocks' note ("kept", a block number and an offset), and the checksum. The
/// slot's size bounds the table.
constexpr std::size_t stateWidestRecord() {
    constexpr std::size_t hex64 = 1 + 16;       // " ffffffffffffffff"
    constexpr std::size_t signedHex64 = 2 + 16; // " -8000000000000000"
    constexpr std::size_t hexInt = 1 + 8;
    // The longest phase name is "appending".
    std::size_t countDigits = 1;
    for (int rest = resultFileCount; rest >= 10; rest /= 10) {
        ++countDigits;
    }
    std::size_t files = 0;
    for (const ResultFileRow& row : resultTable) {
        files += 1 + std::char_traits<char>::length(row.name) + hex64 + 3 * signedHex64;
    }
    constexpr std::size_t kept = 5 + hexInt + hex64;
    return 16 + 2 + hex64 + 10 + 3 * hexInt + signedHex64 + 2 * hex64 + signedHex64 + 1 +
           countDigits + files + kept + 1 + 8 + 1;
}
/// The same, measured on the text the writer makes.
std::size_t blockStateWidestRecord();
inline constexpr std::size_t stateSlotSize = 1024;
inline constexpr std::size_t stateRecordArea = 2 * stateSlotSize;
static_assert(stateWidestRecord() <= stateSlotSize,
              "the record no longer fits its slot: widen the slots (a new format version)");
static_assert(stateSlotSize % 512 == 0, "a slot shares no disk sector with the other");

/// The record as the text of one slot: stateSlotSize bytes, padded, a line feed last.
std::string blockStateSlotText(const StateRecord& record);
/// False when text is no whole record of this version, or its checksum does not hold.
bool blockStateParseSlot(std::string_view text, StateRecord& record);
std::string blockStateTailText(const StateTail& tail);
bool blockStateParseTail(std::string_view text, StateTail& tail);

/// What the state file holds.
struct StateFile {
    /// A record was read: of this version, or translated from the previous one.
    bool recorded = false;
    StateRecord record;
    bool tailRead = false;
    StateTail tail;
    /// The file holds a record area but no slot in it holds: a cut tore it, or it was damaged.
    bool torn = false;
    /// The latest slot is torn, and the record before it stands.
    bool latestTorn = false;
    /// Written by the first version: a 128-byte record of one block, then the owner line.
    bool previousVersion = false;
    /// The version the record was read in (1, 2 or 3); 0 for none.
    int version = 0;
    /// The tail is there but its checksum does not hold.
    bool tailTorn = false;
};

/// Reads the state file open as fd; false with errno set when it cannot be read. Says nothing.
bool blockStateRead(int fd, StateFile& state);
/// Parses the bytes of a whole state file.
void blockStateParse(std::string_view text, StateFile& state);

/// Writes record into the slot after the one of sequence record.sequence - 1, giving it the next
/// sequence number, and syncs it when sync is set; false with errno set. Says nothing.
bool blockStateWriteRecord(int fd, StateRecord& record, bool sync,
                           OutputFiles& files = systemOutputFiles());
/// Rewrites the whole file: the tail, then both slots with record, synced; false with errno
/// set. Says nothing.
bool blockStateWriteAll(int fd, StateRecord& record, const StateTail& tail,
                        OutputFiles& files = systemOutputFiles());

/// The checksum the state file uses (CRC-32, as zlib computes it).
std::uint32_t blockStateChecksum(std::string_view text);

// The raw data files: their numbers, their creation, and the rows they collect in memory and
// write in one go.
#pragma once

#include "fileDescriptor.hpp"
#include "rowFormat.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct BdfRecording;
struct PublishBatch;

/// The number of the raw data file being written, from 1, and the rows written to it so far.
/// Acquisition's own: no other thread reads them.
extern int cptFile;
extern int cptData;
/// File numbers passed over this run, since another user's file held them.
extern int cptNumbersSkipped;

/// The raw data file being written. Rows collect in memory and reach the file in one write once
/// the oldest of them was read rowHoldMillis ago, or when it is closed.
struct RawDataFile {
    FileDescriptor descriptor;
    std::vector<char> rows;
    std::size_t used = 0;
    /// The bytes written to the file since it was opened: its size, as nothing else writes it.
    std::uint64_t written = 0;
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
    /// The samples to publish, which each row's record also goes to, or none.
    PublishBatch* publish = nullptr;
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
/// Writes the collected rows, as rawDataFileClose does, but hands the descriptor to the caller
/// in descriptor, to read the file back with, when it is below handBelow; closes it and sets
/// descriptor to -1 otherwise, and on failure. file.written is then the file's size.
bool rawDataFileHandOver(RawDataFile& file, int handBelow, int& descriptor);
/// The handBelow that leaves reserve descriptors free under the process's limit.
int rawDataFileHandBelow(int reserve);
/// Opens the raw data file of cptFile, or of the next number free of another user's file, and
/// names it; says why on standard error when it cannot.
bool openNextRawDataFile(RawDataFile& file, std::string& name);

std::string createNewRawDataFileName();

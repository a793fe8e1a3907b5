// The result files as the start finds them, and their repair: what a cut leaves at a file's end
// (NUL bytes, a partial line) cut back, each file brought back to what the state record says it
// held, and the files kept line for line in step. Every repair is synced before the start goes on.
#pragma once

#include "blockState.hpp"
#include "fileDescriptor.hpp"
#include "outputFiles.hpp"
#include "resultScan.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>

/// A file's modification time in nanoseconds since the epoch.
std::int64_t mtimeOf(const struct stat& info);

/// A result file as the start finds it, opened for reading; absent when missing or not a regular
// file.
struct ResultAtStart {
    FileDescriptor file;
    bool present = false;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
    /// Its lines, once known: from the record when it vouches for the file, or counted.
    std::int64_t lines = -1;
    /// Counted in one pass over the whole file, which found these.
    bool scanned = false;
    ResultScan scan;
};

/// Opens a result file for the start's checks. Says why on standard error when it cannot.
bool openAtStart(const char* name, ResultAtStart& result);
/// Counts a file's lines in one pass over it, unless done. Says why when it cannot.
bool scanAtStart(const char* name, ResultAtStart& result);
/// Cuts each result file that is still the recorded one back to its recorded size; matched says
/// whether every recorded file was found.
bool cutBackToRecord(OutputFiles& files, const StateRecord& record, bool& matched);
/// Cuts back what a cut left at a result file's end. A file the record vouches for is known
/// whole up to its size, and only its last byte is read; any other is read once, whole. With
/// checkOnly, only says whether it could. False when the start must stop (said).
bool repairTail(OutputFiles& files, const char* name, ResultAtStart& result, bool vouched,
                bool& cut, bool checkOnly);

enum class InStep { ok, failed, damaged };
/// Brings the result files line for line in step after a cut (afterCut), or a lone power line
/// that only an interrupted finish leaves (loneFirstRule); stops at anything else out of step.
InStep keepInStep(OutputFiles& files, ResultAtStart (&results)[resultFileCount], bool afterCut,
                  bool loneFirstRule);

/// "1 byte", "2 bytes".
std::string plural(std::int64_t count, std::string_view one);

// markers.csv, in the working directory: a line for each marker of a --markers run, in the order
// the markers were accepted, each also an annotation of the run's recording.
//
// DESIGN. Acquisition appends a marker's line before it puts its annotation in the recording, and
// the consumer syncs the file after each sync of the recording: the file then holds every marker
// the recording holds, on disk as in the page cache, and a few more when a cut came between the
// two or took the recording back. The state file's tail names the run's recording and the size
// markers.csv had when the run began; the next start, once it has repaired the recording (cut
// back a replay's), reads the recording's annotations and removes from the run's lines each
// marker the recording does not hold, saying so: after any cut, the two agree.
#pragma once

#include "outputFiles.hpp"

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::string_view markerFileName = "markers.csv";
inline constexpr std::string_view markerFileHeader = "run,sample,block,read,text\n";

/// A marker's line: the run (UTC milliseconds of its first record), the sample, the block holding
/// it (from 1), the UTC milliseconds it was read at, and the text, in double quotes when it holds
/// a comma, a double quote (doubled) or a blank at an end.
std::string markerFileLine(std::int64_t run, std::uint64_t sample, std::uint64_t block,
                           std::int64_t readMillis, std::string_view text);

/// Parses a line made by markerFileLine() (without its line feed); false for any other.
bool markerFileParseLine(std::string_view line, std::uint64_t& sample, std::string& text);

/// Opens markers.csv for appending, made with its header when missing or empty; -1 with errno
/// set. Says nothing.
int markerFileOpen();

/// The size of markers.csv, 0 when missing.
std::int64_t markerFileSize();

/// Brings the lines of markers.csv from byte from on (those of the run whose recording is at
/// recording) to the markers the recording holds: each other one is removed and said, as is a
/// torn line. Missing files are nothing to do. False when markers.csv could not be read or
/// written (said).
bool markerFileReconcile(OutputFiles& files, const std::string& recording, std::int64_t from);

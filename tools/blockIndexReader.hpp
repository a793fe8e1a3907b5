// The reading of blockIndex.csv, the file that ties each line of the result files to the run and
// the clock time of its block, for captorplot.
//
// DESIGN: the reader checks each line on its own and the order of the line numbers, not that the
// times agree with one another or with the result files' lines (captorplot checks that the line
// numbers are within the result files). A run's blocks need not be in time order: a clock set
// back during a run shows as such. Names are kept as bytes; they need not be UTF-8.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

/// The header line, the first line of every index.
inline constexpr std::string_view blockIndexHeader = "line,run,block,first,last,kind,input";

/// Where the block's records came from. For a file, the times are those of the replay.
enum class InputKind { device, pipe, file };

/// One line of the index.
struct BlockIndexEntry {
    /// The line it describes in averageData.csv and powerData.csv, from 1.
    std::int64_t line = 0;
    /// The run that recorded the block: UTC milliseconds of that run's first record.
    std::int64_t run = 0;
    /// The block's number in its run, from 1.
    std::int64_t block = 0;
    /// UTC milliseconds of the block's first and last rows.
    std::int64_t first = 0;
    std::int64_t last = 0;
    InputKind kind = InputKind::pipe;
    /// The input's name, unquoted.
    std::string input;
    /// The line of the index it was read from, from 1 (the header is line 1).
    std::int64_t indexLine = 0;
};

/// "device", "pipe" or "file".
std::string_view inputKindName(InputKind kind);

/// Reads the index from in: its header, then its lines in file order. An empty stream is an index
/// of no lines. False when a line is not an index line or its line number does not follow the
/// one before, with the number of the line in the file in *badLine (a quoted name may hold line
/// feeds, so it may be past the entries read) and why in *err. Says nothing.
bool blockIndexRead(std::istream& in, std::vector<BlockIndexEntry>& entries, std::int64_t* badLine,
                    std::string* err);

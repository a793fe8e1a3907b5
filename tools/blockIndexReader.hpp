// The reading of blockIndex.csv, the file that ties each line of the result files to the run and
// the clock time of its block, for captorplot.
//
// DESIGN: the reader checks each line on its own and the order of the line numbers, not that the
// times agree with one another or with the result files' lines (captorplot checks that the line
// numbers are within the result files). A run's blocks need not be in time order: a clock set
// back during a run shows as such. Names are kept as bytes; they need not be UTF-8. The reader
// holds a chunk of the file and one line at a time, whatever the index's length; a name is as
// long as the line that holds it.
#pragma once

#include "resultTable.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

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
    /// Where the block's records came from. For a file, the times are those of the replay.
    OriginKind kind = OriginKind::pipe;
    /// The input's name, unquoted.
    std::string input;
    /// The line of the index it was read from, from 1 (the header is line 1).
    std::int64_t indexLine = 0;
};

/// Reads an index a line at a time, from a source of bytes read in chunks.
class BlockIndexReader {
  public:
    /// Fills buffer with at most size bytes: the number read, 0 at the end, -1 after a read error
    /// (errno says why).
    using Source = std::function<std::ptrdiff_t(char* buffer, std::size_t size)>;

    explicit BlockIndexReader(Source source);

    /// The next line of the index, after its header: true when there is one. False at the end,
    /// after a read error (readFailed()) or at a line that is not an index line or whose line
    /// number does not follow the one before (badLine() and error()). An empty source is an index
    /// of no lines. Says nothing.
    bool next(BlockIndexEntry& entry);
    bool readFailed() const { return readFailed_; }
    /// The number of the bad line in the file, from 1 (a quoted name may hold line feeds).
    std::int64_t badLine() const { return badLine_; }
    const std::string& error() const { return error_; }

  private:
    int get();
    int peek();
    bool readHeader();
    bool readRecord();

    Source source_;
    std::vector<char> buffer_ = std::vector<char>(64 * 1024);
    std::size_t at_ = 0, end_ = 0;
    bool atEnd_ = false, readFailed_ = false, started_ = false, failed_ = false;
    std::int64_t lines_ = 0;    // line feeds passed
    std::int64_t previous_ = 0; // the line number of the entry before
    std::int64_t badLine_ = 0;
    std::string error_;
    struct Field {
        std::string text;
        bool quoted = false;
    };
    std::vector<Field> fields_;
    std::size_t fieldCount_ = 0;
};

/// Reads the index from in: its header, then its lines in file order. An empty stream is an index
/// of no lines. False when a line is not an index line or its line number does not follow the
/// one before, with the number of the line in the file in *badLine (a quoted name may hold line
/// feeds, so it may be past the entries read) and why in *err. Says nothing.
bool blockIndexRead(std::istream& in, std::vector<BlockIndexEntry>& entries, std::int64_t* badLine,
                    std::string* err);

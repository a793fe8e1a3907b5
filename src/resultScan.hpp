// Reading a result file without holding its text: its last line, the lines before it one at a
// time from the end, and, when nothing vouches for the file, one pass over all of it that counts
// its lines and finds what a cut leaves (NUL bytes) or a hand leaves (a last line unended).
#pragma once

#include <cstdint>
#include <string>

/// What one pass over a whole file found. Offsets are -1 where there is none.
struct ResultScan {
    std::int64_t size = 0;
    std::int64_t lines = 0;
    std::int64_t firstNul = -1;
    std::int64_t lastNonNul = -1;
    std::int64_t lastNewline = -1;
};

/// Reads the file open as fd from its start to size, 64 KB at a time; false with errno set.
bool resultScanWhole(int fd, std::int64_t size, ResultScan& scan);

/// The line that ends just before end (at a line feed at end - 1, or at end itself when the file
/// ends there without one), without its line feed, and the offset it starts at; false with errno
/// set when it cannot be read, with start -1 when end is 0. Reads back from end a few KB at a
/// time, as far as the line goes.
bool resultScanLineBefore(int fd, std::int64_t end, std::string& line, std::int64_t& start);

/// Whether the byte before end is a line feed (not when end is 0); false with errno set when it
/// cannot be read.
bool resultScanEndsLine(int fd, std::int64_t end, bool& ended);

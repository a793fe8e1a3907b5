/*
 * Reads result files with pread at given offsets, so the descriptor's own position is neither used
 * nor moved. One function goes forward over the whole file and gathers what repairTail decides on;
 * the other two look back from an offset. A caller walks lines from the end by passing each
 * returned start as the next end. Failures come back as false with errno set, which the callers
 * report.
 */
#include "resultScan.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace {

// Reads exactly size bytes at offset; false with errno set (EIO for a file shorter than that).
bool readExactly(int fd, char* data, std::size_t size, std::int64_t offset) {
    // pread may return fewer bytes than asked, so the loop goes on from got; an interrupted call
    // is repeated.
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, data + got, size - got,
                                  static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            errno = EIO; // shorter than its size said: changed under the read
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

constexpr std::size_t backStep = 4096;

} // namespace

bool resultScanWhole(int fd, std::int64_t size, ResultScan& scan) {
    scan = ResultScan{};
    scan.size = size;
    std::vector<char> buffer(64 * 1024);
    for (std::int64_t at = 0; at < size;) {
        const auto want =
            static_cast<std::size_t>(std::min<std::int64_t>(size - at, std::ssize(buffer)));
        if (!readExactly(fd, buffer.data(), want, at)) {
            return false;
        }
        const char* const begin = buffer.data();
        const char* const end = begin + want;
        scan.lines += std::count(begin, end, '\n');
        // Only the first buffer that holds a NUL sets this, while the two searches below overwrite
        // their offsets in later buffers. A buffer without a match leaves the earlier offset
        // standing.
        if (scan.firstNul < 0) {
            if (const void* nul = std::memchr(begin, '\0', want)) {
                scan.firstNul = at + (static_cast<const char*>(nul) - begin);
            }
        }
        for (const char* p = end; p != begin; --p) {
            if (p[-1] != '\0') {
                scan.lastNonNul = at + (p - 1 - begin);
                break;
            }
        }
        for (const char* p = end; p != begin; --p) {
            if (p[-1] == '\n') {
                scan.lastNewline = at + (p - 1 - begin);
                break;
            }
        }
        at += static_cast<std::int64_t>(want);
    }
    return true;
}

// With "ab\ncd\n" and end 6, stop becomes 5, the line is "cd" and start is 3; a call with end 3
// then gives "ab" and start 0.
bool resultScanLineBefore(int fd, std::int64_t end, std::string& line, std::int64_t& start) {
    line.clear();
    start = -1;
    if (end <= 0) {
        return true;
    }
    std::int64_t stop = end;
    bool ended = false;
    if (!resultScanEndsLine(fd, end, ended)) {
        return false;
    }
    if (ended) {
        // Left in, it would end the backward search at once with an empty line.
        --stop; // the line feed is not the line's
    }
    // Back from stop, a few KB at a time, to the line feed before the line or the file's start.
    std::vector<char> chunk(backStep);
    for (std::int64_t at = stop; at > 0;) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(at, backStep));
        if (!readExactly(fd, chunk.data(), want, at - static_cast<std::int64_t>(want))) {
            return false;
        }
        const char* const begin = chunk.data();
        const char* p = begin + want;
        while (p != begin && p[-1] != '\n') {
            --p;
        }
        // Chunks arrive last to first, so each goes in front of the text gathered so far.
        line.insert(0, p, static_cast<std::size_t>(begin + want - p));
        if (p != begin) {
            start = at - static_cast<std::int64_t>(begin + want - p);
            return true;
        }
        at -= static_cast<std::int64_t>(want);
    }
    // No line feed lies before the line: it is the file's first.
    start = 0;
    return true;
}

bool resultScanEndsLine(int fd, std::int64_t end, bool& ended) {
    ended = false;
    if (end <= 0) {
        errno = 0;
        return true;
    }
    char last = 0;
    if (!readExactly(fd, &last, 1, end - 1)) {
        return false;
    }
    ended = last == '\n';
    return true;
}

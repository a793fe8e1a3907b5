#include "getArray.hpp"

#include "fileDescriptor.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Past this size a file is read only until its first lines are in, so that a stray huge file
// cannot take the memory of the process.
constexpr std::size_t wholeFileLimit = 1024 * 1024;

// Reads fileName: all of a raw data file, in one read; past wholeFileLimit, only until its first
// lineCount lines are in.
bool readLines(int dirFd, const char* fileName, int lineCount, std::vector<char>& text) {
    // Non-blocking, so that a FIFO put in the file's place reads as empty instead of waiting for
    // a writer; a regular file reads the same either way.
    FileDescriptor file(::openat(dirFd, fileName, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.fd < 0) {
        return false;
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
        return false;
    }
    const bool regular = S_ISREG(info.st_mode);
    const auto size = static_cast<std::size_t>(info.st_size);
    text.resize(regular ? std::min(size + 1, wholeFileLimit) : 64 * 1024);
    std::size_t used = 0;
    std::size_t counted = 0;
    std::size_t lines = 0;
    for (;;) {
        if (used == text.size()) {
            text.resize(2 * text.size());
        }
        ssize_t got = ::read(file.fd, text.data() + used, text.size() - used);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) {
            break;
        }
        used += static_cast<std::size_t>(got);
        if (regular && used >= size) {
            break; // all of it, without another read to see the end
        }
        if (used >= wholeFileLimit) {
            lines += static_cast<std::size_t>(
                std::count(text.data() + counted, text.data() + used, '\n'));
            counted = used;
            if (lines >= static_cast<std::size_t>(std::max(lineCount, 0))) {
                break;
            }
        }
    }
    text.resize(used);
    return true;
}

// The longest run of digits the short way takes: 10^18 - 1 fits a 64-bit number with room.
constexpr std::ptrdiff_t shortDigits = 18;

// Accumulates the digits at q; stops at the first other character, or at stop when bounded (the
// last line, with no line feed after it). Answers the first character past the digits.
template <bool bounded>
const char* readDigits(const char* q, const char* stop, std::uint64_t& value) {
    std::uint64_t v = 0;
    for (;;) {
        if constexpr (bounded) {
            if (q == stop) {
                break;
            }
        }
        const unsigned digit = static_cast<unsigned char>(*q) - unsigned{'0'};
        if (digit > 9) {
            break;
        }
        v = v * 10 + digit;
        ++q;
    }
    value = v;
    return q;
}

// Fills cells from the line [p, lineEnd) (lineEnd its line feed, or the end of the text when
// bounded). Fields as acquisition writes them, an optional '-' and up to 18 digits ended by ','
// or the line's end, take the short way; anything else is converted leniently up to the next ','
// or the line's end. Fields past colCount are skipped.
template <bool bounded>
void parseLine(const char* p, const char* lineEnd, std::int64_t* cells, int colCount) {
    for (int field = 0; field < colCount; ++field) {
        const bool negative = (!bounded || p != lineEnd) && *p == '-';
        const char* const digits = p + negative;
        std::uint64_t value = 0;
        const char* q = readDigits<bounded>(digits, lineEnd, value);
        if (q != digits && q - digits <= shortDigits && (q == lineEnd || *q == ',')) {
            const auto magnitude = static_cast<std::int64_t>(value);
            cells[field] = negative ? -magnitude : magnitude;
        } else {
            q = static_cast<const char*>(
                std::memchr(p, ',', static_cast<std::size_t>(lineEnd - p)));
            if (q == nullptr) {
                q = lineEnd;
            }
            cells[field] = parseField(p, q);
        }
        if (q == lineEnd) {
            return;
        }
        p = q + 1;
    }
}

// Fills cells from the line at p and answers the start of the next line.
const char* parseRow(const char* p, const char* end, std::int64_t* cells, int colCount) {
    const auto* lineEnd =
        static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (lineEnd == nullptr) {
        parseLine<true>(p, end, cells, colCount);
        return end;
    }
    // The line feed stops every run of digits: no bound to check on the way.
    parseLine<false>(p, lineEnd, cells, colCount);
    return lineEnd + 1;
}

} // namespace

std::int64_t parseField(const char* begin, const char* end) {
    const char* p = begin;
    while (p != end && isBlank(*p)) {
        ++p;
    }
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // Accumulate toward the negative side, which has room for the most negative value.
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (; p != end && *p >= '0' && *p <= '9'; ++p) {
        int digit = *p - '0';
        if (value < (lowest + digit) / 10) {
            value = lowest;
            while (p != end && *p >= '0' && *p <= '9') {
                ++p;
            }
            break;
        }
        value = value * 10 - digit;
    }
    if (negative) {
        return value;
    }
    return value == lowest ? std::numeric_limits<std::int64_t>::max() : -value;
}

RawDataArray get(int rowCount, int colCount) {
    RawDataArray array;
    array.rowCount = rowCount;
    array.colCount = colCount;
    array.cells.assign(std::size_t(rowCount) * std::size_t(colCount), 0);
    return array;
}

bool fillArrayWithRawData(const char* fileName, RawDataArray& array, int rowCount, int colCount) {
    return fillArrayWithRawDataAt(AT_FDCWD, fileName, array, rowCount, colCount);
}

bool fillArrayWithRawDataAt(int dirFd, const char* fileName, RawDataArray& array, int rowCount,
                            int colCount) {
    std::vector<char> text;
    if (!readLines(dirFd, fileName, rowCount, text)) {
        return false;
    }
    parseRawData(std::string_view(text.data(), text.size()), array, rowCount, colCount);
    return true;
}

void parseRawData(std::string_view text, RawDataArray& array, int rowCount, int colCount) {
    const char* p = text.data();
    const char* const end = text.data() + text.size();
    for (int row = 0; row < rowCount && p != end; ++row) {
        p = parseRow(p, end, array[row], colCount);
    }
}

bool checkArrayFullyFill(const RawDataArray& array, int rowCount, int /*colCount*/) {
    if (array.colCount < 1) {
        return rowCount <= 0; // no timestamp column: no row can show that a line filled it
    }
    for (int row = 0; row < rowCount; ++row) {
        if (array[row][0] == 0) {
            return false;
        }
    }
    return true;
}

void freeArray(RawDataArray& array, int /*rowCount*/) {
    array.cells.clear();
    array.cells.shrink_to_fit();
    array.rowCount = 0;
}

std::optional<RawDataArray> getRawDataArray(const char* fileName, int rowCount, int colCount) {
    RawDataArray array = get(rowCount, colCount);
    if (!fillArrayWithRawData(fileName, array, rowCount, colCount) ||
        !checkArrayFullyFill(array, rowCount, colCount)) {
        return std::nullopt;
    }
    return array;
}

void printArrayData(const RawDataArray& array, int rowCount, int colCount) {
    for (int row = 0; row < rowCount; ++row) {
        std::printf("line n°%d : ", row);
        for (int col = 0; col < colCount; ++col) {
            std::printf("%" PRId64 " , ", array[row][col]);
            if (col == colCount - 1) {
                std::printf("\n");
            }
        }
    }
}

#include "getArray.hpp"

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

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads fileName until its first lines are in, all of it for a well-formed block, most often in
// one read.
bool readLines(const char* fileName, int lineCount, std::vector<char>& text) {
    Descriptor file{::open(fileName, O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        return false;
    }
    struct stat info {};
    std::size_t expected = 64 * 1024;
    if (::fstat(file.fd, &info) == 0 && info.st_size > 0) {
        expected = static_cast<std::size_t>(info.st_size) + 1;
    }
    text.resize(std::min<std::size_t>(expected, 1024 * 1024));
    std::size_t used = 0;
    int lines = 0;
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
        lines += static_cast<int>(std::count(text.data() + used, text.data() + used + got, '\n'));
        used += static_cast<std::size_t>(got);
        if (lines >= lineCount) {
            break;
        }
    }
    text.resize(used);
    return true;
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
    std::vector<char> text;
    if (!readLines(fileName, rowCount, text)) {
        return false;
    }
    parseRawData(std::string_view(text.data(), text.size()), array, rowCount, colCount);
    return true;
}

void parseRawData(std::string_view text, RawDataArray& array, int rowCount, int colCount) {
    const char* p = text.data();
    const char* const end = text.data() + text.size();
    for (int row = 0; row < rowCount && p != end; ++row) {
        const char* lineEnd = static_cast<const char*>(std::memchr(p, '\n', end - p));
        const char* next = lineEnd != nullptr ? lineEnd + 1 : end;
        if (lineEnd == nullptr) {
            lineEnd = end;
        }
        std::int64_t* cells = array[row];
        // Fields past colCount have no cell: they are skipped.
        for (int field = 0; field < colCount; ++field) {
            const char* fieldEnd = static_cast<const char*>(std::memchr(p, ',', lineEnd - p));
            if (fieldEnd == nullptr) {
                cells[field] = parseField(p, lineEnd);
                break;
            }
            cells[field] = parseField(p, fieldEnd);
            p = fieldEnd + 1;
        }
        p = next;
    }
}

bool checkArrayFullyFill(const RawDataArray& array, int rowCount, int /*colCount*/) {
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

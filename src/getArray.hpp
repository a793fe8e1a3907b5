// The block loader: reads a raw data file back into a raw data array and tells whether every
// row came.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

/// rowCount rows of colCount 64-bit cells, zero until a line fills them.
struct RawDataArray {
    int rowCount = 0;
    int colCount = 0;
    std::vector<std::int64_t> cells;

    std::int64_t* operator[](int row) { return cells.data() + std::size_t(row) * colCount; }
    const std::int64_t* operator[](int row) const {
        return cells.data() + std::size_t(row) * colCount;
    }
};

RawDataArray get(int rowCount, int colCount);
/// Fills rows from the first rowCount lines of fileName; false with errno set when it cannot be
/// opened or read. Says nothing.
bool fillArrayWithRawData(const char* fileName, RawDataArray& array, int rowCount, int colCount);
/// The same, with fileName relative to the directory open as dirFd (AT_FDCWD: the working one).
bool fillArrayWithRawDataAt(int dirFd, const char* fileName, RawDataArray& array, int rowCount,
                            int colCount);
/// The same, from a regular file open on fd that holds size bytes, read from its start whatever
/// the descriptor's offset; the descriptor stays open.
bool fillArrayWithRawDataFrom(int fd, std::uint64_t size, RawDataArray& array, int rowCount,
                              int colCount);
/// Fills rows from the first rowCount lines of text.
void parseRawData(std::string_view text, RawDataArray& array, int rowCount, int colCount);
/// True when no row has a zero timestamp.
bool checkArrayFullyFill(const RawDataArray& array, int rowCount, int colCount);
void freeArray(RawDataArray& array, int rowCount);
/// The filled array, or nothing when the file cannot be read or is incomplete. Says nothing.
std::optional<RawDataArray> getRawDataArray(const char* fileName, int rowCount, int colCount);
void printArrayData(const RawDataArray& array, int rowCount, int colCount);

/// Converts a field as atoi would (leading white space, a sign, digits up to the first other
/// character, 0 without digits), but to 64 bits, saturating at the ends of the range.
std::int64_t parseField(const char* begin, const char* end);

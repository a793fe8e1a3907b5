// Row formatting: the text of one record's row in a raw data file, its timestamp and the values
// of the selected captors, in decimal.
#pragma once

#include "recordLayout.hpp"

#include <cstddef>
#include <cstdint>

/// How rows are written: the selected captors in captor order, and the text of the latest
/// timestamp, which the records of one read share.
/// Room for the text of any 64-bit number, sign included, and a separator after it.
inline constexpr std::size_t maxNumberText = 24;

struct RowFormat {
    int captors[captorCount] = {};
    int count = 0;
    /// The captor whose value ends the row.
    int last = 0;
    /// Every captor, in order: the usual layout, which has a way of its own.
    bool everyCaptor = false;
    std::int64_t stamp = 0;
    /// The timestamp and its comma.
    char stampText[maxNumberText] = {};
    unsigned stampLength = 0;
};

/// The row layout that selectionCaptors and sizeSelectionArray ask for.
RowFormat rowFormatFromSettings();

/// The widest row: the timestamp, every captor's value, a comma after each field but the last
/// and the line feed.
inline constexpr std::size_t maxRowSize =
    maxStampText + captorCount * maxCaptorText + 1 + captorCount;
static_assert(maxRowSize >= maxNumberText, "formatRow copies the whole timestamp text");
/// Writes the row of one record at out, at most maxRowSize bytes, and answers its end.
char* formatRow(RowFormat& format, char* out, std::int64_t stamp, const unsigned char* record);
/// Writes value in decimal at out, at most maxNumberText bytes, and answers its end.
char* appendNumber(char* out, std::int64_t value);

/// 0 when value is among the entries, -1 when it is not.
int intInArray(int value, const int* array, int length);
/// The largest entry, but never less than 0.
int maxInArray(const int* array, int length);

/*
 * Checks how comma-separated raw data text becomes an array of 64-bit cells, from the conversion
 * of one field up to a file judged complete or not. Files in a temporary directory are loaded by
 * name or by descriptor, while in-memory text goes straight to parseRawData. Expected values are
 * either written out or come from a plain strtoll reader, the reference that the parser's faster
 * ways must equal cell by cell. Filling and completeness are separate: a fill can succeed and
 * still leave rows at zero, and a row counts as filled by its timestamp in column 0.
 */
#include "getArray.hpp"

#include "fileDescriptor.hpp"
#include "settings.hpp"
#include "testUtil.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

using testUtil::TempDir;
using testUtil::writeFile;

// Each cell follows from its position, so a misplaced one shows: row 3, column 2 holds 3 * 100 - 2
// * 7 = 286, and row 0 is negative from column 1 on. Stamps must stay nonzero, as they do from the
// default of 1000, or the rows would count as unfilled.
std::string block(int rows, int cols, int firstStamp = 1000) {
    std::string text;
    for (int r = 0; r < rows; ++r) {
        text += std::to_string(firstStamp + r);
        for (int c = 1; c < cols; ++c) {
            text += ',';
            text += std::to_string(r * 100 - c * 7);
        }
        text += "\n";
    }
    return text;
}

// Conversion skips leading white space, takes one sign and stops at the first character that is no
// digit. A field without digits gives 0, not an error, and a value beyond 64 bits is clamped to
// the nearer limit instead of wrapping.
TEST(GetArray, FieldsConvertLeniently) {
    constexpr auto top = std::numeric_limits<std::int64_t>::max();
    constexpr auto bottom = std::numeric_limits<std::int64_t>::min();
    const std::pair<const char*, std::int64_t> cases[] = {
        {"5", 5},
        {"-7", -7},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"  +12x", 12},
        {"\t-3\n", -3},
        {"1e5", 1},
        {"1767225600123", 1767225600123}, // millisecond timestamps need 64 bits
        {"9223372036854775807", top},
        {"9223372036854775808", top},
        {"123456789012345678901234567890", top},
        {"-9223372036854775808", bottom},
        {"-9223372036854775809", bottom},
        {"-99999999999999999999,5", bottom},
    };
    for (auto [text, value] : cases) {
        std::string field = text;
        EXPECT_EQ(parseField(field.data(), field.data() + field.size()), value) << text;
    }
}

TEST(GetArray, CompleteBlockLoadsEveryCell) {
    TempDir dir;
    const auto file = dir.path / "RawData1.csv";
    writeFile(file, block(nRow, nCol));
    auto array = getRawDataArray(file.c_str(), nRow, nCol);
    ASSERT_TRUE(array.has_value());
    for (int r = 0; r < nRow; ++r) {
        EXPECT_EQ((*array)[r][0], 1000 + r);
        for (int c = 1; c < nCol; ++c) {
            // ASSERT stops at the first wrong cell, where EXPECT would report a failure for each
            // one if the columns were shifted.
            ASSERT_EQ((*array)[r][c], r * 100 - c * 7);
        }
    }
}

TEST(GetArray, IncompleteOrUnreadableBlocksGiveNothing) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        bool complete;
    };
    std::string zeroStamp = block(nRow, nCol);
    // Row 200 has the stamp 1000 + 200 = 1200. Searching with the line feed and the comma matches
    // a whole first field only, and the + 1 steps over the line feed so that the zeros replace
    // just the four digits.
    zeroStamp.replace(zeroStamp.find("\n1200,") + 1, 4, "0000");
    const std::string rows = block(nRow - 1, nCol);
    // The split falls before row 100 of a block one row short, so the inserted empty line brings
    // the line count back to nRow. What makes the block incomplete is then the zero timestamp of
    // that line, not a missing row.
    const std::size_t cut = rows.find("\n1100,") + 1;
    const std::string emptyLine = rows.substr(0, cut) + '\n' + rows.substr(cut);
    std::string noFinalLineFeed = block(nRow, nCol);
    noFinalLineFeed.pop_back();
    // The timestamps decide these verdicts. A last row of "5000," passes although its other cells
    // stay 0. A first field of 2 MiB of sevens is clamped to the 64-bit maximum, which is nonzero,
    // whereas the same length of x converts to 0.
    const Case cases[] = {
        {"a line short", block(nRow - 1, nCol), false},
        {"empty", "", false},
        {"a zero timestamp", zeroStamp, false},
        {"an empty line", emptyLine, false},
        {"more lines than rows", block(nRow + 100, nCol), true},
        {"no final line feed", noFinalLineFeed, true},
        {"a cut last row", block(nRow - 1, nCol) + "5000,", true},
        {"2 MiB more after the block", block(nRow, nCol) + std::string(2 << 20, '7'), true},
        {"a 2 MiB first line", std::string(2 << 20, '7') + "\n" + block(nRow - 1, nCol), true},
        {"a 2 MiB line of junk first", std::string(2 << 20, 'x') + "\n" + block(nRow - 1, nCol),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.path / "block.csv", c.content);
        EXPECT_EQ(getRawDataArray((dir.path / "block.csv").c_str(), nRow, nCol).has_value(),
                  c.complete);
    }
    EXPECT_FALSE(getRawDataArray((dir.path / "missing.csv").c_str(), nRow, nCol).has_value());
    EXPECT_FALSE(getRawDataArray(dir.path.c_str(), nRow, nCol).has_value()); // a directory
}

TEST(GetArray, ADescriptorReadsFromTheStartAsTheNameDoes) {
    // As acquisition hands a file over: open for writing, its offset at the end.
    TempDir dir;
    // The fill must return true even for the short and the empty text; whether the rows suffice is
    // left to checkArrayFullyFill.
    const std::string cases[] = {block(nRow, nCol), block(nRow - 1, nCol), block(nRow + 100, nCol),
                                 std::string(2 << 20, '7') + "\n" + block(nRow - 1, nCol), ""};
    for (const std::string& content : cases) {
        SCOPED_TRACE(content.size());
        const auto file = dir.path / "RawData1.csv";
        writeFile(file, content);
        RawDataArray byName = get(nRow, nCol);
        ASSERT_TRUE(fillArrayWithRawData(file.c_str(), byName, nRow, nCol));
        const FileDescriptor open(::open(file.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_GE(open.fd, 0);
        // From this offset a read at the current position would find nothing, so equal cells below
        // show that the fill starts at byte 0 by itself.
        ASSERT_EQ(::lseek(open.fd, 0, SEEK_END), static_cast<off_t>(content.size()));
        RawDataArray byDescriptor = get(nRow, nCol);
        ASSERT_TRUE(fillArrayWithRawDataFrom(open.fd, content.size(), byDescriptor, nRow, nCol));
        EXPECT_EQ(byDescriptor.cells, byName.cells);
        EXPECT_EQ(checkArrayFullyFill(byDescriptor, nRow, nCol),
                  checkArrayFullyFill(byName, nRow, nCol));
        EXPECT_GE(::fcntl(open.fd, F_GETFD), 0); // still open, the caller's
    }
    RawDataArray array = get(nRow, nCol);
    EXPECT_FALSE(fillArrayWithRawDataFrom(-1, 0, array, nRow, nCol));
}

TEST(GetArray, LinesFillTheirRowsOnly) {
    TempDir dir;
    const auto file = dir.path / "lines.csv";
    // Short and long lines: missing fields stay 0, fields past the columns are dropped.
    writeFile(file, "5,-7,abc\n1,2\n3,4,5,6,7,8,9,10,11\n");
    RawDataArray array = get(4, 4);
    ASSERT_TRUE(fillArrayWithRawData(file.c_str(), array, 4, 4));
    const std::int64_t expected[4][4] = {{5, -7, 0, 0}, {1, 2, 0, 0}, {3, 4, 5, 6}, {0, 0, 0, 0}};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(array[r][c], expected[r][c]) << r << "," << c;
        }
    }
    // Row 3 had no line, so its timestamp is 0. The first three rows pass despite zeros elsewhere,
    // such as columns 2 and 3 of row 1.
    EXPECT_FALSE(checkArrayFullyFill(array, 4, 4));
    EXPECT_TRUE(checkArrayFullyFill(array, 3, 4));
    EXPECT_TRUE(getRawDataArray(file.c_str(), 0, 9).has_value());  // no row needs filling
    EXPECT_FALSE(getRawDataArray(file.c_str(), 3, 0).has_value()); // no timestamp to show it
    freeArray(array, 4);
    EXPECT_TRUE(array.cells.empty());
}

// The lines read field by field with strtoll, the plain reading that every faster way must match.
RawDataArray strtollReading(std::string_view text, int rowCount, int colCount) {
    // The loops leave missing rows and fields untouched, so this reading relies on get handing
    // back zeroed cells.
    RawDataArray array = get(rowCount, colCount);
    for (int row = 0; row < rowCount && !text.empty(); ++row) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without the npos case, end + 1 would wrap to 0, and an unterminated last line would be
        // read again into each remaining row.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        for (int field = 0; field < colCount; ++field) {
            const std::size_t comma = line.find(',');
            // The copy ends the field with a NUL. On the raw text, strtoll would skip a line feed
            // as white space, and the empty last field of "5,," would take the next line's number.
            const std::string piece(line.substr(0, comma));
            array[row][field] = std::strtoll(piece.c_str(), nullptr, 10);
            // Stopping here keeps missing fields at 0. Going on would remove npos + 1 = 0
            // characters and repeat the last field, turning "1,2" into 1, 2, 2, 2 in four columns.
            if (comma == std::string_view::npos) {
                break;
            }
            line.remove_prefix(comma + 1);
        }
    }
    return array;
}

// Rows as acquisition writes them take faster ways than the field-by-field reading: a word at a
// time, and the separators of a whole row found first. Each odd line below goes first, in the
// middle and last of a block of ordinary rows, so that it meets each way with the room each
// needs, and the block must read as strtoll reads it.
TEST(GetArray, EveryWayReadsAsStrtoll) {
    const std::string ordinary = "1798119529319,1050,-2056,2705,-3972,5421,-6389,6355,655360\n";
    // Both long fields overflow and must be clamped. The row sits at index 3, which the odd line
    // never takes, so each block has it.
    const std::string longRow = "1," + std::string(62, '2') + "," + std::string(70, '3') + "\n";
    const char* const lines[] = {
        "1798119529319,1050,-2056,2705,-3972,5421,-6389,6355,655360",
        "12345678,123456789,123456781234567,1234567812345678,-99999999",
        "999999999999999,-999999999999999,1000000000000000,0,-0",
        "9223372036854775807,9223372036854775808,-9223372036854775809,1",
        "-,--5,5-3,+5, 5,5 ,,7",
        "1,5-3,7",
        "1,--5,7",
        "1,-,7",
        "1,7-",
        "5,,",
        "",
        "1,2,3,4,5,6,7,8,9,10,11,12,13,14",
        "1,2",
        "1798119529319,1050,-2056\r",
        "1798119529319,abc,1e5,0x10,-2056",
    };
    const int rowCount = 12;
    // With fewer columns than fields, the parser must drop the rest of a line and still find where
    // the next one starts.
    for (int cols : {nCol, 3, 1, 0}) {
        for (const char* odd : lines) {
            for (int at : {0, 5, rowCount - 1}) {
                std::string text;
                for (int row = 0; row < rowCount; ++row) {
                    text += row == at ? std::string(odd) + "\n" : row == 3 ? longRow : ordinary;
                }
                for (bool finalLineFeed : {true, false}) {
                    // Without the line feed the last field ends with the text itself. If the odd
                    // line is empty and last, the cut leaves row 11 with no line at all, and its
                    // cells must be 0 just the same.
                    const std::string block =
                        finalLineFeed ? text : text.substr(0, text.size() - 1);
                    SCOPED_TRACE(std::string("\"") + odd + "\" at row " + std::to_string(at) +
                                 ", " + std::to_string(cols) + " columns" +
                                 (finalLineFeed ? "" : ", no final line feed"));
                    RawDataArray array = get(rowCount, cols);
                    parseRawData(block, array, rowCount, cols);
                    EXPECT_EQ(array.cells, strtollReading(block, rowCount, cols).cells);
                }
            }
        }
    }
}

// A replay's rows share a read's time, and a row whose first field is the row before's takes
// that row's value: only when the field and its separator are the same bytes, whichever way the
// row before was read.
TEST(GetArray, ARowTakesTheTimeOfTheRowBeforeOnlyWhenItIsTheSame) {
    const std::string ordinary = "1798119529319,1050,-2056,2705,-3972,5421,-6389,6355,655360\n";
    const std::pair<const char*, const char*> pairs[] = {
        {"17981195293190,1,2", "1798119529319,1,2"}, // the row before's first field is longer
        {"1798119529319,1,2", "17981195293190,1,2"}, // this one's is
        {"1798119529319,1,2", "1798119529318,1,2"},
        {"999999999999999,1,2", "999999999999999,3,4"}, // 15 digits: the compare's last byte
        {"9999999999999999,1,2", "9999999999999999,3,4"},
        {"-5,1,2", "-5,3,4"},
        {"-5,1,2", "5,1,2"},
        {"7", "7"},
        {"7", "7,8"},
        {" 5,1,2", " 5,3,4"}, // the row before read the lenient way
        {"-,1,2", "-,3,4"},
        {"1798119529319,1,x", "1798119529319,3,4"},
    };
    const int rowCount = 12;
    for (const auto& [before, row] : pairs) {
        // At 0 the pair opens the text, with no row before it. At 4 it follows ordinary rows,
        // whose stamp some pairs share, so a time may already be carried into the pair's first
        // row.
        for (int at : {0, 4}) {
            std::string text;
            for (int r = 0; r < rowCount; ++r) {
                text += r == at       ? std::string(before) + "\n"
                        : r == at + 1 ? std::string(row) + "\n"
                                      : ordinary;
            }
            SCOPED_TRACE(std::string("\"") + before + "\" then \"" + row + "\" at row " +
                         std::to_string(at));
            RawDataArray array = get(rowCount, nCol);
            parseRawData(text, array, rowCount, nCol);
            // The reference converts each first field anew, so a time wrongly carried over shows
            // in column 0: after a stamp ending in 319, the row ending in 318 must keep its own.
            EXPECT_EQ(array.cells, strtollReading(text, rowCount, nCol).cells);
        }
    }
}

// The value 3000000000 does not fit in 32 bits, so a narrower print would show. The cell never
// assigned prints as 0, and the separator follows the last cell of a row too.
TEST(GetArray, PrintShowsEveryCell) {
    RawDataArray array = get(2, 2);
    array[0][0] = 1;
    array[0][1] = -2;
    array[1][0] = 3000000000;
    testUtil::StdoutCapture full;
    printArrayData(array, 2, 2);
    EXPECT_EQ(full.release(), "line n°0 : 1 , -2 , \nline n°1 : 3000000000 , 0 , \n");
}

} // namespace

#include "getArray.hpp"

#include "settings.hpp"
#include "testUtil.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace {

using testUtil::TempDir;
using testUtil::writeFile;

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
    zeroStamp.replace(zeroStamp.find("\n1200,") + 1, 4, "0000");
    const std::string rows = block(nRow - 1, nCol);
    const std::size_t cut = rows.find("\n1100,") + 1;
    const std::string emptyLine = rows.substr(0, cut) + '\n' + rows.substr(cut);
    std::string noFinalLineFeed = block(nRow, nCol);
    noFinalLineFeed.pop_back();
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
    EXPECT_FALSE(checkArrayFullyFill(array, 4, 4));
    EXPECT_TRUE(checkArrayFullyFill(array, 3, 4));
    EXPECT_TRUE(getRawDataArray(file.c_str(), 0, 9).has_value());  // no row needs filling
    EXPECT_FALSE(getRawDataArray(file.c_str(), 3, 0).has_value()); // no timestamp to show it
    freeArray(array, 4);
    EXPECT_TRUE(array.cells.empty());
}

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

#include "resultTable.hpp"

#include "testUtil.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(ResultTable, EachRowNamesItsFileInTheOrderLinesAreAppended) {
    ASSERT_EQ(resultFileCount, 4);
    EXPECT_STREQ(resultTable[0].name, "powerData.csv");
    EXPECT_STREQ(resultTable[1].name, "averageData.csv");
    EXPECT_STREQ(resultTable[2].name, "blockIndex.csv");
    EXPECT_STREQ(resultTable[3].name, "bandPower.csv");
    EXPECT_EQ(resultTable[3].kind, LineKind::numbered);
    EXPECT_EQ(resultTableFind("averageData.csv"), 1);
    EXPECT_EQ(resultTableFind("rawData.csv"), -1);
}

TEST(ResultTable, TheIndexLineTiesTheResultLineToTheBlockAndItsTime) {
    RawDataArray array = get(500, 9);
    for (int row = 0; row < 500; ++row) {
        array[row][0] = 1766412000123 + 4 * row;
    }
    struct Case {
        BlockOrigin origin;
        std::string line;
    };
    BlockOrigin device{1766412000000, OriginKind::device, "/dev/ttyUSB0", true};
    BlockOrigin quoted{1766412000000, OriginKind::file, "rec \"a\",b.bin", true};
    // The index is UTF-8 throughout: a name's bytes that are not are escaped, and a backslash so
    // that an escape reads back; well-formed UTF-8 and control characters stay as they are.
    auto named = [](std::string name) {
        return BlockOrigin{1766412000000, OriginKind::file, std::move(name), true};
    };
    const std::string prefix = "41,1766412000000,7,1766412000123,1766412002119,file,";
    const Case cases[] = {
        {device, "41,1766412000000,7,1766412000123,1766412002119,device,\"/dev/ttyUSB0\"\n"},
        {quoted, "41,1766412000000,7,1766412000123,1766412002119,file,\"rec \"\"a\"\",b.bin\"\n"},
        {named("caf\xe9 \xff.bin"), prefix + "\"caf\\xe9 \\xff.bin\"\n"}, // Latin-1
        {named("a\xc3.bin"), prefix + "\"a\\xc3.bin\"\n"},                // cut short
        {named("\xc0\xaf\xed\xa0\x80"),
         prefix + "\"\\xc0\\xaf\\xed\\xa0\\x80\"\n"}, // overlong, surrogate
        {named("caf\xc3\xa9\t\n\xe2\x82\xac.bin"),
         prefix + "\"caf\xc3\xa9\t\n\xe2\x82\xac.bin\"\n"},
        {named("C:\\x41\\rec.bin"), prefix + "\"C:\\\\x41\\\\rec.bin\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string out;
        EXPECT_TRUE(blockIndexLine({array, 500, 9, 0.004, 0.5, 7, 41, c.origin}, out));
        EXPECT_EQ(out, c.line);
    }
    // A block whose run is not known gets no index line: it reads as one from before the index.
    std::string out;
    EXPECT_FALSE(blockIndexLine({array, 500, 9, 0.004, 0.5, 7, 41, BlockOrigin{}}, out));
    EXPECT_EQ(out, "");
    EXPECT_STREQ(blockIndexHeader, "line,run,block,first,last,kind,input\n");
}

} // namespace

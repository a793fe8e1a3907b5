#include "blockIndexReader.hpp"

#include <gtest/gtest.h>
#include <sstream>

namespace {

const std::string header = std::string(blockIndexHeader) + "\n";

struct Read {
    bool ok;
    std::vector<BlockIndexEntry> entries;
    std::int64_t badLine = 0;
    std::string err;
};

Read read(const std::string& text) {
    std::istringstream in(text);
    Read out{};
    out.ok = blockIndexRead(in, out.entries, &out.badLine, &out.err);
    return out;
}

TEST(BlockIndexReader, ReadsEveryFieldAndUnquotesNames) {
    const auto got = read(header + "1,1766412000123,1,1766412000123,1766412002119,pipe,"
                                   "\"standard input\"\n"
                                   "7,1766500000000,1,1766500000000,1766500001996,device,"
                                   "\"/dev/ttyUSB0\"\n"
                                   "8,1766600000000,1,1766600000000,1766600000000,file,"
                                   "\"rec \"\"a\"\",b.bin\"\n"
                                   "9,1766600000000,2,1766600002000,1766600003996,file,"
                                   "\"two\nlines\"\n"
                                   "41,1766600000000,3,1766600004000,1766600005996,file,\"\"");
    ASSERT_TRUE(got.ok) << got.badLine << ": " << got.err;
    ASSERT_EQ(got.entries.size(), 5u);
    const BlockIndexEntry& first = got.entries[0];
    EXPECT_EQ(first.line, 1);
    EXPECT_EQ(first.run, 1766412000123);
    EXPECT_EQ(first.block, 1);
    EXPECT_EQ(first.first, 1766412000123);
    EXPECT_EQ(first.last, 1766412002119);
    EXPECT_EQ(first.kind, InputKind::pipe);
    EXPECT_EQ(first.input, "standard input");
    EXPECT_EQ(got.entries[1].kind, InputKind::device);
    EXPECT_EQ(got.entries[2].kind, InputKind::file);
    EXPECT_EQ(got.entries[2].input, "rec \"a\",b.bin");
    EXPECT_EQ(got.entries[3].input, "two\nlines");
    EXPECT_EQ(got.entries[3].indexLine, 5);
    EXPECT_EQ(got.entries[4].indexLine, 7); // after the line feed in the name
    // The last line may lack its line feed; an empty name is a name.
    EXPECT_EQ(got.entries[4].line, 41);
    EXPECT_EQ(got.entries[4].input, "");

    EXPECT_TRUE(read("").ok);
    const auto headerOnly = read(header);
    EXPECT_TRUE(headerOnly.ok);
    EXPECT_TRUE(headerOnly.entries.empty());
}

TEST(BlockIndexReader, RefusesWhatIsNotAnIndexLineAndSaysWhere) {
    const std::string good = "1,1766412000123,1,1766412000123,1766412002119,pipe,\"in\"\n";
    struct Case {
        std::string text;
        std::int64_t badLine;
        std::string reason;
    };
    const Case cases[] = {
        {"line,run,block,first,last,kind\n" + good, 1, "not the header line"},
        {"\n", 1, "not the header line"},
        {header + good + "2,1766412000123,2,1766412002123,1766412004119,pipe,in\n", 3,
         "the input's name is not quoted"},
        {header + "0,1,1,1,1,pipe,\"in\"\n", 2, "line is \"0\", not a number from 1"},
        {header + "-1,1,1,1,1,pipe,\"in\"\n", 2, "line is \"-1\""},
        {header + "+1,1,1,1,1,pipe,\"in\"\n", 2, "line is \"+1\""},
        {header + "1,1,0,1,1,pipe,\"in\"\n", 2, "block is \"0\""},
        {header + "1,1,1,1x,1,pipe,\"in\"\n", 2, "first is \"1x\""},
        {header + "1,1,1,1,99999999999999999999,pipe,\"in\"\n", 2, "last is"},
        {header + "1,1,1,5,4,pipe,\"in\"\n", 2, "last 4 is before first 5"},
        {header + "1,1,1,1,1,tty,\"in\"\n", 2, "kind is \"tty\", not device, pipe or file"},
        {header + "1,1,1,1,1,\"pipe\",\"in\"\n", 2, "kind is \"pipe\""},
        {header + "1,1,1,1,1,pipe,\"in\",x\n", 2, "8 fields, not the 7"},
        {header + "1,1,1,1,pipe,\"in\"\n", 2, "6 fields, not the 7"},
        {header + good + "\n", 3, "1 field, not the 7"},
        {header + "1,1,1,1,1,pipe,\"in\"x\n", 2, "text after the closing quote"},
        {header + "1,1,1,1,1,pipe,a\"b\"\n", 2, "a quote inside unquoted field 7"},
        // A line cut short as it was written, and the line numbers a quoted line feed moves.
        {header + good + "2,1766412000123,2,1766412002123,1766412004119,pipe,\"stand", 3,
         "a quoted field that is never closed"},
        {header + "1,1,1,1,1,pipe,\"a\nb\"\n2,1,2,1,1,pipe\n", 4, "6 fields"},
        {header + good + good, 3, "line 1 after line 1: not in the order of the result files"},
        {header + "5,1,1,1,1,pipe,\"in\"\n" + good, 3, "line 1 after line 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = read(c.text);
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.badLine, c.badLine);
        EXPECT_EQ(got.err.rfind(c.reason, 0), 0u) << got.err;
    }
}

} // namespace

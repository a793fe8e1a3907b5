/*
 * Feeds hand-written index text to the block index reader and checks three things: the entries it
 * yields, the line and reason it gives when it refuses a text, and that the cutting of the input
 * into chunks changes nothing. Two ways in are covered: blockIndexRead, which fills a vector from
 * a stream, and BlockIndexReader, which pulls bytes through a callback and hands out one entry per
 * next(). The helper read() wraps the first, and the chunk test takes its result as the reference
 * for the second.
 */
#include "blockIndexReader.hpp"

#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>
#include <sstream>

namespace {

const std::string header = blockIndexHeader;

struct Read {
    bool ok;
    std::vector<BlockIndexEntry> entries;
    // Lines count from 1, so 0 stands for no bad line.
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
    // The result lines run 1, 7, 8, 9, 41: they must rise, but gaps are allowed. The third name
    // holds doubled quotes and a comma, the fourth a line feed, and the last record stops without
    // one.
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
    EXPECT_EQ(first.kind, OriginKind::pipe);
    EXPECT_EQ(first.input, "standard input");
    EXPECT_EQ(got.entries[1].kind, OriginKind::device);
    EXPECT_EQ(got.entries[2].kind, OriginKind::file);
    // Within quotes a doubled quote stands for one quote, and a comma belongs to the name instead
    // of starting an eighth field.
    EXPECT_EQ(got.entries[2].input, "rec \"a\",b.bin");
    EXPECT_EQ(got.entries[3].input, "two\nlines");
    EXPECT_EQ(got.entries[3].indexLine, 5);
    EXPECT_EQ(got.entries[4].indexLine, 7); // after the line feed in the name
    // The last line may lack its line feed; an empty name is a name.
    EXPECT_EQ(got.entries[4].line, 41);
    EXPECT_EQ(got.entries[4].input, "");

    // A text of no bytes passes without a header, while a lone line feed is refused in the next
    // test, since it is a first line that differs from the header.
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
        // rfind with position 0 can match only at the start, so the reason has to open the message
        // while the rest of the wording stays free.
        EXPECT_EQ(got.err.rfind(c.reason, 0), 0u) << got.err;
    }
}

// Read a chunk at a time, as captorplot reads an index of any length: a record, a quoted name
// or a doubled quote cut by the end of a chunk reads as it does whole, and a read error stops
// the reading without taking it for a bad line.
TEST(BlockIndexReader, ReadsInChunksOfAnySize) {
    // Holds what a chunk end can split: doubled quotes, a comma and a line feed inside quotes, and
    // a last record ended by the end of input alone.
    const std::string text = header + "1,1766412000123,1,1766412000123,1766412002119,pipe,"
                                      "\"standard input\"\n"
                                      "3,1766600000000,1,1766600000000,1766600001996,file,"
                                      "\"rec \"\"a\"\",\nb.bin\"\n"
                                      "4,1766600000000,2,1766600002000,1766600003996,file,\"x\"";
    const auto whole = read(text);
    ASSERT_TRUE(whole.ok);
    ASSERT_EQ(whole.entries.size(), 3u);
    // With chunks of 1 every pair of quotes is split between two calls; 64 is less than the whole
    // text, so even the largest size needs several calls.
    for (const std::size_t chunk : {1u, 2u, 7u, 64u}) {
        SCOPED_TRACE(chunk);
        std::size_t at = 0;
        BlockIndexReader reader([&](char* buffer, std::size_t size) -> std::ptrdiff_t {
            // Once the text is used up, n is 0, which tells the reader that the input has ended.
            // The bound by size keeps the copy inside the reader's buffer.
            const std::size_t n = std::min({chunk, size, text.size() - at});
            text.copy(buffer, n, at);
            at += n;
            return static_cast<std::ptrdiff_t>(n);
        });
        BlockIndexEntry entry;
        for (const BlockIndexEntry& expected : whole.entries) {
            ASSERT_TRUE(reader.next(entry)) << reader.error();
            EXPECT_EQ(entry.line, expected.line);
            EXPECT_EQ(entry.last, expected.last);
            EXPECT_EQ(entry.input, expected.input);
            EXPECT_EQ(entry.indexLine, expected.indexLine);
        }
        // After the last entry next() gives false, as it does on an error. Only readFailed() and
        // badLine() tell a plain end from the other two outcomes.
        EXPECT_FALSE(reader.next(entry));
        EXPECT_FALSE(reader.readFailed());
        EXPECT_EQ(reader.badLine(), 0);
    }
    // A source that fails after the header and a line.
    std::size_t calls = 0;
    BlockIndexReader failing([&](char* buffer, std::size_t size) -> std::ptrdiff_t {
        const std::string first = header + "1,1,1,1,1,pipe,\"in\"\n";
        // The first call delivers the header and a whole record, later ones fail as read(2) does,
        // with -1 and errno set. The record must therefore come out before the failure is
        // reported.
        if (calls++ > 0) {
            errno = EIO;
            return -1;
        }
        first.copy(buffer, std::min(size, first.size()));
        return static_cast<std::ptrdiff_t>(std::min(size, first.size()));
    });
    BlockIndexEntry entry;
    EXPECT_TRUE(failing.next(entry));
    EXPECT_FALSE(failing.next(entry));
    EXPECT_TRUE(failing.readFailed());
    EXPECT_EQ(failing.badLine(), 0);
}

} // namespace

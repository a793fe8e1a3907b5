// The markers' input: the parse of a line, markers.csv's line and its reading back, and the
// reader on a FIFO whose writers come and go and on a file that grows.
#include "markerFile.hpp"
#include "markerInput.hpp"

#include "bdfRecording.hpp"
#include "cutOutputFiles.hpp"
#include "testUtil.hpp"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Kind = MarkerLine::Kind;

TEST(MarkerParseLine, FormsAndBounds) {
    const std::string sixty(60, 'a');
    struct Case {
        std::string line;
        Kind kind;
        std::uint64_t sample;
        std::string text;
        bool cut;
    };
    const Case cases[] = {
        {"", Kind::none, 0, "", false},
        {" \t \r", Kind::none, 0, "", false},
        {"eyes closed", Kind::live, 0, "eyes closed", false},
        {"  eyes closed \r", Kind::live, 0, "eyes closed", false},
        {"@0 start", Kind::atSample, 0, "start", false},
        {"@1234\t  a b ", Kind::atSample, 1234, "a b", false},
        {"@9223372036854775807 last", Kind::atSample, 9223372036854775807u, "last", false},
        // Control bytes, bytes outside UTF-8 and a backslash are escaped; UTF-8 is kept.
        {"a\x01"
         "b\xff\\ \xc3\xa9",
         Kind::live, 0, "a\\x01b\\xff\\\\ \xc3\xa9", false},
        {"tab\tinside", Kind::live, 0, "tab\\x09inside", false},
        // Cut to 60 bytes at a character: never inside an escape or a UTF-8 sequence.
        {sixty, Kind::live, 0, sixty, false},
        {sixty + "b", Kind::live, 0, sixty, true},
        {std::string(58, 'a') + "\x01", Kind::live, 0, std::string(58, 'a'), true},
        {std::string(59, 'a') + "\xc3\xa9", Kind::live, 0, std::string(59, 'a'), true},
        {std::string(58, 'a') + "\xc3\xa9", Kind::live, 0, std::string(58, 'a') + "\xc3\xa9",
         false},
        {"@", Kind::bad, 0, "", false},
        {"@ 12 text", Kind::bad, 0, "", false},
        {"@-5 text", Kind::bad, 0, "", false},
        {"@+5 text", Kind::bad, 0, "", false},
        {"@12x text", Kind::bad, 0, "", false},
        {"@12", Kind::bad, 0, "", false},
        {"@12   \r", Kind::bad, 0, "", false},
        {"@abc text", Kind::bad, 0, "", false},
        {"@9223372036854775808 past", Kind::bad, 0, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const MarkerLine parsed = markerParseLine(c.line);
        EXPECT_EQ(parsed.kind, c.kind);
        if (c.kind == Kind::bad) {
            EXPECT_FALSE(parsed.why.empty());
            continue;
        }
        EXPECT_EQ(parsed.sample, c.sample);
        EXPECT_EQ(parsed.text, c.text);
        EXPECT_EQ(parsed.cut, c.cut);
        EXPECT_LE(parsed.text.size(), bdfMaxAnnotationText);
    }
}

TEST(MarkerFileLine, QuotedAsCsvNeedsAndReadBack) {
    struct Case {
        std::string text;
        std::string field;
    };
    const Case cases[] = {
        {"eyes closed", "eyes closed"}, {"a,b", "\"a,b\""}, {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {" lead", "\" lead\""},         {"\\x01", "\\x01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string line = markerFileLine(1700000000000, 42, 1, 1700000000168, c.text);
        EXPECT_EQ(line, "1700000000000,42,1,1700000000168," + c.field + "\n");
        std::uint64_t sample = 0;
        std::string text;
        ASSERT_TRUE(markerFileParseLine(line.substr(0, line.size() - 1), sample, text));
        EXPECT_EQ(sample, 42u);
        EXPECT_EQ(text, c.text);
    }
    // What a cut leaves of a line is none.
    std::uint64_t sample = 0;
    std::string text;
    for (const std::string& torn :
         {std::string("1700000000000,42,1,17000"), std::string("1700000000000,42,1,1,\"a,b"),
          std::string("1700000000000,42,1,1,"), std::string("1,2,3,4,a\0\0", 11)}) {
        EXPECT_FALSE(markerFileParseLine(torn, sample, text)) << torn;
    }
}

// Takes lines from the reader until count came (or a minute passed, which fails the test).
std::vector<MarkerRead> takeLines(MarkerInput& input, std::size_t count) {
    std::vector<MarkerRead> got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (got.size() < count && std::chrono::steady_clock::now() < until) {
        input.take(got, SIZE_MAX);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return got;
}

void writeAndClose(const std::string& path, std::string_view text, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

TEST(MarkerInput, AFifoWhoseWritersComeAndGo) {
    testUtil::TempDir dir;
    const std::string fifo = (dir.path / "m.fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    MarkerInput input;
    std::string why;
    ASSERT_TRUE(input.open(fifo, &why)) << why;
    ASSERT_TRUE(input.start());
    input.publishSamples(100);
    writeAndClose(fifo, "first\n@7 seventh\n", O_WRONLY);
    std::vector<MarkerRead> got = takeLines(input, 2);
    // The writer is gone; the next one is read on, its line in two writes.
    input.publishSamples(250);
    writeAndClose(fifo, "sec", O_WRONLY);
    writeAndClose(fifo, "ond\n\n@x\n", O_WRONLY);
    const std::vector<MarkerRead> more = takeLines(input, 2);
    got.insert(got.end(), more.begin(), more.end());
    // A last line without its line feed is read at the stop.
    writeAndClose(fifo, "last", O_WRONLY);
    input.stop();
    input.take(got, SIZE_MAX);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].line.text, "first");
    EXPECT_EQ(got[0].samplesThen, 100u);
    EXPECT_EQ(got[1].line.kind, Kind::atSample);
    EXPECT_EQ(got[1].line.sample, 7u);
    EXPECT_EQ(got[2].line.text, "second");
    EXPECT_EQ(got[2].samplesThen, 250u);
    EXPECT_EQ(got[3].line.kind, Kind::bad);
    EXPECT_EQ(got[3].number, 5u); // the empty line counts
    EXPECT_EQ(got[4].line.text, "last");
}

TEST(MarkerInput, AFileReadThenFollowedAsItGrows) {
    testUtil::TempDir dir;
    const std::string path = (dir.path / "markers.txt").string();
    testUtil::writeFile(path, "@1 one\n" + std::string(10000, 'x') + "\n");
    MarkerInput input;
    std::string why;
    ASSERT_TRUE(input.open(path, &why)) << why;
    ASSERT_TRUE(input.start());
    std::vector<MarkerRead> got = takeLines(input, 2);
    writeAndClose(path, "@3 three\n", O_WRONLY | O_APPEND);
    const std::vector<MarkerRead> more = takeLines(input, 1);
    got.insert(got.end(), more.begin(), more.end());
    input.stop();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].line.sample, 1u);
    EXPECT_TRUE(got[1].overlong);
    EXPECT_TRUE(got[1].line.cut);
    EXPECT_EQ(got[1].line.text, std::string(bdfMaxAnnotationText, 'x'));
    EXPECT_EQ(got[2].line.sample, 3u);
}

// A writer faster than the taking is held by the queue's bound and its own pipe; the stop keeps
// the queue's worth of what it left and counts the rest.
TEST(MarkerInput, AWriterFasterThanTheTakingIsHeldBack) {
    testUtil::TempDir dir;
    const std::string fifo = (dir.path / "m.fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    MarkerInput input;
    std::string why;
    ASSERT_TRUE(input.open(fifo, &why)) << why;
    ASSERT_TRUE(input.start());
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // Write until the pipe is full: the reader took its queue's worth and stopped reading.
    std::size_t written = 0;
    const std::string line = "spam\n";
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until) {
        if (::write(writer, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (::write(writer, line.data(), line.size()) < 0) {
                break;
            }
        }
        ++written;
    }
    ::close(writer);
    input.stop();
    std::vector<MarkerRead> got;
    input.take(got, SIZE_MAX);
    EXPECT_EQ(got.size(), markerQueueLimit);
    EXPECT_GT(input.lost(), 0u);
    EXPECT_EQ(got.size() + input.lost(), written); // each line taken or counted
}

TEST(MarkerInput, RefusesWhatIsNoFifoOrFile) {
    testUtil::TempDir dir;
    struct Case {
        std::string path;
        std::string why;
    };
    const Case cases[] = {
        {(dir.path / "missing").string(), "No such file or directory"},
        {dir.path.string(), "a directory; --markers reads a FIFO or a regular file"},
        {"/dev/null", "not a FIFO or a regular file, which --markers reads"},
    };
    for (const Case& c : cases) {
        MarkerInput input;
        std::string why;
        EXPECT_FALSE(input.open(c.path, &why));
        EXPECT_EQ(why, c.why);
    }
}

} // namespace

namespace {

// The start brings markers.csv to the recording: each marker it does not hold (one whose
// annotation a cut took, in the middle or at the end) is taken out and said, the others kept in
// their order; cut after any of its own writes, the next start finishes it the same.
TEST(MarkerFileReconcile, KeepsWhatTheRecordingHoldsWhereverACutComes) {
    testUtil::TempDir dir;
    const testUtil::ScopedChdir here(dir.path);
    BdfRecording recording;
    BdfRecordingSetup setup;
    setup.path = "r.bdf";
    ASSERT_TRUE(bdfRecordingCreate(recording, setup, 1700000000000));
    const std::string raw = testUtil::record({1, 2, 3, 4, 5, 6, 7, 8});
    for (int i = 0; i < 600; ++i) {
        bdfRecordingAdd(recording, reinterpret_cast<const unsigned char*>(raw.data()),
                        1700000000000 + i * 4, 0);
    }
    bdfRecordingNoteAt(recording, 10, "a");
    bdfRecordingNoteAt(recording, 300, "b, with a comma");
    bdfRecordingNoteAt(recording, 20, "not d"); // another text at d's sample
    ASSERT_TRUE(bdfRecordingFinish(recording));
    const std::string earlier = "1600000000000,5,1,1600000000020,of an earlier run\n";
    const std::string a = markerFileLine(1700000000000, 10, 1, 1700000000050, "a");
    const std::string d = markerFileLine(1700000000000, 20, 1, 1700000000090, "d");
    const std::string b = markerFileLine(1700000000000, 300, 1, 1700000001210, "b, with a comma");
    const std::string c = markerFileLine(1700000000000, 400, 1, 1700000001610, "c");
    const std::string before = std::string(markerFileHeader) + earlier;
    const std::string expected = before + a + b;
    const std::string absolute = (dir.path / "r.bdf").string();
    for (long cutAfter = 0;; ++cutAfter) {
        SCOPED_TRACE("cut after " + std::to_string(cutAfter) + " calls");
        testUtil::writeFile("markers.csv", before + a + d + b + c + "1700000000000,4");
        testUtil::CutOutputFiles cut(cutAfter);
        testUtil::StderrCapture said;
        EXPECT_TRUE(markerFileReconcile(cut, absolute, static_cast<std::int64_t>(before.size())));
        EXPECT_TRUE(markerFileReconcile(systemOutputFiles(), absolute,
                                        static_cast<std::int64_t>(before.size())));
        const std::string err = said.release();
        EXPECT_EQ(testUtil::readFile("markers.csv"), expected);
        if (!cut.cut()) {
            EXPECT_NE(
                err.find("captorpipe: markers.csv: the marker at sample 20, \"d\", is not in " +
                         absolute),
                std::string::npos)
                << err;
            EXPECT_NE(err.find("the marker at sample 400, \"c\""), std::string::npos) << err;
            EXPECT_NE(err.find("a last line without its line feed"), std::string::npos) << err;
            break;
        }
    }
    // Nothing to take out: the file is left as it is, and nothing is said.
    testUtil::StderrCapture said;
    testUtil::CutOutputFiles none;
    EXPECT_TRUE(markerFileReconcile(none, absolute, static_cast<std::int64_t>(before.size())));
    EXPECT_EQ(none.calls(), 0);
    EXPECT_EQ(said.release(), "");
}

} // namespace

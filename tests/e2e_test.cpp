// End-to-end runs of the built captorpipe and captorsim in a fresh directory layout.
#include "captorSignal.hpp"
#include "simulateFlux.hpp"
#include "testUtil.hpp"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using testUtil::Layout;
using testUtil::lines;
using testUtil::readFile;
using testUtil::run;
using testUtil::RunOptions;
using testUtil::split;

// Both paths are fixed when the tests are built, so the runs do not depend on PATH.
const std::string pipeBin = CAPTORPIPE_BIN;
const std::string simBin = CAPTORSIM_BIN;

// Returns what captorsim wrote to standard output. A failed run is recorded as a test failure but
// does not stop the caller, since a fatal ASSERT cannot be used in a function that returns a
// value.
std::string simulate(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {simBin};
    argv.insert(argv.end(), options.begin(), options.end());
    auto result = run(argv, {});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

// Runs captorpipe without arguments, so that it reads input from standard input. The working
// directory matters: the result files land in layout.work, and the raw data files are reached from
// there as ../RawDataFiles.
testUtil::RunResult pipeline(const Layout& layout, std::string input, std::size_t piece = 0,
                             int pauseMicros = 0) {
    RunOptions options;
    options.cwd = layout.work;
    options.input = std::move(input);
    options.piece = piece;
    options.pauseMicros = pauseMicros;
    return run({pipeBin}, options);
}

std::vector<std::string> rawFiles(const Layout& layout) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(layout.raw)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted to be compared with a fixed list.
    // They sort as text, which puts RawData10.csv before RawData2.csv.
    std::sort(names.begin(), names.end());
    return names;
}

// A block is 500 records and gives one line in each result file. Its raw data file goes once it is
// analysed, so after 1000 records just the third file is left, opened for a block that never
// began.
TEST(EndToEnd, ThousandRecordsMakeTwoBlocks) {
    Layout layout;
    auto result = pipeline(layout, simulate({"--records", "1000"}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(lines(readFile(layout.work / "powerData.csv")).size(), 2u);
    EXPECT_EQ(lines(readFile(layout.work / "averageData.csv")).size(), 2u);
    EXPECT_EQ(rawFiles(layout), std::vector<std::string>{"RawData3.csv"});
    EXPECT_EQ(readFile(layout.raw / "RawData3.csv"), "");
}

TEST(EndToEnd, ResultsWorkedOutByHand) {
    Layout layout;
    // Captor 1 is a ramp 1..500, captor 2 is constant 2, captor 8 is 65536 (its high byte 1).
    std::string input;
    for (int i = 1; i <= 500; ++i) {
        // A constant captor gives an average that is the value itself, and the negative and the
        // large one show that sign and high byte survive decoding. The ramp averages (1 + 500) / 2
        // = 250.5.
        input += testUtil::record({i, 2, 0, -1, 0, 0, 0, 65536});
    }
    auto result = pipeline(layout, input);
    EXPECT_EQ(result.status, 0) << result.err;
    auto averages = lines(readFile(layout.work / "averageData.csv"));
    ASSERT_EQ(averages.size(), 1u);
    EXPECT_EQ(averages[0], "250.500000 , 2.000000 , 0.000000 , -1.000000 , 0.000000 , 0.000000 , "
                           "0.000000 , 65536.000000");
    // Splitting at the comma keeps the blanks around it, so the fields are compared with them; the
    // last one has no blank after it.
    auto powers = split(lines(readFile(layout.work / "powerData.csv")).at(0), ',');
    ASSERT_EQ(powers.size(), 8u);
    // The power of a constant is its square times 499/500: 2 gives 4 x 0.998 = 3.992, and -1 gives
    // 0.998, the sign lost in the square.
    EXPECT_EQ(powers[1], " 3.992000 ");
    EXPECT_EQ(powers[3], " 0.998000 ");
    EXPECT_EQ(powers[7], " 4286377361.408003"); // 65536^2 x 0.998, as doubles round it
    // The stream ended right after record 500: that block is analysed, and file 2 stays empty.
    EXPECT_EQ(rawFiles(layout), std::vector<std::string>{"RawData2.csv"});
    EXPECT_EQ(readFile(layout.raw / "RawData2.csv"), "");
}

// The first raw data file is opened before any record arrives, while the result files first appear
// when a block is analysed.
TEST(EndToEnd, EmptyInputWritesNoResult) {
    Layout layout;
    auto result = pipeline(layout, "");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(rawFiles(layout), std::vector<std::string>{"RawData1.csv"});
    EXPECT_FALSE(fs::exists(layout.work / "powerData.csv"));
    EXPECT_FALSE(fs::exists(layout.work / "averageData.csv"));
}

TEST(EndToEnd, RowsHoldTheDecodedSamples) {
    Layout layout;
    // 499 records and a fragment: the block is never complete and stays on disk.
    std::string input = simulate({"--records", "499", "--seed", "9"});
    // Pieces of 13 bytes cut records apart, so the reader has to join them again. The 20 bytes at
    // the end are less than a record and must not become a row.
    auto result = pipeline(layout, input + input.substr(0, 20), 13, 10);
    EXPECT_EQ(result.status, 0) << result.err;
    auto rows = lines(readFile(layout.raw / "RawData1.csv"));
    ASSERT_EQ(rows.size(), 499u);
    // The same generator with the same seed as the simulator's run gives the expected values. It
    // carries state from one record to the next, so it is called once per row, in order from 0.
    CaptorSignal signal = captorSignalCreate(9);
    std::int32_t values[8];
    for (std::size_t i = 0; i < rows.size(); ++i) {
        captorSignalNext(signal, i, values);
        auto fields = split(rows[i], ',');
        // The time comes first and then the eight captors, so captor k + 1 is in field k + 1.
        ASSERT_EQ(fields.size(), 9u);
        EXPECT_GT(std::stoll(fields[0]), 1700000000000); // a full millisecond count
        for (int k = 0; k < 8; ++k) {
            ASSERT_EQ(std::stol(fields[k + 1]), values[k]) << "row " << i << " captor " << k + 1;
        }
    }
    EXPECT_FALSE(fs::exists(layout.work / "powerData.csv"));
}

// The run in one go with no markers is the reference. 1600 records make three blocks and leave 100
// rows in RawData4.csv; markers must not count as records, or the block borders and so the results
// would move.
TEST(EndToEnd, SmallPiecesAndSyncMarkersGiveTheSameResults) {
    Layout plain;
    ASSERT_EQ(pipeline(plain, simulate({"--records", "1600"})).status, 0);
    const std::string powers = readFile(plain.work / "powerData.csv");
    const std::string averages = readFile(plain.work / "averageData.csv");
    ASSERT_EQ(lines(powers).size(), 3u);

    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::size_t piece;
    };
    const Case cases[] = {
        {"pieces of 7 bytes", {"--records", "1600"}, 7},
        {"sync markers", {"--records", "1600", "--sync-every", "3"}, 0},
        {"sync markers in pieces", {"--records", "1600", "--sync-every", "1"}, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout layout;
        auto result = pipeline(layout, simulate(c.options), c.piece);
        EXPECT_EQ(result.status, 0) << result.err;
        // Comparing the text byte for byte works because result lines hold no times, unlike the
        // rows of the raw data files.
        EXPECT_EQ(readFile(layout.work / "powerData.csv"), powers);
        EXPECT_EQ(readFile(layout.work / "averageData.csv"), averages);
        EXPECT_EQ(rawFiles(layout), std::vector<std::string>{"RawData4.csv"});
    }
}

// Result files are appended to, so 500 and then 1000 records leave 1 + 2 = 3 lines.
TEST(EndToEnd, ResultsAccumulateAcrossRuns) {
    Layout layout;
    ASSERT_EQ(pipeline(layout, simulate({"--records", "500"})).status, 0);
    ASSERT_EQ(pipeline(layout, simulate({"--records", "1000"})).status, 0);
    EXPECT_EQ(lines(readFile(layout.work / "powerData.csv")).size(), 3u);
    EXPECT_EQ(lines(readFile(layout.work / "averageData.csv")).size(), 3u);
    // Numbering starts again at 1: the second run rewrote RawData2.csv and analysed it.
    EXPECT_EQ(rawFiles(layout), std::vector<std::string>{"RawData3.csv"});
}

TEST(EndToEnd, UnwritableResultFileKeepsTheRawFiles) {
    Layout layout;
    // A directory under the result file's name makes opening it fail for any user, where taking
    // away permissions would not stop root.
    fs::create_directory(layout.work / "powerData.csv");
    auto result = pipeline(layout, simulate({"--records", "1000"}));
    // 74 is EX_IOERR of sysexits.h. The run goes on to the end of its input all the same: the
    // second block is reported and kept like the first.
    EXPECT_EQ(result.status, 74);
    EXPECT_EQ(result.err,
              "captorpipe: powerData.csv: Is a directory\n"
              "captorpipe: ../RawDataFiles/RawData1.csv: kept, since its result lines could not "
              "all be written\n"
              "captorpipe: powerData.csv: Is a directory\n"
              "captorpipe: ../RawDataFiles/RawData2.csv: kept, since its result lines could not "
              "all be written\n");
    EXPECT_EQ(rawFiles(layout),
              (std::vector<std::string>{"RawData1.csv", "RawData2.csv", "RawData3.csv"}));
    EXPECT_EQ(lines(readFile(layout.raw / "RawData1.csv")).size(), 500u);
}

TEST(EndToEnd, MissingRawDataDirectory) {
    Layout layout;
    // fs::remove takes away a directory only when it is empty, as the fresh layout's is.
    fs::remove(layout.raw);
    auto result = pipeline(layout, simulate({"--records", "600"}));
    // 73 is EX_CANTCREAT: without a first raw data file the run ends before any result file is
    // made.
    EXPECT_EQ(result.status, 73);
    EXPECT_EQ(result.err, "captorpipe: ../RawDataFiles/RawData1.csv: No such file or directory\n");
    EXPECT_TRUE(fs::is_empty(layout.work));
}

std::string zeroRecords(int count) {
    std::string out;
    const std::string zero = testUtil::record({0, 0, 0, 0, 0, 0, 0, 0});
    for (int i = 0; i < count; ++i) {
        out += zero;
    }
    return out;
}

// Every line of a result file is whole: 8 values and a line feed.
void expectWholeLines(const fs::path& path) {
    const std::string text = readFile(path);
    // A failed ASSERT leaves this helper but not the test that called it, so the checks after the
    // call still run. An empty file passes.
    ASSERT_TRUE(text.empty() || text.back() == '\n') << path;
    for (const std::string& line : lines(text)) {
        EXPECT_EQ(split(line, ',').size(), 8u) << path << ": " << line;
    }
}

TEST(Faults, ResultFilesFillUpMidRun) {
    // Rows of zeros make 15 KB raw files and 88-byte result lines: the result files reach the
    // limit first, with a short write and then EFBIG.
    Layout layout;
    constexpr int blocks = 260;
    RunOptions options;
    options.cwd = layout.work;
    options.input = zeroRecords(blocks * 500);
    // The limit lies above the 15 KB of a raw data file, so acquisition goes on to the end while
    // the result files run full.
    options.fileSizeLimit = 20000;
    auto result = run({pipeBin}, options);
    EXPECT_EQ(result.status, 74);
    EXPECT_NE(result.err.find("captorpipe: powerData.csv: File too large\n"), std::string::npos);
    EXPECT_NE(result.err.find("captorpipe: ../RawDataFiles/RawData260.csv: kept"),
              std::string::npos);

    // A short write would leave a piece of a line at the end; whole lines here mean that such a
    // piece does not stay in the file.
    expectWholeLines(layout.work / "powerData.csv");
    expectWholeLines(layout.work / "averageData.csv");
    // No block is lost: each has its lines, or its raw data file is kept whole.
    const std::size_t written = lines(readFile(layout.work / "powerData.csv")).size();
    std::vector<std::string> kept = rawFiles(layout);
    ASSERT_FALSE(kept.empty());
    // Text order puts the highest number last only among names of equal length. Result lines of
    // under 100 bytes let some 200 blocks through before 20000 bytes are reached, so the names
    // left all have three digits.
    EXPECT_EQ(kept.back(), "RawData261.csv"); // the empty file being written at the end
    kept.pop_back();
    EXPECT_GT(written, 100u);
    // The open file is already taken off the list, so lines and kept files must add up to the 260
    // blocks: fewer would be a lost block, more a block counted twice.
    EXPECT_EQ(written + kept.size(), std::size_t{blocks});
    for (const std::string& name : kept) {
        EXPECT_EQ(lines(readFile(layout.raw / name)).size(), 500u) << name;
    }
}

TEST(Faults, RawDataFileFillsUpMidRun) {
    // The first block's rows are short and fit; the second block's do not.
    Layout layout;
    std::string input = zeroRecords(500);
    // The lowest 24-bit value has the longest text, 8 characters against 1 for a zero. That adds 8
    // x 7 = 56 characters to a row and 28000 to a block, so about 43 KB against the limit of
    // 30000.
    const std::string wide = testUtil::record(
        {-8388608, -8388608, -8388608, -8388608, -8388608, -8388608, -8388608, -8388608});
    for (int i = 0; i < 800; ++i) {
        input += wide;
    }
    RunOptions options;
    options.cwd = layout.work;
    options.input = input;
    options.fileSizeLimit = 30000;
    auto result = run({pipeBin}, options);
    EXPECT_EQ(result.status, 74);
    EXPECT_EQ(result.err, "captorpipe: ../RawDataFiles/RawData2.csv: File too large\n");
    // Acquisition ended there, the block queued before it was still analysed, and the block
    // being written stays on disk.
    EXPECT_EQ(lines(readFile(layout.work / "powerData.csv")).size(), 1u);
    EXPECT_EQ(lines(readFile(layout.work / "averageData.csv")).size(), 1u);
    EXPECT_EQ(rawFiles(layout), std::vector<std::string>{"RawData2.csv"});
    // The file is filled to the limit exactly: the bytes that fitted are not taken back.
    EXPECT_EQ(fs::file_size(layout.raw / "RawData2.csv"), 30000u);
}

TEST(Stop, SignalsEndAcquisitionAndAreRaisedAgain) {
    // A shell reports death by a signal as 128 plus its number: 2, 15 and 1 give 130, 143 and 129.
    const std::pair<int, int> cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
    for (auto [signal, status] : cases) {
        SCOPED_TRACE(signal);
        // 700 records and half of the next, then nothing more arrives.
        Layout layout;
        RunOptions options;
        options.cwd = layout.work;
        options.input = simulate({"--records", "701"}).substr(0, 700 * rawRecordSize + 13);
        // With the input held open the program sees no end of it, so only the signal can end the
        // run.
        options.holdOpen = true;
        options.stopSignal = signal;
        // Time for the program to read all of the input and wait for more; a signal that came
        // sooner would find fewer rows than are expected below.
        options.stopAfterMillis = 300;
        auto result = run({pipeBin}, options);
        EXPECT_EQ(result.status, status);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(lines(readFile(layout.work / "powerData.csv")).size(), 1u);
        EXPECT_EQ(lines(readFile(layout.work / "averageData.csv")).size(), 1u);
        // The rows already read stay; the partial record is dropped.
        EXPECT_EQ(rawFiles(layout), std::vector<std::string>{"RawData2.csv"});
        // 700 records less the analysed block of 500.
        EXPECT_EQ(lines(readFile(layout.raw / "RawData2.csv")).size(), 200u);
    }
}

TEST(Stop, AtRandomMomentsEveryCompletedBlockHasItsLines) {
    const std::string input = simulate({"--records", "30000"});
    std::random_device seeds;
    const unsigned seed = seeds();
    // The seed is new in every run, so it is shown on a failure to let the same stopping times be
    // tried again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int round = 0; round < 5; ++round) {
        Layout layout;
        RunOptions options;
        options.cwd = layout.work;
        options.input = input;
        // About 25000 records a second, in pieces that cut records.
        options.piece = 1301;
        options.pauseMicros = 2000;
        options.holdOpen = true;
        options.stopSignal = SIGTERM;
        // From 20 to 919 ms. At that pace the 30000 records take about 1.2 seconds, so the signal
        // should come while data is still flowing.
        options.stopAfterMillis = static_cast<int>(20 + random() % 900);
        SCOPED_TRACE("stopped after " + std::to_string(options.stopAfterMillis) + " ms");
        auto result = run({pipeBin}, options);
        EXPECT_EQ(result.status, 143);
        expectWholeLines(layout.work / "powerData.csv");
        // The number of blocks depends on the moment of the stop, so it is read from one result
        // file and the rest is checked against it.
        const std::size_t blocks = lines(readFile(layout.work / "powerData.csv")).size();
        EXPECT_EQ(lines(readFile(layout.work / "averageData.csv")).size(), blocks);
        // Only the block being written is left, with whole rows.
        const std::string last = "RawData" + std::to_string(blocks + 1) + ".csv";
        EXPECT_EQ(rawFiles(layout), std::vector<std::string>{last});
        const std::string rows = readFile(layout.raw / last);
        EXPECT_TRUE(rows.empty() || rows.back() == '\n');
        // A file with 500 rows would be a completed block, which should have been analysed and
        // removed.
        EXPECT_LT(lines(rows).size(), 500u);
    }
}

TEST(Captorsim, OutputDecodesBackToTheSignal) {
    const std::string out = simulate({"--records", "600", "--seed", "4", "--sync-every", "250"});
    // Markers come with records 250 and 500; the next would be at 750, past the end.
    ASSERT_EQ(out.size(), 600 * rawRecordSize + 2 * syncMarker.size());
    CaptorSignal signal = captorSignalCreate(4);
    std::int32_t values[8];
    std::size_t at = 0;
    // Held in 64 bits because the difference of two 32-bit values may not fit in 32. The extreme
    // starting values give way to the first sample.
    std::array<std::int64_t, 8> lowest{}, highest{};
    lowest.fill(INT64_MAX);
    highest.fill(INT64_MIN);
    for (std::uint64_t i = 0; i < 600; ++i) {
        // The marker stands before the record it counts: the first one precedes i = 249, the 250th
        // record.
        if ((i + 1) % 250 == 0) {
            ASSERT_EQ(out.substr(at, syncMarker.size()), syncMarker) << i;
            at += syncMarker.size();
        }
        captorSignalNext(signal, i, values);
        auto rec = reinterpret_cast<const unsigned char*>(out.data() + at);
        for (int k = 0; k < 8; ++k) {
            // decodeCaptor numbers the captors from 1, the arrays here from 0.
            ASSERT_EQ(decodeCaptor(rec, k + 1), values[k]) << "record " << i;
            lowest[k] = std::min<std::int64_t>(lowest[k], values[k]);
            highest[k] = std::max<std::int64_t>(highest[k], values[k]);
        }
        at += rawRecordSize;
    }
    // Each captor swings over a range of its own.
    for (int k = 1; k < 8; ++k) {
        EXPECT_GT(highest[k] - lowest[k], highest[k - 1] - lowest[k - 1]) << k;
    }
    EXPECT_NE(simulate({"--records", "10", "--seed", "5"}), simulate({"--records", "10"}));
    // 2 seconds at 250 records a second.
    EXPECT_EQ(simulate({"--seconds", "2"}).size(), 500 * rawRecordSize);
    // --rate sets the pace of the output and leaves its bytes alone.
    EXPECT_EQ(simulate({"--records", "20", "--rate", "2000"}), simulate({"--records", "20"}));
}

TEST(Captorsim, Options) {
    struct Case {
        std::vector<std::string> options;
        int status;
    };
    const Case cases[] = {
        {{"--help"}, 0},
        {{"--records"}, 2},
        {{"--records", "x"}, 2},
        {{"--records", "-1"}, 2},
        {{"--seconds", "0"}, 2},
        {{"--rate", "fast"}, 2},
        {{"--sync-every", "0"}, 2},
        {{"--seed", "1.5"}, 2},
        {{"--bogus", "1"}, 2},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {simBin};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        auto result = run(argv, {});
        SCOPED_TRACE(c.options[0]);
        EXPECT_EQ(result.status, c.status);
        // Help that was asked for goes to standard output; a refusal puts the usage on standard
        // error, away from the stream a reader would decode.
        const std::string& usageText = c.status == 0 ? result.out : result.err;
        EXPECT_NE(usageText.find("usage: captorsim"), std::string::npos);
    }
}

} // namespace

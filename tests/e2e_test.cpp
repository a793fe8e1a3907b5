// End-to-end runs of the built captorpipe and captorsim in a fresh directory layout.
#include "captorSignal.hpp"
#include "simulateFlux.hpp"
#include "testUtil.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace {

namespace fs = std::filesystem;
using testUtil::Layout;
using testUtil::lines;
using testUtil::readFile;
using testUtil::run;
using testUtil::RunOptions;
using testUtil::split;

const std::string pipeBin = CAPTORPIPE_BIN;
const std::string simBin = CAPTORSIM_BIN;

std::string simulate(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {simBin};
    argv.insert(argv.end(), options.begin(), options.end());
    auto result = run(argv, {});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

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
    std::sort(names.begin(), names.end());
    return names;
}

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
        input += testUtil::record({i, 2, 0, -1, 0, 0, 0, 65536});
    }
    auto result = pipeline(layout, input);
    EXPECT_EQ(result.status, 0) << result.err;
    auto averages = lines(readFile(layout.work / "averageData.csv"));
    ASSERT_EQ(averages.size(), 1u);
    EXPECT_EQ(averages[0], "250.500000 , 2.000000 , 0.000000 , -1.000000 , 0.000000 , 0.000000 , "
                           "0.000000 , 65536.000000");
    auto powers = split(lines(readFile(layout.work / "powerData.csv")).at(0), ',');
    ASSERT_EQ(powers.size(), 8u);
    EXPECT_EQ(powers[1], " 3.992000 ");
    EXPECT_EQ(powers[3], " 0.998000 ");
    EXPECT_EQ(powers[7], " 4286377361.408003"); // 65536^2 x 0.998, as doubles round it
    // The stream ended right after record 500: that block is analysed, and file 2 stays empty.
    EXPECT_EQ(rawFiles(layout), std::vector<std::string>{"RawData2.csv"});
    EXPECT_EQ(readFile(layout.raw / "RawData2.csv"), "");
}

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
    auto result = pipeline(layout, input + input.substr(0, 20), 13, 10);
    EXPECT_EQ(result.status, 0) << result.err;
    auto rows = lines(readFile(layout.raw / "RawData1.csv"));
    ASSERT_EQ(rows.size(), 499u);
    CaptorSignal signal = captorSignalCreate(9);
    std::int32_t values[8];
    for (std::size_t i = 0; i < rows.size(); ++i) {
        captorSignalNext(signal, i, values);
        auto fields = split(rows[i], ',');
        ASSERT_EQ(fields.size(), 9u);
        EXPECT_GT(std::stoll(fields[0]), 1700000000000); // a full millisecond count
        for (int k = 0; k < 8; ++k) {
            ASSERT_EQ(std::stol(fields[k + 1]), values[k]) << "row " << i << " captor " << k + 1;
        }
    }
    EXPECT_FALSE(fs::exists(layout.work / "powerData.csv"));
}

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
        EXPECT_EQ(readFile(layout.work / "powerData.csv"), powers);
        EXPECT_EQ(readFile(layout.work / "averageData.csv"), averages);
        EXPECT_EQ(rawFiles(layout), std::vector<std::string>{"RawData4.csv"});
    }
}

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
    fs::create_directory(layout.work / "powerData.csv");
    auto result = pipeline(layout, simulate({"--records", "1000"}));
    EXPECT_EQ(result.status, 74);
    EXPECT_EQ(result.err, "captorpipe: powerData.csv: Is a directory\n"
                          "captorpipe: powerData.csv: Is a directory\n");
    EXPECT_EQ(rawFiles(layout),
              (std::vector<std::string>{"RawData1.csv", "RawData2.csv", "RawData3.csv"}));
    EXPECT_EQ(lines(readFile(layout.raw / "RawData1.csv")).size(), 500u);
}

TEST(EndToEnd, MissingRawDataDirectory) {
    Layout layout;
    fs::remove(layout.raw);
    auto result = pipeline(layout, simulate({"--records", "600"}));
    EXPECT_EQ(result.status, 73);
    EXPECT_EQ(result.err, "captorpipe: ../RawDataFiles/RawData1.csv: No such file or directory\n");
    EXPECT_TRUE(fs::is_empty(layout.work));
}

TEST(Captorsim, OutputDecodesBackToTheSignal) {
    const std::string out = simulate({"--records", "600", "--seed", "4", "--sync-every", "250"});
    ASSERT_EQ(out.size(), 600 * rawRecordSize + 2 * syncMarker.size());
    CaptorSignal signal = captorSignalCreate(4);
    std::int32_t values[8];
    std::size_t at = 0;
    std::array<std::int64_t, 8> lowest{}, highest{};
    lowest.fill(INT64_MAX);
    highest.fill(INT64_MIN);
    for (std::uint64_t i = 0; i < 600; ++i) {
        if ((i + 1) % 250 == 0) {
            ASSERT_EQ(out.substr(at, syncMarker.size()), syncMarker) << i;
            at += syncMarker.size();
        }
        captorSignalNext(signal, i, values);
        auto rec = reinterpret_cast<const unsigned char*>(out.data() + at);
        for (int k = 0; k < 8; ++k) {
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
    EXPECT_EQ(simulate({"--seconds", "2"}).size(), 500 * rawRecordSize);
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
        const std::string& usageText = c.status == 0 ? result.out : result.err;
        EXPECT_NE(usageText.find("usage: captorsim"), std::string::npos);
    }
}

} // namespace

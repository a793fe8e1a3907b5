// End-to-end runs of the built captorpipe in a fresh directory layout, fed by captorsim.
#include "captorSignal.hpp"
#include "recordLayout.hpp"
#include "settings.hpp"
#include "testUtil.hpp"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using testUtil::Layout;
using testUtil::lines;
using testUtil::readFile;
using testUtil::run;
using testUtil::RunOptions;
using testUtil::split;

using testUtil::pipeBin;

using testUtil::simulate;

testUtil::RunResult pipeline(const Layout& layout, std::string input, std::size_t piece = 0,
                             int pauseMicros = 0) {
    return testUtil::runPipe(layout, std::move(input), piece, pauseMicros);
}

std::vector<std::string> rawFiles(const Layout& layout) {
    return testUtil::listFiles(layout.raw);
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
    for (int i = 1; i <= nRow; ++i) {
        std::array<std::int32_t, captorCount> values{i, 2, 0, -1};
        values.back() = 65536;
        input += testUtil::record(values);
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
    std::int32_t values[captorCount];
    for (std::size_t i = 0; i < rows.size(); ++i) {
        captorSignalNext(signal, i, values);
        auto fields = split(rows[i], ',');
        ASSERT_EQ(fields.size(), static_cast<std::size_t>(nCol));
        EXPECT_GT(std::stoll(fields[0]), 1700000000000); // a full millisecond count
        for (int k = 0; k < captorCount; ++k) {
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
    EXPECT_EQ(result.err, testUtil::keptBlockMessages("powerData.csv: Is a directory", 2));
    EXPECT_EQ(rawFiles(layout),
              (std::vector<std::string>{"RawData1.csv", "RawData2.csv", "RawData3.csv"}));
    EXPECT_EQ(lines(readFile(layout.raw / "RawData1.csv")).size(), 500u);
}

// Each program answers -h as --help, its help explains every option its usage names, and it
// fits 80 columns.
TEST(Help, DashHAndEveryOptionListed) {
    for (const std::string& program :
         {std::string(pipeBin), std::string(CAPTORSIM_BIN), std::string(CAPTORPLOT_BIN)}) {
        SCOPED_TRACE(program);
        const auto help = run({program, "--help"}, {});
        EXPECT_EQ(help.status, 0);
        const auto dashH = run({program, "-h"}, {});
        EXPECT_EQ(dashH.status, 0);
        EXPECT_EQ(dashH.out, help.out);
        // The usage lines come first, up to the first line that does not start with "usage:" or
        // a continuation's spaces.
        const std::vector<std::string> helpLines = lines(help.out);
        std::string usage;
        std::size_t at = 0;
        for (; at < helpLines.size() &&
               (helpLines[at].rfind("usage:", 0) == 0 || helpLines[at].rfind("   ", 0) == 0);
             ++at) {
            usage += helpLines[at] + "\n";
        }
        ASSERT_GT(at, 0u) << help.out;
        std::size_t options = 0;
        for (std::size_t from = usage.find("-"); from != std::string::npos;
             from = usage.find("-", from)) {
            const std::size_t end = usage.find_first_of(" ]|\n", from);
            const std::string option = usage.substr(from, end - from);
            from = end;
            if (option.rfind("--", 0) != 0 && option != "-h") {
                continue;
            }
            ++options;
            bool listed = false;
            for (std::size_t i = at; i < helpLines.size(); ++i) {
                const std::string& line = helpLines[i];
                listed = listed || line.rfind("  " + option + " ", 0) == 0 ||
                         line.rfind("  " + option + "\n", 0) == 0 ||
                         line.rfind("  -h, " + option + " ", 0) == 0 ||
                         (option == "-h" && line.rfind("  -h, --help ", 0) == 0);
            }
            EXPECT_TRUE(listed) << option << " is not explained in\n" << help.out;
        }
        EXPECT_GE(options, 4u) << usage;
        // It fits an 80-column terminal.
        for (const std::string& line : helpLines) {
            EXPECT_LT(line.size(), 80u) << line;
        }
    }
}

TEST(EndToEnd, MissingRawDataDirectory) {
    Layout layout;
    fs::remove(layout.raw);
    auto result = pipeline(layout, simulate({"--records", "600"}));
    EXPECT_EQ(result.status, 73);
    // The path looked for, and what to do.
    const std::string work = fs::canonical(layout.work).string();
    const std::string wanted = fs::canonical(layout.path).string() + "/RawDataFiles";
    EXPECT_EQ(result.err, "captorpipe: ../RawDataFiles: No such file or directory (" + wanted +
                              ", beside the working directory " + work + "); make it (mkdir " +
                              wanted + ") or start captorpipe in a directory beside one\n");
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
    ASSERT_TRUE(text.empty() || text.back() == '\n') << path;
    for (const std::string& line : lines(text)) {
        EXPECT_EQ(split(line, ',').size(), 8u) << path << ": " << line;
    }
}

TEST(Faults, RawDataFileFillsUpMidRun) {
    // The first block's rows are short and fit; the second block's do not.
    Layout layout;
    std::string input = zeroRecords(nRow);
    std::array<std::int32_t, captorCount> widest{};
    widest.fill(-8388608);
    const std::string wide = testUtil::record(widest);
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
    EXPECT_EQ(fs::file_size(layout.raw / "RawData2.csv"), 30000u);
}

TEST(Stop, SignalsEndAcquisitionAndAreRaisedAgain) {
    const std::pair<int, int> cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
    for (auto [signal, status] : cases) {
        SCOPED_TRACE(signal);
        // 700 records and half of the next, then nothing more arrives.
        Layout layout;
        RunOptions options;
        options.cwd = layout.work;
        options.input = simulate({"--records", "701"}).substr(0, 700 * rawRecordSize + 13);
        options.holdOpen = true;
        options.stopSignal = signal;
        options.stopAfterFile = layout.work / "powerData.csv"; // the first block is done
        options.stopAfterMillis = 300;
        auto result = run({pipeBin}, options);
        EXPECT_EQ(result.status, status);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(lines(readFile(layout.work / "powerData.csv")).size(), 1u);
        EXPECT_EQ(lines(readFile(layout.work / "averageData.csv")).size(), 1u);
        // The rows already read stay; the partial record is dropped.
        EXPECT_EQ(rawFiles(layout), std::vector<std::string>{"RawData2.csv"});
        EXPECT_EQ(lines(readFile(layout.raw / "RawData2.csv")).size(), 200u);
    }
}

TEST(Stop, AtRandomMomentsEveryCompletedBlockHasItsLines) {
    const std::string input = simulate({"--records", "30000"});
    testUtil::atRandomMoments(5, 900, "stopped", [&](int millis) {
        Layout layout;
        RunOptions options = testUtil::pacedFeed(layout, input);
        options.holdOpen = true;
        options.stopSignal = SIGTERM;
        options.stopAfterFile = layout.raw / "RawData1.csv"; // acquisition has started
        options.stopAfterMillis = millis;
        auto result = run({pipeBin}, options);
        EXPECT_EQ(result.status, 143);
        expectWholeLines(layout.work / "powerData.csv");
        const std::size_t blocks = lines(readFile(layout.work / "powerData.csv")).size();
        EXPECT_EQ(lines(readFile(layout.work / "averageData.csv")).size(), blocks);
        // Only the block being written is left, with whole rows.
        const std::string last = "RawData" + std::to_string(blocks + 1) + ".csv";
        EXPECT_EQ(rawFiles(layout), std::vector<std::string>{last});
        const std::string rows = readFile(layout.raw / last);
        EXPECT_TRUE(rows.empty() || rows.back() == '\n');
        EXPECT_LT(lines(rows).size(), static_cast<std::size_t>(nRow));
    });
}

} // namespace

namespace {

TEST(Options, HelpAndVersionAnswerAndDoNothingElse) {
    Layout layout;
    RunOptions options;
    options.cwd = layout.work;
    auto help = run({pipeBin, "--help"}, options);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: captorpipe", 0), 0u);
    for (const char* part :
         {"standard input", "FILE", "--baud N", "--resync", "../RawDataFiles/RawData<N>.csv",
          "averageData.csv", "powerData.csv", "Exit status", "64", "66", "73", "74"}) {
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    }
    auto version = run({pipeBin, "--version"}, options);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "captorpipe " CAPTORPIPE_VERSION "\n");
    EXPECT_TRUE(fs::is_empty(layout.raw)); // neither read input nor made a file

    // They answer whatever follows them; any other argument that is not a FILE is refused
    // before anything is read.
    options.input = simulate({"--records", "1000"});
    auto first = run({pipeBin, "--help", "--bogus", "a", "b"}, options);
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, help.out);
    auto refused = run({pipeBin, "--bogus"}, options);
    EXPECT_EQ(refused.status, 64);
    EXPECT_NE(refused.err.find("captorpipe: --bogus: unknown option\nusage: captorpipe"),
              std::string::npos)
        << refused.err;
    EXPECT_TRUE(fs::is_empty(layout.raw));
    EXPECT_FALSE(fs::exists(layout.work / "powerData.csv"));
}

// Runs captorpipe with standard error on a pseudo-terminal, and standard input on it too or on a
// pipe, and answers what the terminal showed.
struct TerminalRun {
    int status = -1;
    std::string terminal;
};

TerminalRun runOnTerminal(const Layout& layout, bool inputIsTerminal, const std::string& input) {
    FileDescriptor master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_GE(master.fd, 0);
    EXPECT_EQ(::grantpt(master.fd), 0);
    EXPECT_EQ(::unlockpt(master.fd), 0);
    FileDescriptor slave(::open(::ptsname(master.fd), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ProcessSetup setup;
    setup.argv = {pipeBin};
    setup.cwd = layout.work;
    // A terminal that takes escape sequences, whatever the environment the tests run in.
    setup.environment = {"TERM=xterm"};
    setup.out = processStream(StreamKind::null);
    setup.err = processStreamFrom(slave.fd);
    if (inputIsTerminal) {
        // A terminal on standard input is a device line unless it is the controlling terminal:
        // make it that, as for a user who typed the command at it.
        setup.in = processStreamFrom(slave.fd);
        setup.controllingTerminal = STDIN_FILENO;
    } else {
        setup.in = processStream(StreamKind::pipe);
    }
    Process child;
    processStart(child, setup);
    slave.close();
    TerminalRun result;
    std::thread reader([&] { result.terminal = processReadToEnd(master.fd); });
    if (inputIsTerminal) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(::write(master.fd, "\x04", 1), 1); // end of input at the terminal
    } else {
        // Slow enough for the status to be drawn several times.
        processFeed(child.input.fd, input, 2600, 50000);
        child.input.close();
    }
    result.status = processWait(child, 0).status;
    // With the program gone the terminal has no other end: the reader sees EIO and stops.
    reader.join();
    return result;
}

TEST(Options, TerminalHintAndLiveStatus) {
    {
        Layout layout;
        auto shown = runOnTerminal(layout, true, "");
        EXPECT_EQ(shown.status, 0);
        EXPECT_NE(shown.terminal.find("captorsim --seconds 60 | captorpipe"), std::string::npos)
            << shown.terminal;
    }
    {
        Layout layout;
        auto shown = runOnTerminal(layout, false, simulate({"--records", "1000"}));
        EXPECT_EQ(shown.status, 0);
        EXPECT_NE(shown.terminal.find("\r\033[Kcaptorpipe: "), std::string::npos) << shown.terminal;
        EXPECT_NE(shown.terminal.find(" blocks analysed, "), std::string::npos);
        EXPECT_NE(shown.terminal.find(" records/s"), std::string::npos);
        // The line is cleared at exit, and the summary is the last line.
        const std::string summary = "\r\033[Kcaptorpipe: 1000 records, 2 blocks analysed; "
                                    "../RawDataFiles/RawData3.csv is empty\r\n";
        ASSERT_GE(shown.terminal.size(), summary.size());
        EXPECT_EQ(shown.terminal.substr(shown.terminal.size() - summary.size()), summary)
            << shown.terminal;
        EXPECT_EQ(lines(readFile(layout.work / "powerData.csv")).size(), 2u);
    }
}

} // namespace

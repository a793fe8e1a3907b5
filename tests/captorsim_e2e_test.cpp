// End-to-end runs of the built captorsim: what it writes, its options, and its refusal to write
// to the terminal it was started from.
#include "captorSignal.hpp"
#include "errorOutput.hpp"
#include "recordLayout.hpp"
#include "settings.hpp"
#include "testUtil.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using testUtil::run;
using testUtil::simBin;
using testUtil::simulate;

TEST(Captorsim, OutputDecodesBackToTheSignal) {
    const std::string out = simulate({"--records", "600", "--seed", "4", "--sync-every", "250"});
    // Markers before records 1, 250 and 500: a stream that starts with one loses nothing to
    // captorpipe --resync.
    ASSERT_EQ(out.size(), 600 * rawRecordSize + 3 * syncMarker.size());
    CaptorSignal signal = captorSignalCreate(4);
    std::int32_t values[captorCount];
    std::size_t at = 0;
    std::array<std::int64_t, captorCount> lowest{}, highest{};
    lowest.fill(INT64_MAX);
    highest.fill(INT64_MIN);
    for (std::uint64_t i = 0; i < 600; ++i) {
        if (i == 0 || (i + 1) % 250 == 0) {
            ASSERT_EQ(out.substr(at, syncMarker.size()), syncMarker) << i;
            at += syncMarker.size();
        }
        captorSignalNext(signal, i, values);
        auto rec = reinterpret_cast<const unsigned char*>(out.data() + at);
        for (int k = 0; k < captorCount; ++k) {
            ASSERT_EQ(decodeCaptor(rec, k + 1), values[k]) << "record " << i;
            lowest[k] = std::min<std::int64_t>(lowest[k], values[k]);
            highest[k] = std::max<std::int64_t>(highest[k], values[k]);
        }
        at += rawRecordSize;
    }
    // Each captor swings over a range of its own.
    for (int k = 1; k < captorCount; ++k) {
        EXPECT_GT(highest[k] - lowest[k], highest[k - 1] - lowest[k - 1]) << k;
    }
    EXPECT_NE(simulate({"--records", "10", "--seed", "5"}), simulate({"--records", "10"}));
    EXPECT_EQ(simulate({"--seconds", "2"}).size(), 2 * recordsPerSecond * rawRecordSize);
    EXPECT_EQ(simulate({"--records", "20", "--rate", "2000"}), simulate({"--records", "20"}));
}

// --signal eeg: through captorpipe's raw rows, captors 1 to 7 are sines of 300 k counts (6.7 k uV
// at 4.5 V and gain 24), never past 60 uV; captor 8 cannot carry that and is 0. The default stays
// as it is.
TEST(Captorsim, EegSignalIsTensOfMicrovolts) {
    testUtil::Layout layout;
    // 499 records and a fragment: the block is never complete, and its raw data file stays.
    const std::string input = simulate({"--records", "499", "--signal", "eeg", "--seed", "6"});
    ASSERT_EQ(input.size(), 499 * rawRecordSize);
    auto result = testUtil::runPipe(layout, input + input.substr(0, 20), 0, 0);
    ASSERT_EQ(result.status, 0) << result.err;
    const auto rows = testUtil::lines(testUtil::readFile(layout.raw / "RawData1.csv"));
    ASSERT_EQ(rows.size(), 499u);
    constexpr double microvoltsPerCount = 4.5 / 24 / 8388607 * 1e6;
    std::array<std::int64_t, captorCount> lowest{}, highest{};
    lowest.fill(INT64_MAX);
    highest.fill(INT64_MIN);
    for (const std::string& row : rows) {
        const auto fields = testUtil::split(row, ',');
        ASSERT_EQ(fields.size(), static_cast<std::size_t>(1 + captorCount)) << row;
        for (int k = 0; k < captorCount; ++k) {
            const std::int64_t value = std::stoll(fields[k + 1]);
            lowest[k] = std::min(lowest[k], value);
            highest[k] = std::max(highest[k], value);
        }
    }
    for (int k = 0; k + 1 < captorCount; ++k) {
        SCOPED_TRACE("captor " + std::to_string(k + 1));
        const std::int64_t amplitude = 300 * (k + 1), offset = 30 * (k + 1), noise = 45;
        EXPECT_LE(std::max(highest[k], -lowest[k]), amplitude + offset + noise);
        EXPECT_LT(static_cast<double>(std::max(highest[k], -lowest[k])) * microvoltsPerCount, 60.0);
        // The whole sine is there: two seconds of whole cycles reach its peaks, less the noise.
        EXPECT_GE(highest[k] - lowest[k], 2 * (amplitude - noise) - 2);
    }
    EXPECT_EQ(lowest.back(), 0);
    EXPECT_EQ(highest.back(), 0);
    EXPECT_EQ(simulate({"--records", "600", "--signal", "wide", "--sync-every", "9"}),
              simulate({"--records", "600", "--sync-every", "9"}));
}

TEST(Captorsim, Options) {
    struct Case {
        std::vector<std::string> options;
        int status;
        const char* says; // on standard output for status 0, on standard error otherwise
    };
    const Case cases[] = {
        {{"--help"}, 0, "usage: captorsim"},
        {{"--version"}, 0, "captorsim " CAPTORPIPE_VERSION "\n"},
        {{"--records"}, 64, "usage: captorsim"},
        {{"--records", "x"}, 64, "usage: captorsim"},
        {{"--records", "-1"}, 64, "usage: captorsim"},
        {{"--seconds", "0"}, 64, "usage: captorsim"},
        // Less than half a record, and past the longest: refused with the limits named.
        {{"--seconds", "0.001"}, 64, "--seconds 0.001: wants a time from 0.002 to 1e15 seconds"},
        {{"--seconds", "1e30"}, 64, "--seconds 1e30: wants a time from 0.002 to 1e15 seconds"},
        {{"--seconds", "nan"}, 64, "wants a time from 0.002 to 1e15 seconds"},
        {{"--seconds", "-1"}, 64, "wants a time from 0.002 to 1e15 seconds"},
        {{"--rate", "fast"}, 64, "usage: captorsim"},
        // Past the limits, said as such: the pacing of a slower rate would overflow.
        {{"--rate", "1e-20"},
         64,
         "captorsim: --rate 1e-20: wants a rate from 0.001 to 1e9 records"},
        {{"--rate", "1e10"}, 64, "captorsim: --rate 1e10: wants a rate from 0.001 to 1e9 records"},
        {{"--rate", "0"}, 64, "wants a rate from 0.001 to 1e9 records a second\n"},
        {{"--sync-every", "0"}, 64, "usage: captorsim"},
        {{"--seed", "1.5"}, 64, "usage: captorsim"},
        {{"--bogus", "1"}, 64, "usage: captorsim"},
        {{"--signal", "EEG"}, 64, "captorsim: --signal EEG: wants wide or eeg\n"},
        {{"--signal"}, 64, "captorsim: --signal: unknown option or missing value\n"},
        // Two lengths contradict each other, whichever comes first.
        {{"--records", "3", "--seconds", "1"}, 64, "--records and --seconds"},
        {{"--seconds", "1", "--seed", "2", "--records", "3"}, 64, "--records and --seconds"},
        // A repeated option, even with the same value: the last one would win without a word.
        {{"--records", "3", "--records", "4"},
         64,
         "captorsim: --records: given twice; give it once\n"},
        {{"--seed", "1", "--rate", "9", "--seed", "1"},
         64,
         "captorsim: --seed: given twice; give it once\n"},
        {{"-h"}, 0, "usage: captorsim"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {simBin};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        auto result = run(argv, {});
        SCOPED_TRACE(testing::PrintToString(c.options));
        EXPECT_EQ(result.status, c.status);
        if (c.status == 0) {
            EXPECT_EQ(result.out.rfind(c.says, 0), 0u) << result.out;
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_EQ(result.out, ""); // not a byte of the stream
            EXPECT_EQ(result.err.rfind("captorsim: ", 0), 0u) << result.err;
            EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        }
    }
    // An option given twice is refused, whichever it is: the last one would silently win.
    for (const std::vector<std::string>& twice :
         {std::vector<std::string>{"--records", "3", "--records", "4"},
          {"--seconds", "1", "--seed", "2", "--seconds", "1"},
          {"--rate", "250", "--rate", "500"},
          {"--seed", "1", "--sync-every", "2", "--seed", "1"},
          {"--signal", "eeg", "--signal", "wide"}}) {
        std::vector<std::string> argv = {simBin};
        argv.insert(argv.end(), twice.begin(), twice.end());
        auto result = run(argv, {});
        SCOPED_TRACE(testing::PrintToString(twice));
        EXPECT_EQ(result.status, 64);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("captorsim: " + twice[0] + ": given twice; give it once\n", 0),
                  0u)
            << result.err;
    }
    // The shortest and longest lengths round to the nearest record, a half up.
    EXPECT_EQ(simulate({"--seconds", "0.002"}).size(), 1 * rawRecordSize);
    EXPECT_EQ(simulate({"--seconds", "0.011"}).size(), 3 * rawRecordSize);
    EXPECT_EQ(simulate({"--seconds", "0.009"}).size(), 2 * rawRecordSize);
}

// A standard output that takes nothing: said with the program's own name, and status 1.
TEST(Captorsim, FullStandardOutputIsSaid) {
    for (const std::string length : {"", "--records 10"}) {
        SCOPED_TRACE(length);
        auto result = run({"/bin/sh", "-c", "exec \"$0\" " + length + " >/dev/full", simBin}, {});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "captorsim: standard output: No space left on device\n");
    }
}

TEST(Captorsim, WaitsForAStalledStandardError) {
    // The reader comes back after captorpipe's own message wait would have given up: a tool
    // still delivers every byte, as a plain write to standard error does.
    int status = -1;
    const std::string err =
        testUtil::stalledStderr({simBin, "--bogus"}, messageWaitMillis + 500, status);
    EXPECT_EQ(status, 64);
    EXPECT_EQ(err.rfind("captorsim: --bogus: unknown option or missing value\n", 0), 0u) << err;
    EXPECT_NE(err.find("usage: captorsim"), std::string::npos) << err;
}

// Runs captorsim with standard output on a pseudo-terminal in raw mode and standard error on a
// pipe; with controlling, the terminal is the one the program was started from.
struct TerminalRun {
    int status = -1;
    std::string terminal;
    std::string err;
};

TerminalRun simulateOnTerminal(const std::vector<std::string>& options, bool controlling) {
    TerminalRun result;
    const FileDescriptor master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.fd < 0 || ::grantpt(master.fd) != 0 || ::unlockpt(master.fd) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return result;
    }
    // Held open here until the program is gone, so that the reader cannot see the terminal hang up
    // before the program has opened it.
    FileDescriptor slave(::open(::ptsname(master.fd), O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_GE(slave.fd, 0);
    // Every byte through as written, as on a serial line set up for the stream.
    termios raw{};
    EXPECT_EQ(::tcgetattr(slave.fd, &raw), 0);
    ::cfmakeraw(&raw);
    EXPECT_EQ(::tcsetattr(slave.fd, TCSANOW, &raw), 0);
    ProcessSetup setup;
    setup.argv = {simBin};
    setup.argv.insert(setup.argv.end(), options.begin(), options.end());
    setup.out = processStreamFrom(slave.fd);
    setup.err = processStream(StreamKind::capture);
    // Otherwise in a session of its own with no controlling terminal, as under a service manager;
    // a child in this process's session would see this process's terminal, if any, as its own.
    setup.newSession = true;
    setup.controllingTerminal = controlling ? STDOUT_FILENO : -1;
    Process child;
    processStart(child, setup);
    std::thread reader([&] { result.terminal = processReadToEnd(master.fd); });
    result.status = processWait(child, 0).status;
    result.err = processOutput(child, STDERR_FILENO);
    // With the program gone and this end closed the terminal has no other end: the reader sees
    // EIO and stops.
    slave.close();
    reader.join();
    return result;
}

TEST(Captorsim, RefusesOnlyTheTerminalItWasStartedFrom) {
    auto refused = simulateOnTerminal({"--records", "1000"}, true);
    EXPECT_EQ(refused.status, 64);
    EXPECT_EQ(refused.err, "captorsim: standard output: the controlling terminal; pipe it into "
                           "captorpipe, for example: captorsim --seconds 60 | captorpipe\n");
    EXPECT_EQ(refused.terminal, "");

    // Asking for help or the version on a terminal is fine.
    auto version = simulateOnTerminal({"--version"}, true);
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.terminal.find("captorsim " CAPTORPIPE_VERSION), std::string::npos);
    EXPECT_EQ(version.err, "");

    // Another terminal, as one end of a pseudo-terminal pair standing for a serial line, gets the
    // records byte for byte.
    auto line =
        simulateOnTerminal({"--records", "1000", "--sync-every", "7", "--seed", "3"}, false);
    EXPECT_EQ(line.status, 0) << line.err;
    EXPECT_EQ(line.err, "");
    EXPECT_EQ(line.terminal, simulate({"--records", "1000", "--sync-every", "7", "--seed", "3"}));
}

} // namespace

/*
 * Checks how commandLineParse turns an argument list into a CommandLine, mostly with tables that
 * pair argument lists with the fields or the exact error text they must give. An empty error marks
 * an accepted command line, so the accepting tables check it before the parsed fields. The options
 * that describe a recording may come before or after --bdf but are refused without it. Further
 * tests call commandLineParseTime directly, try help and version beside bad arguments, and pin the
 * usage text. The tests share no state, so their order does not matter.
 */
#include "commandLine.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

// No FILE at all and a lone - both leave file as -, which is read from standard input. An empty
// argument is kept as a name instead, so commandLineReadsStdin must answer false for it. After --,
// text spelled like an option is a file: --resync there fills file and leaves resync false. A baud
// of 0 means that no speed was given.
TEST(CommandLine, Accepted) {
    struct Case {
        std::vector<std::string> arguments;
        bool resync;
        int baud;
        std::string file;
        bool readsStdin;
    };
    const Case cases[] = {
        {{}, false, 0, "-", true},
        {{""}, false, 0, "", false}, // a name, which no file has
        {{"-"}, false, 0, "-", true},
        {{"rec.bin"}, false, 0, "rec.bin", false},
        {{"--resync", "rec.bin"}, true, 0, "rec.bin", false},
        {{"--baud", "115200", "/dev/ttyUSB0"}, false, 115200, "/dev/ttyUSB0", false},
        {{"/dev/ttyUSB0", "--baud=230400", "--resync"}, true, 230400, "/dev/ttyUSB0", false},
        {{"--baud", "50"}, false, 50, "-", true},
        {{"--baud", "4000000"}, false, 4000000, "-", true},
        {{"--", "--resync"}, false, 0, "--resync", false}, // a file of that name
    };
    for (const Case& c : cases) {
        // The rows share the assertions below, so a failure's own line number would not tell which
        // row broke. The trace adds the argument list to the failure message, and because EXPECT
        // does not stop the test, the remaining rows still run.
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const CommandLine line = commandLineParse(c.arguments);
        EXPECT_EQ(line.error, "");
        EXPECT_FALSE(line.help || line.version);
        EXPECT_EQ(line.resync, c.resync);
        EXPECT_EQ(line.baud, c.baud);
        EXPECT_EQ(line.file, c.file);
        EXPECT_EQ(commandLineReadsStdin(line), c.readsStdin);
    }
}

// The messages are compared whole, so a change of wording in the parser has to be made here too.
// The value -9600 gets as far as the speed check: a leading dash alone does not make a value count
// as an option. With --baud= the value is empty but present, hence the gap before the colon
// instead of "needs a value". A lone - takes the place of the one FILE, so a.bin after it is a
// second one. Repeats are refused even when both values are equal and the two spellings differ.
TEST(CommandLine, Refused) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--outptu", "x"}, "--outptu: unknown option"},
        {{"-x"}, "-x: unknown option"},
        {{"--baud"}, "--baud needs a value"},
        {{"--baud", "0"}, "--baud 0: not a standard line speed"},
        {{"--baud", "115201"}, "--baud 115201: not a standard line speed"},
        {{"--baud", "-9600"}, "--baud -9600: not a standard line speed"},
        {{"--baud", "9600x"}, "--baud 9600x: not a standard line speed"},
        {{"--baud="}, "--baud : not a standard line speed"},
        {{"a.bin", "b.bin"}, "b.bin: only one FILE is read"},
        {{"-", "a.bin"}, "a.bin: only one FILE is read"},
        // A repeated option: the last one would win without a word.
        {{"--resync", "a.bin", "--resync"}, "--resync: given twice"},
        {{"--baud", "9600", "--baud=115200"}, "--baud: given twice"},
        {{"--baud=9600", "--baud", "9600"}, "--baud: given twice"},
    };
    for (const auto& [arguments, error] : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        EXPECT_EQ(commandLineParse(arguments).error, error);
    }
}

// Covers the path and the start time of a recording. Without --start, startGiven is false and
// startMillis stays 0, so a caller has to look at the flag and not at the number. The path ./- is
// accepted where a bare - is refused.
TEST(CommandLine, Recording) {
    struct Case {
        std::vector<std::string> arguments;
        std::string bdf;
        bool startGiven;
        std::int64_t startMillis;
        std::string file;
    };
    // 2026-12-24T09:30:00Z in milliseconds since the epoch.
    constexpr std::int64_t morning = 1798104600000;
    // The times with a zone are brought to UTC: 10:30:00.2+01:00 loses an hour and becomes
    // 09:30:00.200, while 04:00-0530 gains five and a half hours and becomes 09:30. These rows
    // also show that a space may replace the T, that seconds may be left out and that the zone's
    // colon is optional. A fraction is read by place value, so .2 is 200 ms, and digits past the
    // third are dropped: .123456789 gives 123 ms.
    const Case cases[] = {
        {{"--bdf", "run.bdf"}, "run.bdf", false, 0, "-"},
        {{"--bdf=run.bdf", "rec.bin"}, "run.bdf", false, 0, "rec.bin"},
        {{"rec.bin", "--bdf", "./-"}, "./-", false, 0, "rec.bin"}, // a file named -
        // A value that reads as an option, written as one with its option.
        {{"--bdf=--resync", "/dev/ttyUSB0"}, "--resync", false, 0, "/dev/ttyUSB0"},
        {{"--start", "2026-12-24T09:30:00Z", "--bdf", "r.bdf"}, "r.bdf", true, morning, "-"},
        {{"--bdf", "r.bdf", "--start=2026-12-24T09:30:00.250Z"}, "r.bdf", true, morning + 250, "-"},
        {{"--bdf", "r.bdf", "--start", "2026-12-24 10:30:00.2+01:00"},
         "r.bdf",
         true,
         morning + 200,
         "-"},
        {{"--bdf", "r.bdf", "--start", "2026-12-24T04:00-0530"}, "r.bdf", true, morning, "-"},
        {{"--bdf", "r.bdf", "--start", "2026-12-24T09:30:00.123456789Z"},
         "r.bdf",
         true,
         morning + 123,
         "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const CommandLine line = commandLineParse(c.arguments);
        EXPECT_EQ(line.error, "");
        EXPECT_EQ(line.bdf, c.bdf);
        EXPECT_EQ(line.startGiven, c.startGiven);
        EXPECT_EQ(line.startMillis, c.startMillis);
        EXPECT_EQ(line.file, c.file);
    }
    // A missing value and an empty one are told apart: --bdf at the end needs a value, --bdf=
    // needs a file name. When the next argument is an option, it is not swallowed as the value;
    // the message shows the joined form, which does accept such text. A second --start is refused
    // although 09:30Z and 09:30:00Z are the same moment.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--bdf"}, "--bdf needs a value"},
        {{"--bdf="}, "--bdf needs a file name"},
        {{"--bdf", "-"},
         "--bdf -: a recording is written to a file, not to standard output; write ./- for a "
         "file named -"},
        {{"--bdf=-", "rec.bin"},
         "--bdf -: a recording is written to a file, not to standard output; write ./- for a "
         "file named -"},
        // An option where a value should be: a forgotten value, not a file named --resync.
        {{"--bdf", "--resync", "/dev/ttyUSB0"},
         "--bdf needs a value, and --resync is an option: write --bdf=--resync for a value of "
         "that text"},
        {{"--bdf", "a.bdf", "--start", "--resync"},
         "--start needs a value, and --resync is an option: write --start=--resync for a value "
         "of that text"},
        {{"--baud", "-h"},
         "--baud needs a value, and -h is an option: write --baud=-h for a value of that text"},
        {{"--bdf", "a.bdf", "--bdf", "b.bdf"}, "--bdf given twice: a run makes one recording"},
        {{"--bdf", "a.bdf", "--start"}, "--start needs a value"},
        {{"--start", "2026-12-24T09:30:00Z"},
         "--start gives the start of the --bdf recording, and there is none"},
        {{"--bdf", "a.bdf", "--start", "2026-12-24T09:30:00Z", "--start", "2026-12-24T09:30Z"},
         "--start given twice"},
    };
    for (const auto& [arguments, error] : refused) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        EXPECT_EQ(commandLineParse(arguments).error, error);
    }
}

// The clock of a live recording: every 60 s unless said, 0 for none, whole seconds up to a day.
TEST(CommandLine, RecordingClock) {
    // The default of 60 is there even without --bdf; only giving --clock-every without a recording
    // is an error. Zero is a real value that switches the clock off, so it must not be taken for
    // "not given". The upper bound, 86400, is 24 times 3600 seconds and is itself accepted.
    const std::pair<std::vector<std::string>, int> accepted[] = {
        {{"--bdf", "r.bdf"}, 60},
        {{}, 60},
        {{"--bdf", "r.bdf", "--clock-every", "10"}, 10},
        {{"--clock-every=0", "--bdf", "r.bdf"}, 0},
        {{"--bdf", "r.bdf", "--clock-every", "86400"}, 86400},
    };
    for (const auto& [arguments, seconds] : accepted) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        const CommandLine line = commandLineParse(arguments);
        EXPECT_EQ(line.error, "");
        EXPECT_EQ(line.clockEverySeconds, seconds);
    }
    // 86401 is the first value past the upper bound and -1 the first below the lower one. The text
    // 1.5 is refused as a whole, not cut down to 1. An empty value gets the range message, and a
    // missing one is reported as missing.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--clock-every", "10"},
         "--clock-every gives the clock of the --bdf recording, and there is none"},
        {{"--bdf", "r.bdf", "--clock-every", "86401"},
         "--clock-every 86401: wants whole seconds from 0 (never) to 86400"},
        {{"--bdf", "r.bdf", "--clock-every", "-1"},
         "--clock-every -1: wants whole seconds from 0 (never) to 86400"},
        {{"--bdf", "r.bdf", "--clock-every", "--resync"},
         "--clock-every needs a value, and --resync is an option: write --clock-every=--resync "
         "for a value of that text"},
        {{"--bdf", "r.bdf", "--clock-every", "1.5"},
         "--clock-every 1.5: wants whole seconds from 0 (never) to 86400"},
        {{"--bdf", "r.bdf", "--clock-every="},
         "--clock-every : wants whole seconds from 0 (never) to 86400"},
        {{"--bdf", "r.bdf", "--clock-every"}, "--clock-every needs a value"},
        {{"--bdf", "r.bdf", "--clock-every", "5", "--clock-every", "5"},
         "--clock-every given twice"},
    };
    for (const auto& [arguments, error] : refused) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        EXPECT_EQ(commandLineParse(arguments).error, error);
    }
}

// The markers of the recording: a path with --bdf only, once.
TEST(CommandLine, RecordingMarkers) {
    // An empty markers path stands for no markers, which is why --markers= is refused below rather
    // than read as if the option were absent. The joined form takes -x as a path although it
    // begins with a dash.
    const std::pair<std::vector<std::string>, std::string> accepted[] = {
        {{"--bdf", "r.bdf"}, ""},
        {{"--bdf", "r.bdf", "--markers", "m.fifo"}, "m.fifo"},
        {{"--markers=-x", "--bdf", "r.bdf"}, "-x"},
    };
    for (const auto& [arguments, path] : accepted) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        const CommandLine line = commandLineParse(arguments);
        EXPECT_EQ(line.error, "");
        EXPECT_EQ(line.markers, path);
    }
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--markers", "m.fifo"},
         "--markers marks samples of the --bdf recording, and there is none"},
        {{"--bdf", "r.bdf", "--markers", "a", "--markers", "b"}, "--markers given twice"},
        {{"--bdf", "r.bdf", "--markers="}, "--markers needs a FIFO or a file name"},
        {{"--bdf", "r.bdf", "--markers"}, "--markers needs a value"},
        {{"--bdf", "r.bdf", "--markers", "--resync"},
         "--markers needs a value, and --resync is an option: write --markers=--resync for a "
         "value of that text"},
    };
    for (const auto& [arguments, error] : refused) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        EXPECT_EQ(commandLineParse(arguments).error, error);
    }
}

// The recording's unit: the options in either form and any order, and what the program refuses
// beyond what makes a scale (see physicalScale_test): a unit for no recording, a repeated
// option, a factor the header cannot hold, said with the options that gave it.
TEST(CommandLine, RecordingUnits) {
    // A factor of 0 with an empty unit means that no scale was asked for.
    struct Case {
        std::vector<std::string> arguments;
        double factor;
        std::string unit;
    };
    // With --scale alone the unit falls back to uV. For the last row, 4.5 V is 4500000 uV; divided
    // by the gain of 24 that is 187500 uV, spread over 8388607 counts. The factor 0.5 sits right
    // at the header's limit: count -8388608 becomes -4194304, which is exactly 8 characters.
    const Case cases[] = {
        {{"--bdf", "r.bdf"}, 0, ""},
        {{"--bdf", "r.bdf", "--scale", "0.5"}, 0.5, "uV"},
        {{"--unit=mV", "--scale=0.001", "--bdf", "r.bdf", "in.bin"}, 0.001, "mV"},
        {{"--gain", "24", "--bdf", "r.bdf", "--vref", "4.5"}, 187500.0 / 8388607, "uV"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const CommandLine line = commandLineParse(c.arguments);
        EXPECT_EQ(line.error, "");
        EXPECT_EQ(line.bdf, "r.bdf");
        // The factor may come from a division, so it is compared within a few units in the last
        // place; exact equality would depend on the order of the arithmetic.
        EXPECT_DOUBLE_EQ(line.scale.factor, c.factor);
        EXPECT_EQ(line.scale.unit, c.unit);
    }
    // The error about a missing recording names the options that were really given, --scale alone
    // or --vref and --gain together. A scale of 2 turns count -8388608 into -16777216, which is 9
    // characters and so one too many. A tiny gain fails in the same way, because dividing by 1e-6
    // multiplies the voltage by a million.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--scale", "0.5"}, "--scale gives the unit of the --bdf recording, and there is none"},
        {{"--vref", "4.5", "--gain", "24"},
         "--vref and --gain give the unit of the --bdf recording, and there is none"},
        {{"--bdf", "r.bdf", "--scale", "1", "--scale=2"}, "--scale given twice"},
        {{"--bdf", "r.bdf", "--gain", "24", "--vref", "4.5", "--gain", "12"}, "--gain given twice"},
        {{"--bdf", "r.bdf", "--scale"}, "--scale needs a value"},
        {{"--bdf", "r.bdf", "--unit", "--scale", "1"},
         "--unit needs a value, and --scale is an option: write --unit=--scale for a value of "
         "that text"},
        {{"--bdf", "r.bdf", "--scale", "1", "--vref", "4.5", "--gain", "24"},
         "--scale and --vref: give the scale, or the front end's reference and gain, not both"},
        {{"--bdf", "r.bdf", "--scale", "2"},
         "--scale 2: -16777216 uV, the value of count -8388608, is wider than the 8 characters "
         "of a recording's header: give the scale in a larger unit"},
        {{"--bdf", "r.bdf", "--vref", "4.5", "--gain", "1e-6"},
         "--vref 4.5 --gain 1e-6: -4500000536441.867 uV, the value of count -8388608, is wider "
         "than the 8 characters of a recording's header: give the scale in a larger unit"},
    };
    for (const auto& [arguments, error] : refused) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        EXPECT_EQ(commandLineParse(arguments).error, error);
    }
}

// Fields have a fixed width, so a two-digit year or a one-digit hour is refused, as are a point
// with no digits after it and text left over after the zone.
TEST(CommandLine, StartTimesThatAreNone) {
    // No zone, which each machine would read in its own; impossible fields.
    for (const char* text : {"2026-12-24T09:30:00", "2026-12-24", "2026-02-30T09:30Z",
                             "2026-12-24T24:00Z", "2026-12-24T09:60Z", "2026-12-24T09:30:61Z",
                             "2026-12-24T09:30:00.Z", "2026-12-24T09:30+2400", "2026-12-24T09:30Zx",
                             "26-12-24T09:30Z", "2026-12-24T9:30Z", ""}) {
        SCOPED_TRACE(text);
        std::int64_t millis = 0;
        EXPECT_FALSE(commandLineParseTime(text, millis));
        // The same text goes through --start as well, so that the option cannot accept what the
        // time parser refuses. Only the presence of an error is checked here, not its wording.
        EXPECT_NE(commandLineParse({"--bdf", "r.bdf", "--start", text}).error, "");
    }
    std::int64_t millis = 0;
    // ASSERT ends the test when parsing fails; the comparison after it would otherwise judge a
    // value that was never parsed.
    ASSERT_TRUE(commandLineParseTime("1985-01-01T00:00Z", millis));
    EXPECT_EQ(millis, 473385600000);
    ASSERT_TRUE(commandLineParseTime("2028-02-29T23:59:59.999-00:30", millis)); // a leap day
    // A zone of -00:30 is behind UTC, so thirty minutes are added and the leap day rolls over to
    // 2028-03-01T00:29:59.999Z.
    EXPECT_EQ(millis, 1835483399999);
}

// --start takes every start a recording holds, from 1985 to the end of 9999 in UTC, and names
// that range when it refuses one, the zone counted.
TEST(CommandLine, StartTimesInAndOutOfTheRecordingsRange) {
    struct Case {
        const char* text;
        std::int64_t millis;
    };
    // The range is judged after conversion to UTC, so 00:30+00:30 is exactly the first moment
    // allowed. The rows around the end of 2084 are one millisecond apart and must stay so, with no
    // jump between the years. The last row needs its fraction cut and not rounded: .999999 rounded
    // up would land in the year 10000, out of range.
    const Case held[] = {
        {"1985-01-01T00:00:00Z", 473385600000},
        {"1985-01-01T00:30+00:30", 473385600000},
        {"2084-12-31T23:59:59.999Z", 3629145599999},
        {"2085-01-01T00:00:00Z", 3629145600000},
        {"2085-01-01T01:00:00+01:00", 3629145600000},
        {"2400-02-29T12:00Z", 13574606400000},
        {"9999-12-31T23:59:59.999Z", 253402300799999},
        {"9999-12-31T23:59:59.999999Z", 253402300799999},
    };
    for (const Case& c : held) {
        SCOPED_TRACE(c.text);
        const CommandLine line = commandLineParse({"--bdf", "r.bdf", "--start", c.text});
        EXPECT_EQ(line.error, "");
        EXPECT_TRUE(line.startGiven);
        EXPECT_EQ(line.startMillis, c.millis);
    }
    // Two of these look in range until the zone is applied: 1985-01-01T00:30+01:00 is 23:30 on the
    // last day of 1984, and 9999-12-31T23:30-01:00 is half past midnight in the year 10000.
    for (const char* text : {"1984-12-31T23:59:59.999Z", "1985-01-01T00:30+01:00",
                             "1970-01-01T00:00Z", "0000-01-01T00:00Z", "9999-12-31T23:30-01:00"}) {
        SCOPED_TRACE(text);
        // The message repeats the time as it was typed, not as converted. The first literal is
        // made a std::string because two character pointers cannot be added.
        EXPECT_EQ(commandLineParse({"--bdf", "r.bdf", "--start", text}).error,
                  std::string("--start: ") + text +
                      " is out of the range a recording holds, 1985-01-01T00:00:00Z to "
                      "9999-12-31T23:59:59.999Z");
    }
}

// Unlike the options that may be given once, --publish adds an endpoint at each use, and the
// endpoints keep the order of the command line.
TEST(CommandLine, Publish) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> endpoints;
        int wait;
    };
    const Case accepted[] = {
        {{}, {}, 0},
        {{"--publish", "tcp://127.0.0.1:5555"}, {"tcp://127.0.0.1:5555"}, 0},
        {{"--publish=ipc:///run/a", "--publish", "tcp://[::1]:1", "in.bin"},
         {"ipc:///run/a", "tcp://[::1]:1"},
         0},
        {{"--wait-subscribers", "2", "--publish", "ipc://a"}, {"ipc://a"}, 2},
        {{"--publish", "ipc://a", "--wait-subscribers=1000"}, {"ipc://a"}, 1000},
    };
    for (const Case& c : accepted) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const CommandLine line = commandLineParse(c.arguments);
        EXPECT_EQ(line.error, "");
        EXPECT_EQ(line.publish, c.endpoints);
        EXPECT_EQ(line.waitSubscribers, c.wait);
    }
    // Repeating --publish is fine, but not with the same endpoint, whichever way the value is
    // attached. A waitSubscribers of 0 means that no wait was asked for, so an explicit 0 is
    // refused; the count runs from 1 to 1000, and 1001 is the first past it.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--publish"}, "--publish needs a value"},
        {{"--publish", "--resync"},
         "--publish needs a value, and --resync is an option: write --publish=--resync for a value "
         "of that text"},
        {{"--publish="}, "--publish needs an endpoint, such as tcp://127.0.0.1:5555"},
        {{"--publish", "ipc://a", "--publish=ipc://a"}, "--publish ipc://a: given twice"},
        {{"--wait-subscribers", "1"},
         "--wait-subscribers waits for the subscribers of --publish, and there is none"},
        {{"--publish", "ipc://a", "--wait-subscribers", "0"},
         "--wait-subscribers 0: wants a count from 1 to 1000"},
        {{"--publish", "ipc://a", "--wait-subscribers", "1001"},
         "--wait-subscribers 1001: wants a count from 1 to 1000"},
        {{"--publish", "ipc://a", "--wait-subscribers", "1x"},
         "--wait-subscribers 1x: wants a count from 1 to 1000"},
        {{"--publish", "ipc://a", "--wait-subscribers", "1", "--wait-subscribers", "1"},
         "--wait-subscribers given twice"},
    };
    for (const auto& [arguments, error] : refused) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        EXPECT_EQ(commandLineParse(arguments).error, error);
    }
}

// Arguments are judged from left to right, and help or version ends the matter. What follows here
// would otherwise be refused: an unknown option, a repeated --resync, a second FILE.
TEST(CommandLine, HelpAndVersionAnswerWhateverFollows) {
    EXPECT_TRUE(commandLineParse({"--help", "--bogus"}).help);
    EXPECT_TRUE(commandLineParse({"-h"}).help);
    EXPECT_TRUE(commandLineParse({"--resync", "-h", "--resync"}).help);
    EXPECT_TRUE(commandLineParse({"a.bin", "--version", "b.bin"}).version);
    // An error before them is still an error.
    const CommandLine refused = commandLineParse({"--bogus", "--help"});
    // Here the unknown option comes first, so the error stands and help is not set.
    EXPECT_FALSE(refused.help);
    EXPECT_NE(refused.error, "");
}

// The usage a refused command line gets is the help's first lines, spelled once.
TEST(CommandLine, UsageIsTheStartOfTheHelp) {
    const std::string_view usage = commandLineUsage;
    // The text is spelled out in full, so adding or renaming an option in the usage means changing
    // it here as well.
    EXPECT_EQ(usage, "usage: captorpipe [--baud N] [--resync] [--bdf BDFFILE [--start TIME]\n"
                     "                  [--clock-every S] [--markers PATH]\n"
                     "                  [--scale FACTOR [--unit UNIT] | --vref VOLTS --gain G]]\n"
                     "                  [--publish ENDPOINT]... [--wait-subscribers N] [FILE]\n"
                     "       captorpipe -h | --help | --version\n");
    // The usage already ends with a line break, so the one extra character compared must be a
    // second one: a blank line has to part the usage from the rest of the help.
    EXPECT_EQ(commandLineHelp.substr(0, usage.size() + 1), std::string(usage) + "\n");
}

} // namespace

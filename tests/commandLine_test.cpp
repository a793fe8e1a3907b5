#include "commandLine.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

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

TEST(CommandLine, HelpAndVersionAnswerWhateverFollows) {
    EXPECT_TRUE(commandLineParse({"--help", "--bogus"}).help);
    EXPECT_TRUE(commandLineParse({"-h"}).help);
    EXPECT_TRUE(commandLineParse({"--resync", "-h", "--resync"}).help);
    EXPECT_TRUE(commandLineParse({"a.bin", "--version", "b.bin"}).version);
    // An error before them is still an error.
    const CommandLine refused = commandLineParse({"--bogus", "--help"});
    EXPECT_FALSE(refused.help);
    EXPECT_NE(refused.error, "");
}

// The usage a refused command line gets is the help's first lines, spelled once.
TEST(CommandLine, UsageIsTheStartOfTheHelp) {
    const std::string_view usage = commandLineUsage;
    EXPECT_EQ(usage, "usage: captorpipe [--baud N] [--resync] [FILE]\n"
                     "       captorpipe -h | --help | --version\n");
    EXPECT_EQ(commandLineHelp.substr(0, usage.size() + 1), std::string(usage) + "\n");
}

} // namespace

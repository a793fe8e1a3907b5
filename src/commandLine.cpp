#include "commandLine.hpp"

#include "inputLine.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace {

// The help begins with the usage lines, which a refused command line gets alone.
constexpr char helpText[] =
    "usage: captorpipe [--baud N] [--resync] [FILE]\n"
    "       captorpipe -h | --help | --version\n"
    "\n"
    "Reads 26-byte raw records of eight captors from FILE, or from standard input when\n"
    "there is no FILE or it is -, until the input ends. Every 500 records (two seconds at\n"
    "250 records a second) become a raw data file, ../RawDataFiles/RawData<N>.csv,\n"
    "numbered from 1 on each run. Each completed file is analysed, its captor means\n"
    "appended to averageData.csv and its mean powers to powerData.csv in the working\n"
    "directory, and then deleted.\n"
    "\n"
    "A terminal FILE, or a terminal on standard input that is not the controlling one, is\n"
    "a serial line: it is put in raw mode for the run and its settings are put back at\n"
    "exit. The stream needs 6,500 bytes a second: 115200 baud or more.\n"
    "\n"
    "  --baud N   set the serial line's speed (50 to 4000000, the standard speeds)\n"
    "  --resync   keep in step with the sync markers: drop the bytes before the first\n"
    "             one, and the record a marker out of step cuts into\n"
    "  -h, --help print this and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0    the input ended and every completed block was analysed\n"
    "  64   a wrong command line\n"
    "  66   FILE, or a closed standard input, cannot be read\n"
    "  71   a pipeline thread could not be started\n"
    "  73   ../RawDataFiles is missing or others can write to it without the sticky bit,\n"
    "       its blocks belong to another working directory, or RawData1.csv cannot be\n"
    "       created\n"
    "  74   a raw data or result file could not be written, a block not read back, the\n"
    "       input not read, or the serial line hung up; the blocks concerned stay in\n"
    "       ../RawDataFiles\n"
    "  75   another captorpipe is using ../RawDataFiles, this directory or the device\n"
    "       line, or another process reads the line\n"
    "  129, 130, 143  stopped by SIGHUP, SIGINT or SIGTERM, after the queued blocks\n"
    "\n"
    "Complete raw data files left by an earlier run (after a crash or an error) are\n"
    "analysed at the next start, before any input is read.\n";

constexpr std::size_t usageLength = std::string_view(helpText).find("\n\n") + 1;

constexpr std::array<char, usageLength + 1> usageText = [] {
    std::array<char, usageLength + 1> text{};
    std::copy_n(helpText, usageLength, text.begin());
    return text;
}();

} // namespace

const char* const commandLineUsage = usageText.data();
const std::string_view commandLineHelp = helpText;

CommandLine commandLineParse(const std::vector<std::string>& arguments) {
    CommandLine line;
    bool haveFile = false;
    bool optionsEnd = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (!optionsEnd && (argument == "--help" || argument == "-h")) {
            line.help = true;
            return line;
        }
        if (!optionsEnd && argument == "--version") {
            line.version = true;
            return line;
        }
        if (!optionsEnd && argument == "--resync") {
            if (line.resync) {
                line.error = "--resync: given twice";
                return line;
            }
            line.resync = true;
            continue;
        }
        if (!optionsEnd && (argument == "--baud" || argument.rfind("--baud=", 0) == 0)) {
            if (line.baud != 0) {
                line.error = "--baud: given twice";
                return line;
            }
            std::string value;
            if (argument == "--baud") {
                if (i + 1 == arguments.size()) {
                    line.error = "--baud needs a value";
                    return line;
                }
                value = arguments[++i];
            } else {
                value = argument.substr(7);
            }
            int baud = 0;
            const auto [end, err] =
                std::from_chars(value.data(), value.data() + value.size(), baud);
            if (err != std::errc() || end != value.data() + value.size() ||
                !inputLineSpeedKnown(baud)) {
                line.error = "--baud " + value + ": not a standard line speed";
                return line;
            }
            line.baud = baud;
            continue;
        }
        if (!optionsEnd && argument == "--") {
            optionsEnd = true;
            continue;
        }
        if (!optionsEnd && argument.size() > 1 && argument[0] == '-') {
            line.error = argument + ": unknown option";
            return line;
        }
        if (haveFile) {
            line.error = argument + ": only one FILE is read";
            return line;
        }
        haveFile = true;
        line.file = argument;
    }
    return line;
}

bool commandLineReadsStdin(const CommandLine& line) {
    return line.file == "-";
}

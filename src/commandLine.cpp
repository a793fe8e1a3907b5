#include "commandLine.hpp"

#include "inputLine.hpp"

#include <charconv>

const char* const commandLineUsage = "usage: captorpipe [--baud N] [--resync] [FILE]\n"
                                     "       captorpipe --help | --version\n";

CommandLine commandLineParse(const std::vector<std::string>& arguments) {
    CommandLine line;
    bool haveFile = false;
    bool optionsEnd = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (!optionsEnd && argument == "--help") {
            line.help = true;
            return line;
        }
        if (!optionsEnd && argument == "--version") {
            line.version = true;
            return line;
        }
        if (!optionsEnd && argument == "--resync") {
            line.resync = true;
            continue;
        }
        if (!optionsEnd && (argument == "--baud" || argument.rfind("--baud=", 0) == 0)) {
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

// The command line: captorpipe [--baud N] [--resync] [FILE], and -h or --help, --version. Each
// option is given once at most.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct CommandLine {
    bool help = false;
    bool version = false;
    /// Realign the stream on its sync markers.
    bool resync = false;
    /// The line speed asked for with --baud, 0 when none.
    int baud = 0;
    /// The input file; "-" for standard input. An empty FILE is a name that cannot be opened.
    std::string file = "-";
    /// Why the command line was refused; empty when it was accepted.
    std::string error;
};

/// Reads the arguments after the program's name. --help and --version answer whatever follows.
CommandLine commandLineParse(const std::vector<std::string>& arguments);

/// Whether the input is standard input.
bool commandLineReadsStdin(const CommandLine& line);

/// The short usage printed with a refused command line: the first lines of commandLineHelp.
extern const char* const commandLineUsage;
/// What --help prints.
extern const std::string_view commandLineHelp;

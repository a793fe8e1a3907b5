// The command line: captorpipe [--baud N] [--resync]
// [--bdf FILE [--start TIME] [--clock-every S] [--markers PATH] [units]] [--publish ENDPOINT]...
// [--wait-subscribers N] [FILE],
// the units --scale FACTOR [--unit UNIT] or --vref VOLTS --gain G; and -h or --help, --version.
// Each option is given once at most; --publish once for each endpoint.
#pragma once

#include "physicalScale.hpp"

#include <cstdint>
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
    /// The BDF+ recording to make, --bdf; empty for none.
    std::string bdf;
    /// The real time of the first record, --start, in milliseconds since the epoch (UTC).
    bool startGiven = false;
    std::int64_t startMillis = 0;
    /// The clock annotations of a live recording, --clock-every: every this many seconds, none
    /// when 0.
    int clockEverySeconds = 60;
    /// The --markers input, a FIFO or a regular file; empty for none.
    std::string markers;
    /// The recording's unit, --scale [--unit] or --vref and --gain; counts when none.
    PhysicalScale scale;
    /// The endpoints to publish on, --publish, each once; none when empty.
    std::vector<std::string> publish;
    /// The subscriptions to wait for before any input is read, --wait-subscribers; 0 for none.
    int waitSubscribers = 0;
    /// The input file; "-" for standard input. An empty FILE is a name that cannot be opened.
    std::string file = "-";
    /// Why the command line was refused; empty when it was accepted.
    std::string error;
};

/// The most --wait-subscribers waits for.
inline constexpr int maxWaitSubscribers = 1000;

/// The longest --clock-every: a day.
inline constexpr int maxClockEverySeconds = 86400;

/// Reads the arguments after the program's name. --help and --version answer whatever follows.
CommandLine commandLineParse(const std::vector<std::string>& arguments);

/// Reads an ISO 8601 time with its zone, 2026-12-24T09:30:00.250Z or 2026-12-24T10:30:00+01:00
/// (seconds and their fraction may be left out, a space may stand for the T), into milliseconds
/// since the epoch; false when it is none. Any year of four digits: the range a recording holds is
/// its caller's to check.
bool commandLineParseTime(std::string_view text, std::int64_t& millis);

/// Whether the input is standard input.
bool commandLineReadsStdin(const CommandLine& line);

/// The short usage printed with a refused command line: the first lines of commandLineHelp.
extern const char* const commandLineUsage;
/// What --help prints.
extern const std::string_view commandLineHelp;

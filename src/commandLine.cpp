/*
 * Turns the program's arguments into one CommandLine, and holds the help text and the usage lines
 * cut from it. A single pass takes the arguments in order; each option checks its own value and
 * stops the parse at the first fault, with the message left in the result's error. Rules between
 * options, such as those that need --bdf, wait until the pass is over, so the order in which
 * options are given does not matter. The time parser at the end works on its own: it walks the
 * text with one shared position that two small helpers move forward.
 */
#include "commandLine.hpp"

#include "bdfRecording.hpp"
#include "inputLine.hpp"
#include "physicalScale.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

namespace {

// The help begins with the usage lines, which a refused command line gets alone.
constexpr char helpText[] =
    "usage: captorpipe [--baud N] [--resync] [--bdf BDFFILE [--start TIME]\n"
    "                  [--clock-every S] [--markers PATH]\n"
    "                  [--scale FACTOR [--unit UNIT] | --vref VOLTS --gain G]]\n"
    "                  [--publish ENDPOINT]... [--wait-subscribers N] [FILE]\n"
    "       captorpipe -h | --help | --version\n"
    "\n"
    "Reads 26-byte raw records of eight captors from FILE, or from standard input\n"
    "when there is no FILE or it is -, until the input ends. Every 500 records (two\n"
    "seconds at 250 records a second) become a raw data file,\n"
    "../RawDataFiles/RawData<N>.csv, numbered from 1 on each run. Each completed\n"
    "file is analysed, its captor means appended to averageData.csv and its mean\n"
    "powers to powerData.csv in the working directory, and then deleted.\n"
    "\n"
    "A terminal FILE, or a terminal on standard input that is not the controlling\n"
    "one, is a serial line: it is put in raw mode for the run and its settings are\n"
    "put back at exit. The stream needs 6,500 bytes a second: 115200 baud or more.\n"
    "\n"
    "  --baud N   set the serial line's speed (50 to 4000000, the standard speeds)\n"
    "  --resync   keep in step with the sync markers: drop the bytes before the\n"
    "             first one, and the record a marker out of step cuts into\n"
    "  --bdf BDFFILE\n"
    "             also write every record to BDFFILE, a new BDF+ recording: eight\n"
    "             signals at 250 Hz, with annotations where the stream lost its\n"
    "             step; an existing BDFFILE is refused\n"
    "  --start TIME\n"
    "             the real time of the first record for the recording, ISO 8601\n"
    "             with its zone (2026-12-24T09:30:00.250Z); by default, live, the\n"
    "             time of the first read less its records before the last, and\n"
    "             for a FILE read back the time of its first read\n"
    "  --clock-every S\n"
    "             live, every S seconds (default 60; 0 for never), an annotation\n"
    "             \"clock 2027-01-03T18:40:00.123Z\" at the last sample of a read\n"
    "             gives the UTC time of the read; a FILE read back gets none\n"
    "  --markers PATH\n"
    "             read event markers from PATH, a FIFO or a file, while the run\n"
    "             goes: a line TEXT marks the sample being read, @N TEXT sample N;\n"
    "             each is an annotation of the recording and a line of\n"
    "             markers.csv (run,sample,block,read,text)\n"
    "  --scale FACTOR\n"
    "             the recording's captors in a unit, FACTOR of it a count, not in\n"
    "             counts; the CSV files keep their counts\n"
    "  --unit UNIT\n"
    "             the unit of --scale, 1 to 8 ASCII characters (default uV)\n"
    "  --vref VOLTS\n"
    "  --gain G   the scale of a 24-bit front end of reference VOLTS and gain G:\n"
    "             VOLTS / G / (2^23 - 1) volts a count, in uV\n"
    "  --publish ENDPOINT\n"
    "             also publish the samples, each block's results once its lines\n"
    "             are durable, and the input's events on a ZeroMQ socket bound to\n"
    "             ENDPOINT (tcp://127.0.0.1:5555, ipc:///run/user/1000/captor);\n"
    "             may be given more than once. A subscriber too slow loses\n"
    "             messages, counted; never the recording's time\n"
    "  --wait-subscribers N\n"
    "             with --publish, read no input until N subscriptions came\n"
    "  -h, --help print this and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0    the input ended and every completed block was analysed\n"
    "  64   a wrong command line\n"
    "  66   FILE, or a closed standard input, cannot be read, or --markers PATH\n"
    "       is missing or no FIFO or regular file\n"
    "  71   a pipeline thread could not be started\n"
    "  73   ../RawDataFiles is missing or others can write to it without the\n"
    "       sticky bit, its blocks belong to another working directory,\n"
    "       RawData1.csv cannot be created, a result file holds what no crash\n"
    "       leaves, BDFFILE exists or cannot be created, or an ENDPOINT cannot\n"
    "       be bound\n"
    "  74   a raw data or result file could not be written, a block not read\n"
    "       back, the input not read, or the serial line hung up; the blocks\n"
    "       concerned stay in ../RawDataFiles\n"
    "  75   another captorpipe is using ../RawDataFiles, this directory, a result\n"
    "       file or the device line, or another process reads the line\n"
    "  129, 130, 143  stopped by SIGHUP, SIGINT or SIGTERM, after the queued blocks\n"
    "\n"
    "Complete raw data files left by an earlier run (after a crash or an error)\n"
    "are analysed at the next start, before any input is read.\n";

// The first empty line of the help ends the usage lines. find gives the position of the first of
// the two line feeds, and the 1 added keeps that one, so the usage ends in a single line feed. The
// help must therefore keep an empty line right after its usage lines.
constexpr std::size_t usageLength = std::string_view(helpText).find("\n\n") + 1;

// Copied at compile time so that the usage is a text of its own, not a second literal to keep in
// step with the help. The array is one longer than the text and starts zeroed, which leaves the
// terminating null that copy_n does not write.
constexpr std::array<char, usageLength + 1> usageText = [] {
    std::array<char, usageLength + 1> text{};
    std::copy_n(helpText, usageLength, text.begin());
    return text;
}();

} // namespace

// Points into the static array above, so it stays valid for the whole run and ends at the array's
// null.
const char* const commandLineUsage = usageText.data();
const std::string_view commandLineHelp = helpText;

namespace {

// Whether an argument reads as an option: "--resync", "-h", not "-" nor "-9600".
bool looksLikeOption(std::string_view argument) {
    // A digit after the dash makes the argument a value, so "--clock-every -5" gets as far as that
    // option's range check and its more exact message. Only a digit does this: "-.5" still reads
    // as an option and has to be written with "=".
    return argument.size() > 1 && argument[0] == '-' && (argument[1] < '0' || argument[1] > '9');
}

// The value that follows an option given as "--name VALUE", at arguments[i + 1]: an option there
// is taken for a forgotten value (--bdf --resync would record into a file named --resync and not
// resync), unless written --name=VALUE. A missing value sets error.
bool nextValue(const std::vector<std::string>& arguments, std::size_t& i, std::string_view name,
               std::string& value, std::string& error) {
    // On either failure i stays where it was and value is untouched; only error tells the caller.
    if (i + 1 == arguments.size()) {
        error = std::string(name) + " needs a value";
        return false;
    }
    if (looksLikeOption(arguments[i + 1])) {
        error = std::string(name) + " needs a value, and " + arguments[i + 1] +
                " is an option: write " + std::string(name) + "=" + arguments[i + 1] +
                " for a value of that text";
        return false;
    }
    // Moving i onto the value makes the caller's loop, which adds one more, go on with the
    // argument after it.
    value = arguments[++i];
    return true;
}

// The value of an option given as "--name VALUE" or "--name=VALUE", at arguments[i]; false when
// argument is not that option. A missing value sets error.
bool optionValue(const std::vector<std::string>& arguments, std::size_t& i, std::string_view name,
                 std::string& value, std::string& error) {
    const std::string& argument = arguments[i];
    // The result is true even when the value is missing, because the argument was this option all
    // the same. Callers must look at error before they use value; with false here the argument
    // would go on to be refused as an unknown option.
    if (argument == name) {
        nextValue(arguments, i, name, value, error);
        return true;
    }
    // The "=" has to follow the name at once, so "--bdfx=a" is not taken for --bdf. "--bdf=" does
    // match and gives an empty value, which the caller has to refuse where it makes no sense.
    if (argument.size() > name.size() && argument.compare(0, name.size(), name) == 0 &&
        argument[name.size()] == '=') {
        value = argument.substr(name.size() + 1);
        return true;
    }
    return false;
}

} // namespace

// Returns at the first fault, so with a non-empty error the other fields hold only what was read
// up to there and are not to be acted on.
CommandLine commandLineParse(const std::vector<std::string>& arguments) {
    CommandLine line;
    bool haveFile = false;
    bool haveBdf = false;
    bool haveStart = false;
    bool haveClock = false;
    bool haveMarkers = false;
    bool haveWait = false;
    // Set by "--"; from then on every test for an option is skipped and each argument is a FILE,
    // even one that begins with a dash.
    bool optionsEnd = false;
    PhysicalScaleOptions scaleOptions;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Returns before the rules between options are checked, so "--start TIME --help" gives the
        // help and no complaint about a missing --bdf. A fault in an earlier argument has already
        // returned its error.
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
            // Zero means no speed was given yet, so this option needs no flag of its own to notice
            // a second one.
            if (line.baud != 0) {
                line.error = "--baud: given twice";
                return line;
            }
            std::string value;
            if (argument == "--baud") {
                if (!nextValue(arguments, i, "--baud", value, line.error)) {
                    return line;
                }
            } else {
                // 7 is the length of "--baud=", so "--baud=9600" leaves "9600".
                value = argument.substr(7);
            }
            int baud = 0;
            const auto [end, err] =
                std::from_chars(value.data(), value.data() + value.size(), baud);
            // from_chars stops at the first character that is no digit and still reports success,
            // so the end is compared too: "9600x" would otherwise pass as 9600. An empty value and
            // a number too large for an int come back as an error code.
            if (err != std::errc() || end != value.data() + value.size() ||
                !inputLineSpeedKnown(baud)) {
                line.error = "--baud " + value + ": not a standard line speed";
                return line;
            }
            line.baud = baud;
            continue;
        }
        // Shared by the tests below. optionValue writes to it only when the argument is the option
        // asked for, so a test that fails leaves nothing behind for the next one.
        std::string value;
        if (!optionsEnd && optionValue(arguments, i, "--bdf", value, line.error)) {
            if (!line.error.empty()) {
                return line;
            }
            // A flag and not the stored name tells a second --bdf; the same flag serves the checks
            // after the loop.
            if (haveBdf) {
                line.error = "--bdf given twice: a run makes one recording";
                return line;
            }
            if (value.empty()) {
                line.error = "--bdf needs a file name";
                return line;
            }
            // "-" is standard input or output elsewhere; a recording is a file, and seekable.
            if (value == "-") {
                line.error = "--bdf -: a recording is written to a file, not to standard output; "
                             "write ./- for a file named -";
                return line;
            }
            haveBdf = true;
            line.bdf = value;
            continue;
        }
        if (!optionsEnd && optionValue(arguments, i, "--markers", value, line.error)) {
            if (!line.error.empty()) {
                return line;
            }
            if (haveMarkers) {
                line.error = "--markers given twice";
                return line;
            }
            if (value.empty()) {
                line.error = "--markers needs a FIFO or a file name";
                return line;
            }
            haveMarkers = true;
            line.markers = value;
            continue;
        }
        if (!optionsEnd && optionValue(arguments, i, "--start", value, line.error)) {
            if (!line.error.empty()) {
                return line;
            }
            if (haveStart) {
                line.error = "--start given twice";
                return line;
            }
            if (!commandLineParseTime(value, line.startMillis)) {
                line.error = "--start " + value +
                             ": not an ISO 8601 time with its zone, such as "
                             "2026-12-24T09:30:00.250Z or 2026-12-24T10:30:00+01:00";
                return line;
            }
            // Both bounds are themselves allowed. The parser accepts any four-digit year, so a
            // well-formed time such as 1984-12-31T23:59:59Z is turned away only here.
            if (line.startMillis < bdfEarliestStartMillis ||
                line.startMillis > bdfLatestStartMillis) {
                line.error = "--start: " + value +
                             " is out of the range a recording holds, 1985-01-01T00:00:00Z to "
                             "9999-12-31T23:59:59.999Z";
                return line;
            }
            haveStart = true;
            line.startGiven = true;
            continue;
        }
        if (!optionsEnd && optionValue(arguments, i, "--clock-every", value, line.error)) {
            if (!line.error.empty()) {
                return line;
            }
            if (haveClock) {
                line.error = "--clock-every given twice";
                return line;
            }
            int seconds = 0;
            const auto [end, err] =
                std::from_chars(value.data(), value.data() + value.size(), seconds);
            // The test for negative numbers is needed because from_chars reads a leading minus
            // into an int. Zero is let through: it is the value for never.
            if (err != std::errc() || end != value.data() + value.size() || seconds < 0 ||
                seconds > maxClockEverySeconds) {
                line.error = "--clock-every " + value + ": wants whole seconds from 0 (never) to " +
                             std::to_string(maxClockEverySeconds);
                return line;
            }
            haveClock = true;
            line.clockEverySeconds = seconds;
            continue;
        }
        if (!optionsEnd && optionValue(arguments, i, "--publish", value, line.error)) {
            if (!line.error.empty()) {
                return line;
            }
            if (value.empty()) {
                line.error = "--publish needs an endpoint, such as tcp://127.0.0.1:5555";
                return line;
            }
            // The option may be repeated, so only an endpoint with exactly the same text as an
            // earlier one is refused. The order given is kept.
            if (std::find(line.publish.begin(), line.publish.end(), value) != line.publish.end()) {
                line.error = "--publish " + value + ": given twice";
                return line;
            }
            line.publish.push_back(value);
            continue;
        }
        if (!optionsEnd && optionValue(arguments, i, "--wait-subscribers", value, line.error)) {
            if (!line.error.empty()) {
                return line;
            }
            if (haveWait) {
                line.error = "--wait-subscribers given twice";
                return line;
            }
            int count = 0;
            const auto [end, err] =
                std::from_chars(value.data(), value.data() + value.size(), count);
            // Unlike --clock-every, zero is refused here: the smallest count that can be asked for
            // is 1.
            if (err != std::errc() || end != value.data() + value.size() || count < 1 ||
                count > maxWaitSubscribers) {
                line.error = "--wait-subscribers " + value + ": wants a count from 1 to " +
                             std::to_string(maxWaitSubscribers);
                return line;
            }
            haveWait = true;
            line.waitSubscribers = count;
            continue;
        }
        if (!optionsEnd) {
            // The inner loop's continue and break act on the table of four names only, so this
            // flag carries the news of a match out to the loop over the arguments. Without it a
            // scale option would fall through to the unknown option error.
            bool scaleOption = false;
            for (auto [name, text] :
                 {std::pair{"--scale", &scaleOptions.scale},
                  std::pair{"--unit", &scaleOptions.unit}, std::pair{"--vref", &scaleOptions.vref},
                  std::pair{"--gain", &scaleOptions.gain}}) {
                if (!optionValue(arguments, i, name, value, line.error)) {
                    continue;
                }
                if (!line.error.empty()) {
                    return line;
                }
                // Tests whether a value is already stored, not what it is: "--scale=" stores an
                // empty text and a second --scale is still reported as given twice.
                if (*text) {
                    line.error = std::string(name) + " given twice";
                    return line;
                }
                *text = value;
                scaleOption = true;
                break;
            }
            if (scaleOption) {
                continue;
            }
        }
        // Only the first "--" is dropped; a second one comes after optionsEnd is set and is taken
        // as FILE.
        if (!optionsEnd && argument == "--") {
            optionsEnd = true;
            continue;
        }
        // The size test lets a lone "-" through as FILE. A dash and digits, though accepted as an
        // option's value, are an unknown option when they stand alone.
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
    // These checks come after the loop because --bdf may follow the options that depend on it;
    // inside the loop "--start TIME --bdf FILE" would be refused.
    if (haveStart && !haveBdf) {
        line.error = "--start gives the start of the --bdf recording, and there is none";
        return line;
    }
    if (haveMarkers && !haveBdf) {
        line.error = "--markers marks samples of the --bdf recording, and there is none";
        return line;
    }
    if (haveWait && line.publish.empty()) {
        line.error = "--wait-subscribers waits for the subscribers of --publish, and there is none";
        return line;
    }
    if (haveClock && !haveBdf) {
        line.error = "--clock-every gives the clock of the --bdf recording, and there is none";
        return line;
    }
    // A factor of 0 is taken as no scale asked for, which ends the parse with nothing more to
    // check. Past this line the code counts on either --scale or both --vref and --gain being
    // present, since it reads their values without testing for them.
    if (!physicalScaleFrom(scaleOptions, line.scale, line.error) || line.scale.factor == 0) {
        return line;
    }
    // The options as the user wrote them, to head the message if the range is refused.
    const std::string given =
        scaleOptions.scale ? "--scale " + *scaleOptions.scale
                           : "--vref " + *scaleOptions.vref + " --gain " + *scaleOptions.gain;
    if (!haveBdf) {
        line.error = (scaleOptions.scale ? "--scale gives" : "--vref and --gain give") +
                     std::string(" the unit of the --bdf recording, and there is none");
        return line;
    }
    PhysicalRange range;
    // The range itself is dropped; the call is made so that a scale with no usable range is
    // refused with the command line. The message is put after the options it concerns, as in
    // "--scale 2: " and the reason.
    if (!physicalRangeFor(line.scale, range, line.error)) {
        line.error = given + ": " + line.error;
    }
    return line;
}

namespace {

// Reads exactly count digits at text[at], moving at past them.
bool digits(std::string_view text, std::size_t& at, std::size_t count, int& value) {
    // at must not be beyond the end of text, or this unsigned difference would wrap round to a
    // huge number. On failure at may have moved and value may be half read, so a caller has to
    // give up on the text and not try another form.
    if (text.size() - at < count) {
        return false;
    }
    value = 0;
    for (std::size_t end = at + count; at < end; ++at) {
        if (text[at] < '0' || text[at] > '9') {
            return false;
        }
        value = value * 10 + (text[at] - '0');
    }
    return true;
}

// Steps over c when it is the next character and otherwise leaves at alone, also at the end of the
// text. That lets a caller try one character after another at the same place, or treat a part as
// optional.
bool expect(std::string_view text, std::size_t& at, char c) {
    if (at < text.size() && text[at] == c) {
        ++at;
        return true;
    }
    return false;
}

} // namespace

// Reads date, time and zone from left to right, then checks the ranges and converts to UTC. millis
// is written only on success. The zone is required, and a time written with an offset gives the
// same result as its UTC form: 10:30:00+01:00 and 09:30:00Z are equal.
bool commandLineParseTime(std::string_view text, std::int64_t& millis) {
    using namespace std::chrono;
    std::size_t at = 0;
    int yearValue = 0;
    int monthValue = 0;
    int dayValue = 0;
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    int fraction = 0;
    // The order of the calls is the grammar: each starts where the last one stopped, and || ends
    // the chain at the first mismatch. Widths are fixed, so "2026-1-04" fails on the month.
    if (!digits(text, at, 4, yearValue) || !expect(text, at, '-') ||
        !digits(text, at, 2, monthValue) || !expect(text, at, '-') ||
        !digits(text, at, 2, dayValue)) {
        return false;
    }
    if (!expect(text, at, 'T') && !expect(text, at, ' ')) {
        return false;
    }
    if (!digits(text, at, 2, hours) || !expect(text, at, ':') || !digits(text, at, 2, minutes)) {
        return false;
    }
    // Seconds may be left out, as in "09:30Z", and a fraction is looked for only after seconds.
    if (expect(text, at, ':')) {
        if (!digits(text, at, 2, seconds)) {
            return false;
        }
        if (expect(text, at, '.') || expect(text, at, ',')) {
            int places = 0;
            // Digits after the third are stepped over but not used, so the time is cut to the
            // millisecond and not rounded: ".1239" gives 123.
            for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++places) {
                if (places < 3) {
                    fraction = fraction * 10 + (text[at] - '0');
                }
            }
            if (places == 0) {
                return false;
            }
            // Scales a short fraction up to milliseconds: ".5" has one place, so 5 becomes 50 and
            // then 500. With three places or more the loop does nothing.
            for (; places < 3; ++places) {
                fraction *= 10;
            }
        }
    }
    int offsetMinutes = 0;
    if (expect(text, at, 'Z')) {
        offsetMinutes = 0;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const int sign = text[at++] == '-' ? -1 : 1;
        int offsetHours = 0;
        int offsetRest = 0;
        if (!digits(text, at, 2, offsetHours)) {
            return false;
        }
        // Minutes of the offset may follow with or without a colon, or be absent: "+01:30",
        // "+0130" and "+01" are all read. Once there is a colon or further text, two digits are
        // required, so "+01:" fails.
        if (expect(text, at, ':') || (at < text.size() && text[at] != ':')) {
            if (!digits(text, at, 2, offsetRest)) {
                return false;
            }
        }
        if (offsetHours > 23 || offsetRest > 59) {
            return false;
        }
        // The sign applies to hours and minutes together: "-03:30" gives -210, not -150.
        offsetMinutes = sign * (offsetHours * 60 + offsetRest);
    } else {
        return false; // a local time without its zone would be read differently on each machine
    }
    // Text left over after the zone is refused. The values come from bare digits and cannot be
    // negative, so upper limits are enough. Second 60, a leap second, is refused too.
    if (at != text.size() || hours > 23 || minutes > 59 || seconds > 59) {
        return false;
    }
    const year_month_day date{year{yearValue}, month{static_cast<unsigned>(monthValue)},
                              day{static_cast<unsigned>(dayValue)}};
    // Catches what the digit counts cannot: month 13, day 0, or 29 February in a year without one,
    // such as 2026. It has to come before the conversion to sys_days, which is meant for valid
    // dates.
    if (!date.ok()) {
        return false;
    }
    const auto since = sys_days{date}.time_since_epoch();
    // The offset is subtracted because local time is UTC plus the offset.
    // 1970-01-02T00:30:00.250+01:00 gives 86400 + 1800 - 3600 = 84600 seconds, so 84600250. Adding
    // the fraction last also holds before 1970: half a second before the epoch is -1 * 1000 + 500
    // = -500.
    millis = (duration_cast<std::chrono::seconds>(since).count() + hours * 3600 + minutes * 60 +
              seconds - offsetMinutes * 60) *
                 1000 +
             fraction;
    return true;
}

bool commandLineReadsStdin(const CommandLine& line) {
    // Goes by the text alone, so a "-" given after "--" is standard input as well; a file of that
    // name has to be written "./-".
    return line.file == "-";
}

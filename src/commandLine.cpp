#include "commandLine.hpp"

#include "inputLine.hpp"

#include <charconv>
#include <chrono>

const char* const commandLineUsage = "usage: captorpipe [--baud N] [--resync] "
                                     "[--bdf BDFFILE [--start TIME]] [FILE]\n"
                                     "       captorpipe --help | --version\n";

namespace {

// The value of an option given as "--name VALUE" or "--name=VALUE", at arguments[i]; false when
// argument is not that option. A missing value sets error.
bool optionValue(const std::vector<std::string>& arguments, std::size_t& i, std::string_view name,
                 std::string& value, std::string& error) {
    const std::string& argument = arguments[i];
    if (argument == name) {
        if (i + 1 == arguments.size()) {
            error = std::string(name) + " needs a value";
            return true;
        }
        value = arguments[++i];
        return true;
    }
    if (argument.size() > name.size() && argument.compare(0, name.size(), name) == 0 &&
        argument[name.size()] == '=') {
        value = argument.substr(name.size() + 1);
        return true;
    }
    return false;
}

} // namespace

CommandLine commandLineParse(const std::vector<std::string>& arguments) {
    CommandLine line;
    bool haveFile = false;
    bool haveBdf = false;
    bool haveStart = false;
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
        std::string value;
        if (!optionsEnd && optionValue(arguments, i, "--bdf", value, line.error)) {
            if (!line.error.empty()) {
                return line;
            }
            if (haveBdf) {
                line.error = "--bdf given twice: a run makes one recording";
                return line;
            }
            if (value.empty()) {
                line.error = "--bdf needs a file name";
                return line;
            }
            haveBdf = true;
            line.bdf = value;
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
            haveStart = true;
            line.startGiven = true;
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
    if (haveStart && !haveBdf) {
        line.error = "--start gives the start of the --bdf recording, and there is none";
    }
    return line;
}

namespace {

// Reads exactly count digits at text[at], moving at past them.
bool digits(std::string_view text, std::size_t& at, std::size_t count, int& value) {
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

bool expect(std::string_view text, std::size_t& at, char c) {
    if (at < text.size() && text[at] == c) {
        ++at;
        return true;
    }
    return false;
}

} // namespace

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
    if (expect(text, at, ':')) {
        if (!digits(text, at, 2, seconds)) {
            return false;
        }
        if (expect(text, at, '.') || expect(text, at, ',')) {
            int places = 0;
            for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++places) {
                if (places < 3) {
                    fraction = fraction * 10 + (text[at] - '0');
                }
            }
            if (places == 0) {
                return false;
            }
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
        if (expect(text, at, ':') || (at < text.size() && text[at] != ':')) {
            if (!digits(text, at, 2, offsetRest)) {
                return false;
            }
        }
        if (offsetHours > 23 || offsetRest > 59) {
            return false;
        }
        offsetMinutes = sign * (offsetHours * 60 + offsetRest);
    } else {
        return false; // a local time without its zone would be read differently on each machine
    }
    if (at != text.size() || hours > 23 || minutes > 59 || seconds > 59) {
        return false;
    }
    const year_month_day date{year{yearValue}, month{static_cast<unsigned>(monthValue)},
                              day{static_cast<unsigned>(dayValue)}};
    if (!date.ok() || yearValue < 1985 || yearValue > 2084) {
        return false;
    }
    const auto since = sys_days{date}.time_since_epoch();
    millis = (duration_cast<std::chrono::seconds>(since).count() + hours * 3600 + minutes * 60 +
              seconds - offsetMinutes * 60) *
                 1000 +
             fraction;
    return true;
}

bool commandLineReadsStdin(const CommandLine& line) {
    return line.file == "-";
}

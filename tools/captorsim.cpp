// captorsim: writes a simulated raw record stream to standard output.
#include "captorSignal.hpp"
#include "errorOutput.hpp"
#include "fileDescriptor.hpp"
#include "recordLayout.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::string_view usage =
    "usage: captorsim [--records N | --seconds S] [--rate HZ] [--sync-every N]\n"
    "                 [--seed N] [--signal wide | eeg]\n"
    "       captorsim -h | --help | --version\n"
    "Writes simulated 26-byte raw records of eight captors to standard output,\n"
    "which must not be the terminal it was started from: pipe it into captorpipe\n"
    "or into a file, or write it to another terminal, such as one end of a\n"
    "pseudo-terminal pair standing for a serial line.\n"
    "  --records N     write N records (default: until stopped)\n"
    "  --seconds S     write S seconds of signal, 250 records a second\n"
    "  --rate HZ       pace the output at HZ records a second, from 0.001 to 1e9\n"
    "                  (default: as fast as possible)\n"
    "  --sync-every N  put the sync marker before the first record and every Nth\n"
    "  --seed N        seed of the noise (default 1)\n"
    "  --signal wide   sines of 100,000 to 700,000 counts, captor 8's of 3.3 million\n"
    "                  (the default)\n"
    "  --signal eeg    sines of a real front end's size, 300 to 2,100 counts: 6.7 to\n"
    "                  47 uV at 4.5 V and gain 24 (captorpipe --vref 4.5 --gain 24);\n"
    "                  captor 8, whose record holds only its high byte, stays 0\n"
    "  -h, --help      print this and exit\n"
    "  --version       print the version and exit\n"
    "Exit status: 0 done, 1 standard output cannot be written, 64 a bad option or\n"
    "standard output is the controlling terminal.\n";

// The status of a usage error, the same in all the project's programs (EX_USAGE).
constexpr int exitUsage = 64;

struct Options {
    std::optional<std::uint64_t> records;
    double rate = 0.0;
    std::uint64_t syncEvery = 0;
    std::uint64_t seed = 1;
    SignalSize signal = SignalSize::wide;
};

// The longest --seconds: 2.5e17 records, well within a count.
constexpr double maxSeconds = 1e15;

// A whole number; false when text is not one. Says nothing.
bool parseCount(std::string_view text, std::uint64_t& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The slowest and fastest --rate: a record every 1000 s, and more than any pipe carries.
constexpr double minRate = 1e-3, maxRate = 1e9;

// A number from minRate to maxRate; false when text is not one. Says nothing.
bool parseRate(std::string_view text, double& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= minRate &&
           value <= maxRate;
}

[[noreturn]] void badUsage(std::string_view why) {
    reportError(why);
    errorOutputWrite(usage);
    std::exit(exitUsage);
}

Options parseOptions(int argc, char** argv) {
    Options options;
    // Which of --records and --seconds set the length: they contradict each other.
    std::string_view lengthOption;
    std::vector<std::string_view> given;
    for (int i = 1; i < argc; ++i) {
        std::string_view option = argv[i];
        if (option == "--help" || option == "-h") {
            (void)writeAll(STDOUT_FILENO, usage);
            std::exit(0);
        }
        if (option == "--version") {
            (void)writeAll(STDOUT_FILENO, "captorsim " CAPTORPIPE_VERSION "\n");
            std::exit(0);
        }
        if ((option == "--records" || option == "--seconds") && !lengthOption.empty() &&
            option != lengthOption) {
            badUsage("--records and --seconds: give one of them, not both");
        }
        if (i + 1 >= argc) {
            badUsage(std::string(option) + ": unknown option or missing value");
        }
        // The last of two would silently win over the first.
        if (std::find(given.begin(), given.end(), option) != given.end()) {
            badUsage(std::string(option) + ": given twice; give it once");
        }
        given.push_back(option);
        std::string_view value = argv[++i];
        if (option == "--records") {
            std::uint64_t count = 0;
            if (!parseCount(value, count)) {
                badUsage("--records wants a whole number");
            }
            options.records = count;
            lengthOption = option;
        } else if (option == "--seconds") {
            // Rounded to the nearest record, a half up: at least one record, at most a length
            // no run reaches.
            double seconds = 0;
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
            if (error != std::errc() || end != value.data() + value.size() || value.empty() ||
                !(seconds * recordsPerSecond + 0.5 >= 1) || !(seconds <= maxSeconds)) {
                badUsage("--seconds " + std::string(value) +
                         ": wants a time from 0.002 to 1e15 seconds (250 records a second, "
                         "rounded to the nearest record)");
            }
            options.records = static_cast<std::uint64_t>(seconds * recordsPerSecond + 0.5);
            lengthOption = option;
        } else if (option == "--rate") {
            if (!parseRate(value, options.rate)) {
                badUsage("--rate " + std::string(value) +
                         ": wants a rate from 0.001 to 1e9 records a second");
            }
        } else if (option == "--sync-every") {
            if (!parseCount(value, options.syncEvery) || options.syncEvery == 0) {
                badUsage("--sync-every wants a whole number of at least 1");
            }
        } else if (option == "--seed") {
            if (!parseCount(value, options.seed)) {
                badUsage("--seed wants a whole number");
            }
        } else if (option == "--signal") {
            if (value == "eeg") {
                options.signal = SignalSize::eeg;
            } else if (value != "wide") {
                badUsage("--signal " + std::string(value) + ": wants wide or eeg");
            }
        } else {
            badUsage(std::string(option) + ": unknown option");
        }
    }
    return options;
}

void flush(std::string& out) {
    if (!writeAll(STDOUT_FILENO, out)) {
        reportFileError("standard output", errno);
        std::exit(1);
    }
    out.clear();
}

// Sleeps until the monotonic clock reaches start + seconds (at most 1e15 s: a record due later
// than that, at the slowest rate after 1e18 records, is due never, not at an overflowed time).
void sleepUntil(const std::timespec& start, double seconds) {
    seconds = std::min(seconds, 1e15);
    std::timespec deadline = start;
    auto whole = static_cast<std::time_t>(seconds);
    deadline.tv_sec += whole;
    deadline.tv_nsec += static_cast<long>((seconds - static_cast<double>(whole)) * 1e9);
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

double secondsSince(const std::timespec& start) {
    std::timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) * 1e-9;
}

} // namespace

int main(int argc, char** argv) {
    // A tool that only reports its own failures waits for standard error, as a shell
    // command would.
    errorOutputSetProgram("captorsim", MessageWait::untilTaken);
    const Options options = parseOptions(argc, argv);
    // Binary records on the terminal the user typed at are garbage to read and can leave it in a
    // strange state. Any other terminal (tcgetsid answers only for the controlling one) stands for
    // a serial line, such as a pseudo-terminal pair made to try captorpipe without a board.
    if (::isatty(STDOUT_FILENO) == 1 && ::tcgetsid(STDOUT_FILENO) != -1) {
        reportFileError("standard output",
                        "the controlling terminal; pipe it into captorpipe, for example: "
                        "captorsim --seconds 60 | captorpipe");
        return exitUsage;
    }
    const std::uint64_t total = options.records.value_or(std::numeric_limits<std::uint64_t>::max());
    constexpr std::size_t flushSize = 64 * 1024;

    CaptorSignal signal = captorSignalCreate(options.seed, options.signal);
    std::string out;
    out.reserve(flushSize + 64);
    std::timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);

    std::int32_t values[captorCount];
    unsigned char record[rawRecordSize];
    for (std::uint64_t i = 0; i < total; ++i) {
        if (options.rate > 0) {
            double due = static_cast<double>(i) / options.rate;
            if (due > secondsSince(start)) {
                flush(out);
                sleepUntil(start, due);
            }
        }
        // A marker before the first record too: captorpipe --resync drops what comes before the
        // first marker, so a stream that starts with one loses nothing.
        if (options.syncEvery != 0 && (i == 0 || (i + 1) % options.syncEvery == 0)) {
            out.append(syncMarker);
        }
        captorSignalNext(signal, i, values);
        captorSignalEncode(values, record);
        out.append(reinterpret_cast<const char*>(record), rawRecordSize);
        if (out.size() >= flushSize) {
            flush(out);
        }
    }
    flush(out);
    return 0;
}

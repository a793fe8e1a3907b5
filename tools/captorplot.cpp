// captorplot: draws averageData.csv and powerData.csv as one self-contained SVG file, a chart of
// the mean and one of the mean power per block for each captor, against the blocks' clock time
// when blockIndex.csv gives it, else against their signal time. When bandPower.csv is there, the
// second chart of each captor is its power in each band instead, on a log scale.
//
// DESIGN: the x axis is cut into segments (a run, a replay, lines with no index line), each on a
// time scale of its own, one after another with a gap between them. What is not guaranteed: the
// gaps are not to scale, and a segment too short to be seen is widened, so times in two segments
// cannot be compared by their distance; a run label or tick label with no room is left out (the
// header lists the runs, as far as three lines hold them, and numbers label as many runs as
// have room, every second, fifth, tenth... run); the widths of texts are estimated from
// their characters, not measured, so a header line squeezed into the width may be squeezed a
// little more than it needed. Memory: the result files and the index are read in chunks, in step,
// and what is kept is what each pixel column draws and a summary of each segment (some 64 bytes
// a run), so memory grows with the number of runs, not with the number of lines.
//
// The band powers take the place of the mean powers, which stay a --no-band away: a mean power is
// mostly the square of the offset the mean chart shows already, and a third chart a captor would
// leave each chart too narrow for its time axis on a 16:10 page. The band file is numbered: its
// lines join the others by their line number, read in step with them as the index is, and a line
// with no band line has no band point (the band lines break there). Its log axis spans at most
// maxBandDecades below its highest value: a band value below the axis's floor, or 0 (a block
// shorter than a window, a flat signal), is drawn on the floor, whose tick then says "≤".
#include "bandPower.hpp"
#include "blockIndexReader.hpp"
#include "errorOutput.hpp"
#include "fileDescriptor.hpp"
#include "fileGestion.hpp"
#include "liveStatus.hpp"
#include "physicalScale.hpp"
#include "settings.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::string_view usage =
    "usage: captorplot [--average FILE] [--power FILE] [--index FILE | --no-index]\n"
    "                  [--band FILE | --no-band] [--local] [--output FILE]\n"
    "                  [--scale FACTOR [--unit UNIT] | --vref VOLTS --gain G]\n"
    "       captorplot -h | --help | --version\n"
    "Draws the captor means, and their band powers or mean powers, of captorpipe's\n"
    "result files as one SVG file.\n"
    "  --average FILE  the means (default averageData.csv)\n"
    "  --power FILE    the mean powers (default powerData.csv), read always, drawn\n"
    "                  when there are no band powers\n"
    "  --band FILE     the band powers, drawn in place of the mean powers on a log\n"
    "                  scale (default bandPower.csv, when it is there)\n"
    "  --no-band       draw the mean powers, whatever band powers there are\n"
    "  --index FILE    the block index that gives the blocks' clock time (default\n"
    "                  blockIndex.csv, when it is there)\n"
    "  --no-index      draw against the block number, whatever the index says\n"
    "  --local         clock time in the local zone (default UTC)\n"
    "  --output FILE   the SVG file to write (default captorplot.svg), replaced\n"
    "                  only once the new one is written whole\n"
    "  --scale FACTOR  draw the values in a unit, FACTOR of it a count\n"
    "  --unit UNIT     the unit of --scale (default uV)\n"
    "  --vref VOLTS\n"
    "  --gain G        the scale of a 24-bit front end, as captorpipe takes it:\n"
    "                  VOLTS / G / (2^23 - 1) volts a count, in uV\n"
    "  -h, --help      print this and exit\n"
    "  --version       print the version\n"
    "Exit status: 0 done, 1 a file cannot be read or written, or a line of one is\n"
    "wrong, 64 a bad option.\n";

// The status of a usage error, the same in all the project's programs (EX_USAGE).
constexpr int exitUsage = 64;

constexpr double secondsPerBlock = static_cast<double>(recordsPerBlock) / recordsPerSecond;
static_assert(secondsPerBlock == 2.0, "the page's notes and axis labels say a block is 2 s");
// A colour of its own for each captor, captor 1 first.
constexpr const char* colours[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728",
                                   "#9467bd", "#8c564b", "#e377c2", "#17becf"};
static_assert(std::size(colours) == captorCount, "one colour per captor");

// One line of captorCount values separated by " , ", as captorpipe writes them; false when line
// is not one. Says nothing.
bool parseLine(std::string_view line, ResultRecord& values) {
    const char* p = line.data();
    const char* const end = line.data() + line.size();
    for (int i = 0; i < captorCount; ++i) {
        while (p != end && *p == ' ') {
            ++p;
        }
        auto [next, error] = std::from_chars(p, end, values[i]);
        if (error != std::errc()) {
            return false;
        }
        p = next;
        while (p != end && *p == ' ') {
            ++p;
        }
        if (i < captorCount - 1) {
            if (p == end || *p != ',') {
                return false;
            }
            ++p;
        }
    }
    return p == end;
}

// The longest line taken: 8 values of the widest "%f" (309 digits and 6 decimals) and their
// separators fit with room to spare.
constexpr std::size_t longestLine = 4096;

// The band power file: its values a line, and a colour of its own for each band, the same in
// every captor's chart, the lowest band first.
constexpr std::size_t bandValues = static_cast<std::size_t>(captorCount) * bandCount;
using BandRecord = std::array<double, bandValues>;
constexpr const char* bandColours[] = {"#0072b2", "#009e73", "#e69f00", "#d55e00", "#7e2f8e"};
static_assert(std::size(bandColours) == bandCount, "one colour per band");
// Its header, without the line feed, and its longest line: a line number and 40 of the widest
// "%f".
constexpr std::string_view bandHeader(bandPowerHeader.data(), bandPowerHeader.size() - 2);
constexpr std::size_t longestBandLine = 24 + bandValues * 320;

// One line of the band power file as captorpipe writes it: the line number of its block, from 1,
// then bandValues values, separated by ","; false when line is not one. Says nothing.
bool parseBandLine(std::string_view line, std::int64_t& block, BandRecord& values) {
    const char* p = line.data();
    const char* const end = line.data() + line.size();
    auto [next, error] = std::from_chars(p, end, block);
    if (error != std::errc() || block < 1) {
        return false;
    }
    p = next;
    for (double& value : values) {
        if (p == end || *p != ',') {
            return false;
        }
        auto [after, wrong] = std::from_chars(p + 1, end, value);
        if (wrong != std::errc()) {
            return false;
        }
        p = after;
    }
    return p == end;
}

// The lines of a file, read in chunks: what it holds at a time is a chunk and a line, whatever
// the file's length. Each chunk is also written to copy when one is given.
struct LineReader {
    std::FILE* file = nullptr;
    std::FILE* copy = nullptr;
    std::vector<char> buffer = std::vector<char>(64 * 1024);
    std::size_t begin = 0, end = 0;
    std::string carried; // a line that runs past the chunk
    bool failed = false; // a read or a copy failed; errno says why
    std::size_t longest = longestLine;
    // The bytes still to be read: a file being appended is read up to where it was measured.
    std::uint64_t left = std::numeric_limits<std::uint64_t>::max();

    // The next line, without its line feed; a last line without one counts. A line longer than
    // longest comes back cut, and fails to parse. False at the end or after a failure.
    bool next(std::string_view& line) {
        carried.clear();
        for (;;) {
            if (begin == end) {
                const auto want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
                end = want == 0 ? 0 : std::fread(buffer.data(), 1, want, file);
                left -= end;
                begin = 0;
                if (end == 0) {
                    failed = std::ferror(file) != 0;
                    line = carried;
                    return !failed && !carried.empty();
                }
                if (copy != nullptr && std::fwrite(buffer.data(), 1, end, copy) != end) {
                    failed = true;
                    return false;
                }
            }
            const char* const from = buffer.data() + begin;
            const auto* const feed = static_cast<const char*>(std::memchr(from, '\n', end - begin));
            const std::size_t length =
                feed == nullptr ? end - begin : static_cast<std::size_t>(feed - from);
            if (feed != nullptr && carried.empty()) {
                line = std::string_view(from, length);
                begin += length + 1;
                return true;
            }
            carried.append(from,
                           std::min(length, longest + 1 - std::min(carried.size(), longest + 1)));
            begin += length + (feed != nullptr ? 1 : 0);
            if (feed != nullptr) {
                line = carried;
                return true;
            }
        }
    }
};

// "nan", "inf": what a value that is no finite number was written as.
std::string nonFinite(double value) {
    return std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
}

// What a line that does not parse holds that a file edited or converted elsewhere is likely to
// hold, said as such (": a blank line"), or "": values are separated by separator.
std::string lineHint(std::string_view line, const std::string& separator) {
    return line.empty() ? ": a blank line"
           : line.find('\r') != std::string_view::npos
               ? ": it holds a carriage return (a CRLF line end?)"
           : line.find('\t') != std::string_view::npos
               ? ": it holds a tab, where values are separated by " + separator
               : "";
}

// Checks line number of path; says why on standard error when it is not a line of captorCount
// finite values.
bool checkLine(const std::string& path, std::size_t number, std::string_view line,
               ResultRecord& values) {
    if (!parseLine(line, values)) {
        reportFileError(path + ":" + std::to_string(number),
                        "not a line of " + std::to_string(captorCount) + " values" +
                            lineHint(line, "\" , \""));
        return false;
    }
    for (int i = 0; i < captorCount; ++i) {
        if (!std::isfinite(values[i])) {
            reportFileError(path + ":" + std::to_string(number), "value " + std::to_string(i + 1) +
                                                                     " is " + nonFinite(values[i]) +
                                                                     ", not a finite number");
            return false;
        }
    }
    return true;
}

// Checks line number of the band power file at path, whose line before had the block line
// previous (0 for none); says why on standard error when it is not a line of the block after it
// and bandValues finite values.
bool checkBandLine(const std::string& path, std::size_t number, std::string_view line,
                   std::int64_t previous, std::int64_t& block, BandRecord& values) {
    const std::string where = path + ":" + std::to_string(number);
    if (!parseBandLine(line, block, values)) {
        reportFileError(where, "not a line number and " + std::to_string(bandValues) + " values" +
                                   lineHint(line, "\",\""));
        return false;
    }
    if (block <= previous) {
        reportFileError(where, "line " + std::to_string(block) + " after line " +
                                   std::to_string(previous) +
                                   ": not in the order of the result files");
        return false;
    }
    for (std::size_t i = 0; i < bandValues; ++i) {
        if (!std::isfinite(values[i])) {
            reportFileError(where, "captor" + std::to_string(i / bandCount + 1) + "_" +
                                       frequencyBands[i % bandCount].name + " is " +
                                       nonFinite(values[i]) + ", not a finite number");
            return false;
        }
    }
    return true;
}

std::string number(double value, int precision = 2) {
    char text[64];
    auto result =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, precision);
    return std::string(text, result.ptr);
}

// A tick value with just the digits that tell it from its neighbours, step apart.
std::string tickLabel(double value, double step) {
    char text[64];
    const double magnitude = std::max(std::fabs(value), step);
    const int stepDigit = static_cast<int>(std::floor(std::log10(step)));
    std::to_chars_result result{};
    if (magnitude >= 1e6 || magnitude < 1e-3) {
        const int digits = static_cast<int>(std::floor(std::log10(magnitude))) - stepDigit;
        result = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific,
                               std::max(0, digits));
    } else {
        result = std::to_chars(text, text + sizeof text, std::fabs(value) < step / 2 ? 0.0 : value,
                               std::chars_format::fixed, std::max(0, -stepDigit));
    }
    return std::string(text, result.ptr);
}

// Round steps (1, 2 or 5 times a power of ten) that cut [low, high] into about four parts.
double niceStep(double span) {
    const double raw = span / 4;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double factor : {1.0, 2.0, 5.0}) {
        if (raw <= factor * power) {
            return factor * power;
        }
    }
    return 10 * power;
}

// Text for an XML attribute or element. File names may hold any byte: what XML does not allow
// (control characters, bytes that are not UTF-8) shows escaped as in messages ("\\x1b").
std::string xmlEscape(std::string_view raw) {
    const std::string text = escapeName(raw);
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Seconds as h:mm:ss, for axes longer than an hour.
std::string clockLabel(double seconds) {
    const auto total = static_cast<long long>(std::llround(seconds));
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                  total % 60);
    return text;
}

// A tick step for a time axis of span seconds shown as h:mm:ss: whole minutes or hours that cut
// it into about four parts.
double clockStep(double span) {
    const double raw = span / 4;
    for (double step : {60.0, 120.0, 300.0, 600.0, 900.0, 1200.0, 1800.0, 3600.0, 7200.0, 10800.0,
                        21600.0, 43200.0, 86400.0}) {
        if (raw <= step) {
            return step;
        }
    }
    return 86400 * niceStep(span / 86400);
}

// A percentage with two significant digits, as plain decimals.
std::string percentLabel(double percent) {
    // Round to two significant digits first, so that 0.995 shows as 1.0 and not as 1.00.
    char text[32];
    auto written =
        std::to_chars(text, text + sizeof text, percent, std::chars_format::scientific, 1);
    std::from_chars(text, written.ptr, percent);
    const int digit = static_cast<int>(std::floor(std::log10(std::max(percent, 1e-12))));
    return number(percent, std::clamp(1 - digit, 0, 15));
}

struct Panel {
    double x, y, width, height;
};

// The margins of a panel around its chart, in pixels.
constexpr double chartLeft = 70, chartRight = 20, chartTop = 22, chartBottom = 32;

// How the x axis places a result line.
enum class Stretch {
    clock,     // a run recorded from a device or a pipe: the clock time of its blocks
    replay,    // a run replayed from a file: signal time in the replay, its block number × 2 s
    signal,    // a run from a device or a pipe whose blocks came, on the whole, far faster than
               // their samples' duration (a recording piped in at full speed): its signal time,
               // as a replay's
    unindexed, // a line with no index line, or no index at all: its line number × 2 s
};

// Consecutive result lines drawn on one time scale of their own: a run, a replay, or lines with
// no index line. Between two segments the axis leaves a gap, which stands for any length of time.
struct Segment {
    Stretch stretch = Stretch::unindexed;
    double t0 = 0, t1 = 0; // the time at its left and right edges, in seconds
    double x0 = 0, x1 = 0; // its left and right edges, in pixels from the chart's left
    double scale = 1;      // pixels per second
    double start = 0;      // the time of its first block's first row (a run's start)
    std::size_t input = 0; // a replay's input, in its axis's inputs
    std::int64_t firstBlock = 0, lastBlock = 0; // a run's block numbers, first and highest
    double last = 0;                            // a run's latest clock time
    double runStart = 0;                        // the start of the run it is part of
    bool outlier = false;                       // a block timed far outside its run, drawn apart
    bool ahead = false;        // an outlier timed far ahead of the blocks around it
    bool continues = false;    // goes on with the run of the segment before (after an outlier or a
                               // clock set back)
    std::size_t runNumber = 0; // a run's number on the axis, from 1; 0 for other segments
};

// The x axis: a summary of each segment, nothing per line.
struct Axis {
    std::vector<Segment> segments;
    std::vector<std::string> inputs; // the replays' inputs, once for replays in a row of one file
    double clockStep = 60;           // tick step of the clock segments
    double blockStep = 1;            // tick step of the others
    bool blockHours = false;         // the others' ticks as h:mm:ss
    bool local = false;              // clock time in the local zone, not UTC
    bool indexed = false;            // drawn from an index
    bool clockDays = false;          // a clock segment runs past midnight: its dates are ticks
    // The label written at each segment's start, by segment, and whether runs are labelled by
    // their numbers (the header then lists them).
    std::vector<std::pair<std::size_t, std::string>> labels;
    bool numbered = false;
    // The lines, from 0, of blocks timed far ahead of the blocks around them, found as the axis
    // was laid out, in order.
    std::vector<std::size_t> aheadLines;
};

// Where a result line goes on the x axis.
struct LinePlace {
    bool newSegment = false;  // the first line of a segment
    bool outlier = false;     // a block timed far outside its run
    bool continues = false;   // a new segment that goes on with the run of the one before
    bool aheadBefore = false; // the line before was a block timed far ahead of its run (found at
                              // the block after it, as the axis is laid out)
    Stretch stretch = Stretch::unindexed;
    double start = 0, time = 0; // the times of its block's first and last rows, in seconds
    std::size_t segment = 0;    // its segment, counted from 0
    std::size_t piece = 0;      // its stretch of unbroken line: a segment, or a part of one between
                                // two pauses of the input
};

// The places of the result lines, worked out a line at a time in their order from each line's
// index line (none for a line that has none). The same walk lays out the axis and then draws the
// lines on it, so that neither keeps anything per line.
struct LinePlacer {
    LinePlace place;
    // The axis laid out, when the lines are drawn: which runs are drawn in signal time.
    const Axis* axis = nullptr;
    bool started = false;
    double lastTime = 0;        // the clock or signal time that tells where a segment ends
    std::int64_t lastBlock = 0; // the block before, in a run drawn in signal time
    bool previousOutlier = false;
    // The block before jumped far ahead of the one before it, from beforeJump to jumpedStart.
    bool jumped = false;
    double beforeJump = 0, jumpedStart = 0;
    // When the result files were last written, in seconds since the epoch: no block of theirs
    // can have ended later.
    double written = std::numeric_limits<double>::infinity();
    bool previousIndexed = false; // the line before had an index line, whose run follows
    std::int64_t run = 0;
    OriginKind kind = OriginKind::pipe;
    std::string input;

    const LinePlace& next(std::size_t line, const BlockIndexEntry* entry) {
        const Stretch stretch = entry == nullptr                  ? Stretch::unindexed
                                : entry->kind == OriginKind::file ? Stretch::replay
                                                                  : Stretch::clock;
        double start = static_cast<double>(line) * secondsPerBlock;
        double time = start + secondsPerBlock;
        if (stretch == Stretch::replay) {
            start = static_cast<double>(entry->block - 1) * secondsPerBlock;
            time = start + secondsPerBlock;
        } else if (stretch == Stretch::clock) {
            start = static_cast<double>(entry->first) / 1000;
            time = static_cast<double>(entry->last) / 1000;
        }
        // A block timed before its run started (a clock stuck at 1970 for a moment), or far
        // ahead of its run (a clock that jumped ahead for a moment), is drawn apart, so that it
        // does not stretch its run's axis over years; its run goes on after it in a segment of
        // its own. One far ahead is told from the first block after a stall only by what comes
        // after it: the block after it, which comes back before it, or, for the last block of
        // a run, the next run, which it is timed after (aheadBefore), or the time the files
        // were last written (lastAhead). The layout finds it there, and the drawing knows it
        // from the axis.
        const bool ahead = axis != nullptr && std::binary_search(axis->aheadLines.begin(),
                                                                 axis->aheadLines.end(), line);
        const bool outlier =
            ahead || (stretch == Stretch::clock && entry->first < entry->run - 2000);
        const bool sameRun = started && previousIndexed && entry != nullptr && run == entry->run &&
                             kind == entry->kind && input == entry->input;
        const bool cameBack =
            sameRun && stretch == Stretch::clock && start < jumpedStart && start >= beforeJump - 60;
        const bool nextRun = entry != nullptr && entry->run != run;
        const bool afterItsRun =
            !sameRun && (nextRun ? jumpedStart > static_cast<double>(entry->run) / 1000 + 60
                                 : jumpedStart > written + farAhead);
        place.aheadBefore = axis == nullptr && jumped && (cameBack || afterItsRun);
        // A run goes on while its blocks follow one another in time: a clock set back, or a
        // block number that does not grow, starts a segment of its own.
        const bool goesOn = started && place.stretch == stretch && !outlier && !previousOutlier &&
                            (entry == nullptr || (sameRun && start >= lastTime));
        place.outlier = outlier;
        place.continues = !goesOn && sameRun;
        previousOutlier = outlier;
        jumped = goesOn && stretch == Stretch::clock && start - lastTime > farAhead;
        beforeJump = lastTime;
        jumpedStart = start;
        // Within a run, a pause of the input breaks the line: no block is drawn where none was.
        bool pause = goesOn && start - lastTime > secondsPerBlock;
        place.newSegment = !goesOn;
        place.segment = !started ? 0 : place.segment + (goesOn ? 0 : 1);
        place.stretch = stretch;
        place.start = start;
        place.time = time;
        lastTime = time;
        if (axis != nullptr && entry != nullptr && place.segment < axis->segments.size() &&
            axis->segments[place.segment].stretch == Stretch::signal) {
            // In signal time a pause is a block missing.
            place.start = static_cast<double>(entry->block - 1) * secondsPerBlock;
            place.time = place.start + secondsPerBlock;
            pause = goesOn && entry->block > lastBlock + 1;
            lastBlock = entry->block;
        }
        place.piece = !started ? 0 : place.piece + (goesOn && !pause ? 0 : 1);
        started = true;
        previousIndexed = entry != nullptr;
        if (entry != nullptr) {
            run = entry->run;
            kind = entry->kind;
            if (input != entry->input) {
                input = entry->input;
            }
        }
        return place;
    }

    // Whether the last line placed, the last of its run, is a block timed far ahead of it: after
    // the files were last written.
    bool lastAhead() const { return axis == nullptr && jumped && jumpedStart > written + farAhead; }

    // Seconds past the block before that make a block far ahead of it; the most by which the
    // time the files were written, told by the file system (a server's clock for a shared
    // folder), may be behind the blocks' clock.
    static constexpr double farAhead = 3600;
};

// The calendar time of seconds since the epoch, in UTC or in the local zone.
std::tm civil(double seconds, bool local) {
    const auto time = static_cast<std::time_t>(std::floor(seconds));
    std::tm out{};
    if ((local ? ::localtime_r(&time, &out) : ::gmtime_r(&time, &out)) == nullptr) {
        out = std::tm{};
    }
    return out;
}

std::string zoneName(const std::tm& time, bool local) {
    if (!local) {
        return "UTC";
    }
    return time.tm_zone != nullptr && *time.tm_zone != '\0' ? time.tm_zone : "local time";
}

// "2026-12-22 14:00:00 UTC", the same in every locale.
std::string dateTime(double seconds, bool local) {
    const std::tm time = civil(seconds, local);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d ", time.tm_year + 1900,
                  time.tm_mon + 1, time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec);
    return text + zoneName(time, local);
}

// The smallest round step of clock time, from a second to days, that is at least minimum.
double clockTickStep(double minimum) {
    for (double step : {1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 300.0, 600.0, 900.0, 1800.0,
                        3600.0, 7200.0, 10800.0, 21600.0, 43200.0, 86400.0}) {
        if (minimum <= step) {
            return step;
        }
    }
    return 86400 * niceStep(4 * minimum / 86400);
}

// A clock tick: hh:mm, or hh:mm:ss for steps under a minute; the date with its year at midnight
// and for steps of days.
std::string clockTickLabel(double seconds, double step, bool local) {
    const std::tm time = civil(std::round(seconds), local);
    char text[48];
    if (step >= 86400 || (time.tm_hour == 0 && time.tm_min == 0 && time.tm_sec == 0)) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", time.tm_year + 1900, time.tm_mon + 1,
                      time.tm_mday);
    } else if (step < 60) {
        std::snprintf(text, sizeof text, "%02d:%02d:%02d", time.tm_hour, time.tm_min, time.tm_sec);
    } else {
        std::snprintf(text, sizeof text, "%02d:%02d", time.tm_hour, time.tm_min);
    }
    return text;
}

// Seconds east of UTC at seconds since the epoch: where the local zone's round times fall.
double zoneOffset(double seconds, bool local) {
    return local ? static_cast<double>(civil(seconds, true).tm_gmtoff) : 0.0;
}

// The characters of text, counting a UTF-8 sequence as one.
std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) {
        count += (static_cast<unsigned char>(c) & 0xc0) == 0x80 ? 0 : 1;
    }
    return count;
}

// An estimate of the width of text in a sans-serif font of size pixels, from its characters.
double textWidth(std::string_view text, double size) {
    return static_cast<double>(characterCount(text)) * size * 0.58;
}

// The end of a name (its file name comes last) in at most limit characters, an ellipsis in front
// when it is cut.
std::string shortName(std::string_view name, std::size_t limit) {
    if (characterCount(name) <= limit || limit < 2) {
        return std::string(name);
    }
    std::size_t cut = name.size();
    for (std::size_t kept = 0; kept < limit - 1 && cut > 0;) {
        --cut;
        kept += (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80 ? 0 : 1;
    }
    return "…" + std::string(name.substr(cut));
}

// The segments of an x axis, built a result line at a time.
struct AxisBuilder {
    Axis axis;
    LinePlacer placer;

    // The last segment's end and highest block before the line before was added, and that
    // line's times and block: what a block found to be far ahead is taken out with.
    double t1Before = 0, previousStart = 0, previousTime = 0;
    std::int64_t lastBlockBefore = 0, previousBlock = 0;
    std::size_t lines = 0; // added

    // The line before, line, the last of the last segment, was far ahead: its segment ends
    // before it, and it has a segment of its own.
    void takeApart(std::size_t line) {
        Segment& last = axis.segments.back();
        last.t1 = t1Before;
        last.lastBlock = lastBlockBefore;
        Segment apart;
        apart.stretch = Stretch::clock;
        apart.t0 = apart.start = previousStart;
        apart.t1 = previousTime;
        apart.firstBlock = apart.lastBlock = previousBlock;
        apart.runStart = last.runStart;
        apart.outlier = apart.ahead = apart.continues = true;
        axis.segments.push_back(std::move(apart));
        axis.aheadLines.push_back(line);
    }

    void add(std::size_t line, const BlockIndexEntry* entry) {
        const LinePlace& place = placer.next(line, entry);
        lines = line + 1;
        if (place.aheadBefore) {
            takeApart(line - 1);
        }
        if (!axis.segments.empty()) {
            t1Before = axis.segments.back().t1;
            lastBlockBefore = axis.segments.back().lastBlock;
        }
        previousStart = place.start;
        previousTime = place.time;
        previousBlock = entry != nullptr ? entry->block : 0;
        if (place.newSegment) {
            Segment segment;
            segment.stretch = place.stretch;
            segment.t0 = segment.start = place.start;
            segment.t1 = place.time;
            if (place.stretch == Stretch::replay) {
                if (axis.inputs.empty() || axis.inputs.back() != entry->input) {
                    axis.inputs.push_back(entry->input);
                }
                segment.input = axis.inputs.size() - 1;
            }
            if (entry != nullptr) {
                segment.firstBlock = segment.lastBlock = entry->block;
                segment.runStart = static_cast<double>(entry->run) / 1000;
            }
            segment.outlier = place.outlier;
            segment.continues = place.continues;
            axis.segments.push_back(std::move(segment));
        }
        Segment& segment = axis.segments.back();
        segment.t1 = std::max(segment.t1, place.time);
        if (entry != nullptr) {
            segment.lastBlock = std::max(segment.lastBlock, entry->block);
        }
    }

    // Decided for each run once all its lines are in: a run whose clock time spans less than a
    // quarter of its signal (its blocks came far faster than their samples' duration, as when a
    // recording is piped in at full speed) is drawn in signal time, from its start, or its
    // blocks would all fall on one moment. A live run that stalled and then caught up spans on
    // the whole about its signal's duration, and keeps its clock time.
    Axis finish() {
        if (placer.lastAhead()) {
            takeApart(lines - 1);
        }
        std::size_t runs = 0;
        for (Segment& segment : axis.segments) {
            const double signal =
                static_cast<double>(segment.lastBlock - segment.firstBlock + 1) * secondsPerBlock;
            if (segment.stretch == Stretch::clock && !segment.outlier &&
                4 * (segment.t1 - segment.start) < signal) {
                segment.stretch = Stretch::signal;
                segment.last = segment.t1;
                segment.t0 = static_cast<double>(segment.firstBlock - 1) * secondsPerBlock;
                segment.t1 = static_cast<double>(segment.lastBlock) * secondsPerBlock;
            }
            if ((segment.stretch == Stretch::clock || segment.stretch == Stretch::signal) &&
                !segment.outlier && !segment.continues) {
                segment.runNumber = ++runs;
            }
        }
        return std::move(axis);
    }
};

// Whether a clock segment runs past a midnight, where its ticks are dates.
bool crossesMidnight(const Segment& segment, bool local) {
    if (segment.stretch != Stretch::clock || segment.outlier) {
        return false;
    }
    const double offset = zoneOffset(segment.t0, local);
    return std::floor((segment.t0 + offset) / 86400) != std::floor((segment.t1 + offset) / 86400);
}

// The axis of the segments built, laid out width pixels wide.
Axis layOutAxis(Axis axis, double width) {
    const bool local = axis.local;
    if (axis.segments.empty()) {
        Segment segment;
        segment.t1 = secondsPerBlock;
        axis.segments.push_back(segment);
    }

    if (axis.segments.size() == 1) {
        // One segment fills the chart, from and to round times, as a plot without an index always
        // has: its blocks' signal time from 0 to a whole step past its last block.
        Segment& segment = axis.segments[0];
        const double span = std::max(segment.t1 - segment.t0, secondsPerBlock);
        if (segment.stretch == Stretch::clock) {
            // From and to round times of a finer step than the ticks', so that a run of a day
            // and a half does not leave a third of the chart empty.
            const double step = clockTickStep(span / 4), edge = clockTickStep(span / 40);
            const double offset = zoneOffset(segment.t0, local);
            axis.clockStep = step;
            segment.t0 = std::floor((segment.t0 + offset) / edge) * edge - offset;
            segment.t1 = std::max(std::ceil((segment.t1 + offset) / edge) * edge - offset,
                                  segment.t0 + edge);
        } else {
            axis.blockHours = segment.t0 + span > 3600;
            const double step = axis.blockHours ? clockStep(span) : niceStep(span);
            axis.blockStep = step;
            const double end = segment.t0 + span;
            segment.t0 = std::floor(segment.t0 / step) * step;
            segment.t1 = std::ceil(end / step) * step;
        }
        segment.x1 = width;
        segment.scale = width / (segment.t1 - segment.t0);
        axis.clockDays = crossesMidnight(segment, local);
        return axis;
    }

    // Several segments share one scale and the width their gaps leave. A segment too short for
    // its start to be written there is widened to the width that takes a time of day, as far as
    // the chart has room: its own time is then drawn on a larger scale.
    const double count = static_cast<double>(axis.segments.size());
    const double gap = std::min(16.0, 0.25 * width / (count - 1));
    const double least = std::min(textWidth("00:00:00", 9) + 12, 0.6 * width / count);
    const auto duration = [](const Segment& segment) {
        return std::max(segment.t1 - segment.t0, secondsPerBlock);
    };
    for (const Segment& segment : axis.segments) {
        axis.blockHours =
            axis.blockHours || (segment.stretch != Stretch::clock && segment.t1 > 3600);
    }
    // The widened ones leave the others less room, which may widen more: at most once each.
    std::vector<bool> widened(axis.segments.size(), false);
    double scale = 0;
    for (bool changed = true; changed;) {
        changed = false;
        double room = width - gap * (count - 1), seconds = 0;
        for (std::size_t s = 0; s < axis.segments.size(); ++s) {
            if (widened[s]) {
                room -= least;
            } else {
                seconds += duration(axis.segments[s]);
            }
        }
        scale = seconds > 0 ? room / seconds : 1;
        for (std::size_t s = 0; s < axis.segments.size(); ++s) {
            if (!widened[s] && duration(axis.segments[s]) * scale < least) {
                widened[s] = changed = true;
            }
        }
    }
    double x = 0;
    for (std::size_t s = 0; s < axis.segments.size(); ++s) {
        Segment& segment = axis.segments[s];
        segment.scale = widened[s] ? least / duration(segment) : scale;
        segment.x0 = x;
        segment.x1 = x + duration(segment) * segment.scale;
        x = segment.x1 + gap;
    }
    // Ticks at least 56 pixels apart, the width of a label of h:mm:ss and some room.
    const double minimum = 56 / scale;
    axis.clockStep = clockTickStep(minimum);
    axis.blockStep = axis.blockHours ? clockStep(4 * minimum) : niceStep(4 * minimum);
    for (const Segment& segment : axis.segments) {
        axis.clockDays = axis.clockDays || crossesMidnight(segment, local);
    }
    return axis;
}

// A tick of the x axis, its place from the chart's left, and its label when it has room.
struct XTick {
    std::size_t segment;
    double x;
    std::string label;
    bool labelled = false;
};

// The ticks of the x axis that are drawn: marks at least eight pixels apart, labels where they
// do not run into one another.
std::vector<XTick> xTicks(const Axis& axis) {
    // The ticks of all segments first, so that the last label of a segment can give way to the
    // first one of the next, which tells when that segment starts.
    std::vector<XTick> ticks;
    for (std::size_t s = 0; s < axis.segments.size(); ++s) {
        const Segment& segment = axis.segments[s];
        const bool clock = segment.stretch == Stretch::clock;
        const double step = clock ? axis.clockStep : axis.blockStep;
        const double offset = clock ? zoneOffset(segment.t0, axis.local) : 0;
        const double end = segment.t0 + (segment.x1 - segment.x0) / segment.scale;
        // A segment too narrow for two ticks has none, nor a block drawn apart: its start says
        // when it is.
        if (segment.outlier || (axis.segments.size() > 1 && segment.x1 - segment.x0 < 40)) {
            continue;
        }
        for (double k = std::ceil((segment.t0 + offset) / step - 1e-9);; ++k) {
            const double t = k * step - offset;
            if (t > end + step * 1e-6) {
                break;
            }
            const double x = segment.x0 + (t - segment.t0) * segment.scale;
            std::string label = clock             ? clockTickLabel(t, step, axis.local)
                                : axis.blockHours ? clockLabel(t)
                                                  : tickLabel(t, step);
            ticks.push_back({s, x, std::move(label)});
        }
    }
    std::vector<XTick> drawn;
    double lastTick = -1e9, lastMark = -1e9;
    const auto half = [](const XTick& tick) { return textWidth(tick.label, 10) / 2 + 4; };
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        XTick& tick = ticks[i];
        if (tick.x - lastMark < 8) {
            continue;
        }
        lastMark = tick.x;
        // The tick after the last of a segment is the first of a later one.
        const bool givesWay = i + 1 < ticks.size() && ticks[i + 1].segment != tick.segment &&
                              tick.x + half(tick) > ticks[i + 1].x - half(ticks[i + 1]);
        tick.labelled = tick.x - half(tick) >= lastTick && !givesWay;
        if (tick.labelled) {
            lastTick = tick.x + half(tick);
        }
        drawn.push_back(std::move(tick));
    }
    return drawn;
}

// The x axis's label: what its time is, for each kind of segment it has.
std::string xAxisLabel(const Axis& axis) {
    bool clock = false, replay = false, signal = false, unindexed = false;
    std::vector<std::string> zones;
    for (const Segment& segment : axis.segments) {
        clock = clock || segment.stretch == Stretch::clock;
        replay = replay || segment.stretch == Stretch::replay;
        signal = signal || segment.stretch == Stretch::signal;
        unindexed = unindexed || segment.stretch == Stretch::unindexed;
        if (segment.stretch == Stretch::clock) {
            const std::string zone = zoneName(civil(segment.t0, axis.local), axis.local);
            if (std::find(zones.begin(), zones.end(), zone) == zones.end()) {
                zones.push_back(zone);
            }
        }
    }
    // The unit of the ticks, for the kinds of segment that have a tick with its label: segments
    // too narrow for one are said by their starts alone.
    bool clockTicked = false, blockTicked = false;
    for (const XTick& tick : xTicks(axis)) {
        const bool onClock = axis.segments[tick.segment].stretch == Stretch::clock;
        clockTicked = clockTicked || (tick.labelled && onClock);
        blockTicked = blockTicked || (tick.labelled && !onClock);
    }
    const std::string unit = !blockTicked ? "" : axis.blockHours ? " (h:mm:ss)" : " (s)";
    std::string blocks;
    for (const auto& [has, name] : {std::pair{replay, "replays"}, std::pair{signal, "fast runs"},
                                    std::pair{unindexed, "no index"}}) {
        blocks += has ? (blocks.empty() ? "" : ", ") + std::string(name) : "";
    }
    if (!clock) {
        return (replay || signal ? blocks + ": " : "") + "signal time = blocks × 2 s" + unit;
    }
    std::string label = "clock time, ";
    for (std::size_t i = 0; i < zones.size(); ++i) {
        label += (i == 0 ? "" : "/") + zones[i];
    }
    // The unit of the ticks: dates for steps of days, and at midnight.
    label += !clockTicked              ? ""
             : axis.clockStep >= 86400 ? " (yyyy-mm-dd)"
             : axis.clockDays      ? (axis.clockStep < 60 ? " (hh:mm:ss; yyyy-mm-dd at midnight)"
                                                          : " (hh:mm; yyyy-mm-dd at midnight)")
             : axis.clockStep < 60 ? " (hh:mm:ss)"
                                   : " (hh:mm)";
    if (replay || signal || unindexed) {
        label += "; " + blocks + ": blocks × 2 s" + unit;
    }
    return label;
}

struct Point {
    double x; // pixels from the chart's left
    double value;
};

// The points of one unbroken stretch of line, or of several when they share a pixel column.
struct Trace {
    std::size_t segment; // where it starts
    std::size_t piece;
    std::vector<Point> points;
};

// The lines of one captor's series, built a line at a time. A pixel column that would hold more
// than two blocks keeps only the lowest and the highest of them, in the order they came: the line
// looks the same, every spike stays visible, and neither the file nor the memory grows with the
// length of the recording. A line breaks at a segment's start and at a pause, where that leaves a
// pixel and a half or more.
struct Envelope {
    std::vector<Trace> traces;
    std::size_t groupStart = 0; // the first point of the current column in the last trace
    bool started = false;
    long column = 0;

    void add(const LinePlace& place, const Segment& segment, double value) {
        const Point point{segment.x0 + (place.time - segment.t0) * segment.scale, value};
        const auto at = static_cast<long>(std::floor(point.x));
        if (!started || at != column) {
            started = true;
            column = at;
            // A break narrower than a pixel and a half would not show: the line goes on.
            if (traces.empty() || (traces.back().piece != place.piece &&
                                   point.x - traces.back().points.back().x >= 1.5)) {
                traces.push_back(Trace{place.segment, place.piece, {}});
            }
            groupStart = traces.back().points.size();
            traces.back().points.push_back(point);
            return;
        }
        std::vector<Point>& points = traces.back().points;
        // The column's points: at most two, its lowest and highest so far in the order they came.
        Point group[3];
        std::size_t count = 0;
        for (std::size_t i = groupStart; i < points.size(); ++i) {
            group[count++] = points[i];
        }
        group[count++] = point;
        if (count > 2) {
            auto [low, high] =
                std::minmax_element(group, group + count, [](const Point& a, const Point& b) {
                    return a.value < b.value;
                });
            const Point first = low->x < high->x ? *low : *high;
            const Point second = low->x < high->x ? *high : *low;
            group[0] = first;
            group[1] = second;
            count = 2;
        }
        points.resize(groupStart);
        points.insert(points.end(), group, group + count);
    }
};

// A run's start time ("2025-12-22 14:00:00 UTC"), a replay's input, or "".
std::string segmentName(const Axis& axis, const Segment& segment) {
    return segment.stretch == Stretch::clock || segment.stretch == Stretch::signal
               ? dateTime(segment.start, axis.local)
           : segment.stretch == Stretch::replay ? axis.inputs[segment.input]
                                                : "";
}

// What a segment's start says in a chart, in at most room pixels of text of size 9; "" when
// nothing fits. With numbers, a run says its number alone, which the header lists.
std::string segmentLabel(const Axis& axis, const Segment& segment, double room, bool numbers) {
    const auto fits = [&](const std::string& text) { return textWidth(text, 9) <= room; };
    std::vector<std::string> choices;
    const std::string name = segmentName(axis, segment);
    std::size_t least = 1; // characters
    if (segment.runNumber != 0 && numbers) {
        choices = {std::to_string(segment.runNumber)};
    } else if (segment.outlier) {
        // The block and its time, then its date ("block 13 at 1970-01-01 00:00:05 UTC").
        const std::string block = "block " + std::to_string(segment.firstBlock);
        choices = {block + " at " + name, name.substr(0, 10), block};
    } else if (segment.continues && segment.stretch != Stretch::replay) {
        choices = {name.substr(11, 8)}; // the run goes on: the time it does
    } else if (segment.stretch == Stretch::clock || segment.stretch == Stretch::signal) {
        // The date and time, then the time alone ("run 2025-12-22 14:00:00 UTC", "14:00:00").
        choices = {"run " + name, name, name.substr(11), name.substr(11, 8)};
    } else if (segment.stretch == Stretch::replay) {
        // The name alone where "replay of" leaves it no room (the axis's title says replays),
        // then its end.
        const auto characters = static_cast<std::size_t>(std::max(0.0, room / (9 * 0.58)));
        choices = {"replay of " + name, name, shortName(name, characters)};
        least = 4;
    } else {
        choices = {"no index"};
    }
    for (const std::string& choice : choices) {
        if (fits(choice) && characterCount(choice) >= least) {
            return choice;
        }
    }
    return "";
}

// The label of each segment's start, where it has room in a chart width pixels wide: runs and
// replays first, then the stretches without an index. When a run's start has no room, every
// run is labelled by its number instead, and the header lists them; when there is no room for
// every number either, run 1 and every second, fifth, tenth... run are, as often as their
// numbers have room, each with the room up to the next segment labelled.
void chooseLabels(Axis& axis, double width) {
    axis.labels.clear();
    axis.numbered = false;
    if (!axis.indexed) {
        return;
    }
    std::size_t runs = 0;
    for (const Segment& segment : axis.segments) {
        runs = std::max(runs, segment.runNumber);
    }
    // Whether a segment's start is labelled with runs labelled every so many.
    const auto labelled = [](const Segment& segment, std::size_t every) {
        return segment.runNumber <= 1 || segment.runNumber % every == 0;
    };
    std::size_t every = 1;
    // Starts written in full, then numbers for every run, every second, fifth, tenth...
    for (bool numbers = false;;) {
        std::vector<std::pair<double, double>> taken; // the spans of the labels chosen
        std::vector<std::pair<std::size_t, std::string>> labels;
        bool runUnlabelled = false;
        for (const bool unindexed : {false, true}) {
            for (std::size_t s = 0; s < axis.segments.size(); ++s) {
                const Segment& segment = axis.segments[s];
                if ((segment.stretch == Stretch::unindexed) != unindexed ||
                    !labelled(segment, every)) {
                    continue;
                }
                // Its room runs to the next segment labelled, the next label chosen, or the
                // chart's right edge; a number at the last may run on into the margin.
                std::size_t next = s + 1;
                while (next < axis.segments.size() && !labelled(axis.segments[next], every)) {
                    ++next;
                }
                const double from = segment.x0 + 3;
                double to = next < axis.segments.size() ? axis.segments[next].x0 - 3
                            : numbers                   ? width + chartRight - 6
                                                        : width - 2;
                bool clear = true;
                for (const auto& [start, end] : taken) {
                    if (start >= from) {
                        to = std::min(to, start - 6);
                    } else if (end + 6 > from) {
                        clear = false;
                    }
                }
                const std::string label =
                    clear ? segmentLabel(axis, segment, to - from, numbers) : "";
                if (label.empty()) {
                    runUnlabelled = runUnlabelled || segment.runNumber != 0;
                    continue;
                }
                taken.emplace_back(from, from + textWidth(label, 9));
                labels.emplace_back(s, label);
            }
        }
        // In the order of the axis.
        std::sort(labels.begin(), labels.end());
        axis.labels = std::move(labels);
        axis.numbered = numbers;
        if (!runUnlabelled || every >= runs) {
            return;
        }
        if (numbers) {
            // 1, 2, 5, 10, 20, 50...
            const bool two = std::to_string(every)[0] == '2';
            every = two ? every / 2 * 5 : every * 2;
        }
        numbers = true;
    }
}

// The start of each segment, as chooseLabels chose.
void drawSegmentLabels(std::ostringstream& svg, const Axis& axis, double left, double top) {
    for (const auto& [s, label] : axis.labels) {
        svg << "<text class=\"segment-label\" data-segment=\"" << s + 1 << "\" x=\""
            << number(left + axis.segments[s].x0 + 3) << "\" y=\"" << number(top + 11)
            << "\" font-size=\"9\" fill=\"#444\" stroke=\"white\" stroke-width=\"3\" "
            << "paint-order=\"stroke\">" << xmlEscape(label) << "</text>\n";
    }
}

// The ticks and labels of the x axis, and the gaps between its segments.
void drawXAxis(std::ostringstream& svg, const Axis& axis, double left, double top, double bottom) {
    // The gaps, each a shaded band; a gap narrower than a pixel is only a break in the lines.
    for (std::size_t s = 1; s < axis.segments.size(); ++s) {
        const double from = left + axis.segments[s - 1].x1, to = left + axis.segments[s].x0;
        if (to - from >= 1) {
            svg << "<rect class=\"gap\" x=\"" << number(from) << "\" y=\"" << number(top)
                << "\" width=\"" << number(to - from) << "\" height=\"" << number(bottom - top)
                << "\" fill=\"#e8e8e8\"/>\n";
        }
    }
    for (const XTick& tick : xTicks(axis)) {
        const double x = left + tick.x;
        svg << "<line x1=\"" << number(x) << "\" y1=\"" << number(bottom) << "\" x2=\"" << number(x)
            << "\" y2=\"" << number(bottom + 4) << "\" stroke=\"#999\"/>\n";
        if (tick.labelled) {
            svg << "<text class=\"x-tick\" x=\"" << number(x) << "\" y=\"" << number(bottom + 13)
                << "\" text-anchor=\"middle\" font-size=\"10\">" << tick.label << "</text>\n";
        }
    }
}

// A y axis: the round range that holds a series, its ticks, and how far it is from zero.
struct YScale {
    double low = 0, high = 1, step = 1;
    long ticks = 1;
    bool wide = false;        // a span past the largest double: worked out in halves
    int exponent = 0;         // the tick labels are multiples of 10^exponent
    double spanPercent = 100; // what part of its end farthest from zero the axis spans
    bool leavesOutZero() const { return low > 0 || high < 0; }
};

YScale yScale(const std::vector<Trace>& traces) {
    YScale scale;
    double& low = scale.low;
    double& high = scale.high;
    bool first = true;
    for (const Trace& trace : traces) {
        for (const Point& point : trace.points) {
            low = first ? point.value : std::min(low, point.value);
            high = first ? point.value : std::max(high, point.value);
            first = false;
        }
    }
    // Values near the ends of the double range must not make the axis infinite: the ends are
    // kept within it, and a span wider than the largest double is worked out in halves.
    constexpr double largest = std::numeric_limits<double>::max();
    const auto within = [&](double v) { return std::clamp(v, -largest, largest); };
    if (high - low < 1e-9 * std::max(1.0, std::fabs(high))) {
        const double pad = std::max(1.0, std::fabs(high) * 0.1);
        low = within(low - pad);
        high = within(high + pad);
    }
    const bool halves = !std::isfinite(high - low);
    scale.step = halves ? 10 * niceStep((high / 2 - low / 2) / 5) : niceStep(high - low);
    low = within(std::floor(low / scale.step) * scale.step);
    high = within(std::ceil(high / scale.step) * scale.step);
    scale.ticks = std::lround(high / scale.step - low / scale.step);
    // A span so wide that a product with it would overflow is divided first, in halves.
    scale.wide = !std::isfinite((high - low) * 1e3);
    const double farthest = std::max(std::fabs(low), std::fabs(high));
    scale.spanPercent =
        scale.wide ? 200 * ((high / 2 - low / 2) / farthest) : 100 * (high - low) / farthest;
    // Past a million, or below a thousandth, the labels share one power of ten, written once.
    if (farthest >= 1e6 || farthest < 1e-3) {
        scale.exponent = static_cast<int>(std::floor(std::log10(farthest)));
    }
    return scale;
}

// A y tick value in units of 10^exponent, with just the digits that tell it from its neighbours.
std::string yTickLabel(double value, const YScale& scale) {
    if (std::fabs(value) < scale.step / 2) {
        return "0";
    }
    const int stepDigit = static_cast<int>(std::floor(std::log10(scale.step)));
    // Two divisions for exponents whose power of ten is no normal double.
    const double unit = std::pow(10.0, scale.exponent / 2);
    const double mantissa = value / unit / std::pow(10.0, scale.exponent - scale.exponent / 2);
    return number(mantissa, std::clamp(scale.exponent - stepDigit, 0, 17));
}

// "×10⁹", "×10⁻³²⁴".
std::string powerOfTen(int exponent) {
    static constexpr const char* digits[] = {"⁰", "¹", "²", "³", "⁴", "⁵", "⁶", "⁷", "⁸", "⁹"};
    std::string text = "×10";
    if (exponent < 0) {
        text += "⁻";
    }
    for (const char c : std::to_string(std::abs(exponent))) {
        text += digits[c - '0'];
    }
    return text;
}

// "y axis does not start at zero: it spans 0.038 % of its top value", or "".
std::string zeroNote(const YScale& scale) {
    if (!scale.leavesOutZero()) {
        return "";
    }
    return std::string(scale.low > 0 ? "y axis does not start at zero: it spans "
                                     : "y axis does not reach zero: it spans ") +
           percentLabel(scale.spanPercent) +
           (scale.low > 0 ? " % of its top value" : " % of its bottom value");
}

// The chart's edges in a panel.
struct Chart {
    double left, right, top, bottom;
    explicit Chart(const Panel& panel)
        : left(panel.x + chartLeft), right(panel.x + panel.width - chartRight),
          top(panel.y + chartTop), bottom(panel.y + panel.height - chartBottom) {}
};

// The start of a panel: its group, its title and its chart's frame. Its y axis comes next, then
// labelAxes, the series and endPanel.
void startPanel(std::ostringstream& svg, const Panel& panel, int captor, const std::string& kind,
                const std::string& title) {
    const Chart chart(panel);
    svg << "<g class=\"panel\" data-captor=\"" << captor + 1 << "\" data-kind=\"" << kind
        << "\">\n";
    svg << "<text x=\"" << number(panel.x + panel.width / 2) << "\" y=\"" << number(panel.y + 13)
        << "\" text-anchor=\"middle\" font-weight=\"bold\">" << title << "</text>\n";
    svg << "<rect x=\"" << number(chart.left) << "\" y=\"" << number(chart.top) << "\" width=\""
        << number(chart.right - chart.left) << "\" height=\"" << number(chart.bottom - chart.top)
        << "\" fill=\"none\" stroke=\"#999\"/>\n";
}

// A panel's x axis, and the labels of both axes.
void labelAxes(std::ostringstream& svg, const Panel& panel, const Axis& axis,
               const std::string& yLabel) {
    const Chart chart(panel);
    drawXAxis(svg, axis, chart.left, chart.top, chart.bottom);
    svg << "<text class=\"x-label\" x=\"" << number((chart.left + chart.right) / 2) << "\" y=\""
        << number(chart.bottom + 27) << "\" text-anchor=\"middle\">" << xAxisLabel(axis)
        << "</text>\n";
    svg << "<text class=\"y-label\" transform=\"translate(" << number(panel.x + 11) << " "
        << number((chart.top + chart.bottom) / 2) << ") rotate(-90)\" text-anchor=\"middle\">"
        << yLabel << "</text>\n";
}

// One series' stretches of line in colour, each a polyline of id, id-2, id-3...; data are the
// data attributes they share.
void drawTraces(std::ostringstream& svg, const std::vector<Trace>& traces, const std::string& id,
                const std::string& data, const char* colour, const double left,
                const std::function<double(double)>& py) {
    for (std::size_t t = 0; t < traces.size(); ++t) {
        svg << "<polyline id=\"" << id << (t == 0 ? "" : "-" + std::to_string(t + 1))
            << "\" class=\"series\" " << data << " data-segment=\"" << traces[t].segment + 1
            << "\" fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"1.2\" points=\"";
        const std::vector<Point>& points = traces[t].points;
        for (std::size_t i = 0; i < points.size(); ++i) {
            svg << (i == 0 ? "" : " ") << number(left + points[i].x) << ","
                << number(py(points[i].value));
        }
        // A block alone (a run of one, a block drawn apart) is a dash, which a point would not be.
        if (points.size() == 1) {
            svg << " " << number(left + points[0].x - 3) << "," << number(py(points[0].value));
        }
        svg << "\"/>\n";
    }
}

// The end of a panel: the starts of the segments, over the series, which would hide them.
void endPanel(std::ostringstream& svg, const Panel& panel, const Axis& axis) {
    const Chart chart(panel);
    drawSegmentLabels(svg, axis, chart.left, chart.top);
    svg << "</g>\n";
}

// One chart: axes, ticks, labels and the series of one captor.
void drawPanel(std::ostringstream& svg, const Panel& panel, const std::vector<Trace>& traces,
               const YScale& scale, const Axis& axis, int captor, const std::string& kind,
               const std::string& title, const std::string& yLabel) {
    const Chart chart(panel);
    const double left = chart.left, right = chart.right, top = chart.top, bottom = chart.bottom;
    const double low = scale.low, high = scale.high;
    auto py = [&](double v) {
        return scale.wide ? bottom - (bottom - top) * ((v / 2 - low / 2) / (high / 2 - low / 2))
                          : bottom - (bottom - top) * (v - low) / (high - low);
    };

    startPanel(svg, panel, captor, kind, title);
    // The ticks as they accumulate from the bottom; on a span past the largest double, whose
    // ends need not be multiples of the step, the multiples between them.
    const double firstTick = scale.wide ? std::ceil(low / scale.step) : 0;
    double accumulated = low;
    for (long k = 0; k <= scale.ticks; ++k, accumulated += scale.step) {
        const double v =
            !scale.wide ? accumulated : (firstTick + static_cast<double>(k)) * scale.step;
        if (scale.wide && v > high) {
            break;
        }
        svg << "<line x1=\"" << number(left - 4) << "\" y1=\"" << number(py(v)) << "\" x2=\""
            << number(right) << "\" y2=\"" << number(py(v)) << "\" stroke=\"#e5e5e5\"/>\n";
        svg << "<text class=\"y-tick\" x=\"" << number(left - 6) << "\" y=\"" << number(py(v) + 3.5)
            << "\" text-anchor=\"end\" font-size=\"10\">" << yTickLabel(v, scale) << "</text>\n";
    }
    if (scale.exponent != 0) {
        svg << "<text class=\"y-exponent\" x=\"" << number(left) << "\" y=\"" << number(top - 4)
            << "\" font-size=\"10\">" << powerOfTen(scale.exponent) << "</text>\n";
    }
    // An axis that leaves out zero magnifies small changes: a break in it says so (the header
    // explains it once), and its tooltip by how much.
    if (scale.leavesOutZero()) {
        const double at = scale.low > 0 ? bottom - 9 : top + 9;
        svg << "<g class=\"zero-break\" data-span=\"" << percentLabel(scale.spanPercent)
            << "\"><title>" << zeroNote(scale) << "</title><rect x=\"" << number(left - 5)
            << "\" y=\"" << number(at - 3) << "\" width=\"10\" height=\"5\" fill=\"white\"/>"
            << "<path d=\"M" << number(left - 5) << " " << number(at) << "l10 -4M"
            << number(left - 5) << " " << number(at + 4) << "l10 -4\" stroke=\"#b00\" "
            << "stroke-width=\"1.2\" fill=\"none\"/></g>\n";
    }
    labelAxes(svg, panel, axis, yLabel);
    drawTraces(svg, traces, kind + "-" + std::to_string(captor + 1),
               "data-captor=\"" + std::to_string(captor + 1) + "\" data-kind=\"" + kind + "\"",
               colours[static_cast<std::size_t>(captor)], left, py);
    endPanel(svg, panel, axis);
}

// The most decades a band chart's log axis spans: a value further below its highest is drawn on
// the axis's floor.
constexpr int maxBandDecades = 10;

// A log y axis: the decades 10^low to 10^high, a tick every so many.
struct LogScale {
    int low = 0, high = 1, every = 1;
    bool floored = false; // a value below 10^low (or 0) is drawn on the floor
};

// The traces of one captor's band chart, band by band.
using BandTraces = std::array<std::vector<Trace>, bandCount>;

LogScale logScale(const BandTraces& traces) {
    double least = std::numeric_limits<double>::infinity(), most = 0;
    bool nonPositive = false;
    for (const std::vector<Trace>& band : traces) {
        for (const Trace& trace : band) {
            for (const Point& point : trace.points) {
                if (point.value > 0) {
                    least = std::min(least, point.value);
                    most = std::max(most, point.value);
                } else {
                    nonPositive = true;
                }
            }
        }
    }
    LogScale scale;
    if (most > 0) {
        const double top = std::log10(most), bottom = std::log10(least);
        scale.high = static_cast<int>(std::ceil(top));
        scale.low =
            std::min(std::max(static_cast<int>(std::floor(bottom)), scale.high - maxBandDecades),
                     scale.high - 1);
        // The highest value a tenth of the chart below its top, clear of the run labels there.
        while (top > scale.high - 0.1 * (scale.high - scale.low)) {
            ++scale.high;
        }
        scale.floored = nonPositive || bottom < scale.low;
    } else {
        scale.floored = nonPositive;
    }
    // About six ticks at most.
    const int span = scale.high - scale.low;
    scale.every = span <= 6 ? 1 : (span + 5) / 6;
    return scale;
}

// "10⁴", "10⁻²", "1" for 10⁰.
std::string decadeLabel(int exponent) {
    return exponent == 0 ? "1" : powerOfTen(exponent).substr(std::string_view("×").size());
}

// One captor's band chart: a log axis in decades, a line per band in its colour.
void drawBandPanel(std::ostringstream& svg, const Panel& panel, const BandTraces& traces,
                   const LogScale& scale, const Axis& axis, int captor, const std::string& title,
                   const std::string& yLabel) {
    const Chart chart(panel);
    const double top = chart.top, bottom = chart.bottom;
    const auto low = static_cast<double>(scale.low), high = static_cast<double>(scale.high);
    const auto atDecade = [&](double decade) {
        return bottom - (bottom - top) * (decade - low) / (high - low);
    };
    // At the floor, a value at or below it.
    const auto py = [&](double v) { return atDecade(v > 0 ? std::max(std::log10(v), low) : low); };
    startPanel(svg, panel, captor, "band", title);
    // A tick every so many decades from the floor up; the floor's says when a value is drawn
    // on it.
    for (int decade = scale.low; decade <= scale.high; decade += scale.every) {
        const double y = atDecade(decade);
        svg << "<line x1=\"" << number(chart.left - 4) << "\" y1=\"" << number(y) << "\" x2=\""
            << number(chart.right) << "\" y2=\"" << number(y) << "\" stroke=\"#e5e5e5\"/>\n";
        svg << "<text class=\"y-tick\" x=\"" << number(chart.left - 6) << "\" y=\""
            << number(y + 3.5) << "\" text-anchor=\"end\" font-size=\"10\">"
            << (decade == scale.low && scale.floored ? "≤" : "") << decadeLabel(decade)
            << "</text>\n";
    }
    labelAxes(svg, panel, axis, yLabel);
    for (std::size_t b = 0; b < bandCount; ++b) {
        const std::string band = frequencyBands[b].name;
        drawTraces(svg, traces[b], "band-" + std::to_string(captor + 1) + "-" + band,
                   "data-captor=\"" + std::to_string(captor + 1) +
                       "\" data-kind=\"band\" data-band=\"" + band + "\"",
                   bandColours[b], chart.left, py);
    }
    endPanel(svg, panel, axis);
}

// A result file, counted and checked by a first reading, and open for the second, which draws
// it: a file that is not regular (a pipe) is copied to an unnamed temporary file as it is read.
struct Source {
    std::string path;
    std::size_t lines = 0;
    // How much of a regular file the readings take: its whole lines when it was first read, and
    // whether that left out a last line without its line feed.
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    bool partial = false;
    std::optional<std::time_t> modified;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, std::fclose};
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> copy{nullptr, std::fclose};
    // The band power file: a header, then lines numbered by their block's line (lines counts
    // those), the last of them lastLine (0 when there is none).
    bool band = false;
    std::int64_t lastLine = 0;
};

// "30 blocks, modified 2026-12-22 18:10:05 UTC", the same in every locale.
std::string describe(const Source& source) {
    std::string text =
        xmlEscape(shortName(source.path, 90)) + ": " + countText(source.lines, "block");
    std::tm utc{};
    if (source.modified && ::gmtime_r(&*source.modified, &utc) != nullptr) {
        char when[64];
        std::snprintf(when, sizeof when, ", modified %04d-%02d-%02d %02d:%02d:%02d UTC",
                      utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                      utc.tm_sec);
        text += when;
    }
    return text;
}

// The index, when there is one, and how to draw clock time.
struct IndexSource {
    std::string path; // "" when there is no index
    bool local = false;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, std::fclose};
    // A copy of an index that is not a regular file (a pipe), made by the first reading.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> copy{nullptr, std::fclose};
    // What the first reading saw, so that the second can tell that the index changed.
    std::uint64_t entries = 0, checksum = 0;
    // How much of a regular file the readings take, as for a result file; the last line number
    // the first reading found.
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    bool partial = false;
    std::int64_t lastLine = 0;
};

// A reading of the index from its start, a line at a time. Each chunk is also written to copy
// when one is given.
struct IndexReading {
    BlockIndexReader reader;
    BlockIndexEntry entry;
    bool has = false; // entry holds the next index line
    bool copyFailed = false;
    std::uint64_t entries = 0, checksum = 0;

    std::uint64_t left;

    IndexReading(std::FILE* file, std::FILE* copy, std::uint64_t limit)
        : reader([this, file, copy](char* buffer, std::size_t size) -> std::ptrdiff_t {
              const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
              const std::size_t got = want == 0 ? 0 : std::fread(buffer, 1, want, file);
              left -= got;
              if (got == 0) {
                  return std::ferror(file) != 0 ? -1 : 0;
              }
              if (copy != nullptr && std::fwrite(buffer, 1, got, copy) != got) {
                  copyFailed = true;
                  return -1;
              }
              return static_cast<std::ptrdiff_t>(got);
          }),
          left(limit) {}

    // The index line of result line line (from 1), or null when it has none.
    const BlockIndexEntry* at(std::size_t line) const {
        return has && entry.line == static_cast<std::int64_t>(line) ? &entry : nullptr;
    }
    // Reads the next index line, adding the one before to the count and the checksum.
    void advance() {
        if (has) {
            ++entries;
            const std::int64_t fields[] = {entry.line,  entry.run,
                                           entry.block, entry.first,
                                           entry.last,  static_cast<std::int64_t>(entry.kind)};
            for (const std::int64_t field : fields) {
                checksum = (checksum ^ static_cast<std::uint64_t>(field)) * 0x100000001b3ULL;
            }
            for (const char c : entry.input) {
                checksum = (checksum ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
            }
        }
        has = reader.next(entry);
    }
    // Says why on standard error when the reading stopped at a read error or a wrong line.
    bool failed(const std::string& path) const {
        if (reader.readFailed()) {
            reportFileError(copyFailed ? "temporary file" : path, errno);
            return true;
        }
        if (reader.badLine() != 0) {
            reportFileError(path + ":" + std::to_string(reader.badLine()), reader.error());
            return true;
        }
        return false;
    }
};

// The result lines that have no index line: "1 to 40, 45", from a walk of the lines in order.
struct MissingLines {
    std::string ranges;
    std::size_t shown = 0, missing = 0, left = 0;
    std::size_t from = 0; // the first line of the current stretch, counted from 0
    bool within = false;  // in a stretch of lines without an index line

    void add(std::size_t line, bool indexed) {
        if (!indexed) {
            from = within ? from : line;
            within = true;
        } else {
            end(line);
        }
    }
    // The end of the lines, or of a stretch: end is the first line after it.
    void end(std::size_t end) {
        if (!within) {
            return;
        }
        within = false;
        missing += end - from;
        if (shown < 4) {
            ranges += (shown == 0 ? "" : ", ") + std::to_string(from + 1) +
                      (end - from > 1 ? " to " + std::to_string(end) : "");
            ++shown;
        } else {
            left += end - from;
        }
    }
};

// What the x axis shows, for the header.
std::string timeNote(const Axis& axis, const IndexSource& index) {
    if (!axis.indexed) {
        return "The files hold no clock time: block n is drawn at n × 2 s of signal, and the "
               "blocks of several runs follow one another with no gap.";
    }
    bool clock = false, replay = false;
    std::size_t fast = 0;
    const Segment* fastRun = nullptr;
    for (const Segment& segment : axis.segments) {
        clock = clock || segment.stretch == Stretch::clock;
        replay = replay || segment.stretch == Stretch::replay;
        if (segment.stretch == Stretch::signal) {
            fastRun = fastRun == nullptr ? &segment : fastRun;
            ++fast;
        }
    }
    std::string note = "Times from " + xmlEscape(shortName(index.path, 60)) + ": ";
    if (clock) {
        note += std::string("each block at the clock time (") + (axis.local ? "local" : "UTC") +
                ") of its last row; each run after a gap, of any length, with its start";
        note += replay ? ". Replays: their own signal time." : ".";
    } else if (replay && fast == 0) {
        note += "replays of files, in signal time of the replay (blocks × 2 s), each after a gap "
                "and named there.";
    } else if (fast == 0) {
        note += "it describes none of these lines.";
    }
    if (fast == 1) {
        // "the run of 2027-01-03 15:20:00 UTC came far faster than its signal (30 blocks, 60 s of
        // signal, in 0.002 s): drawn in signal time from its start."
        const double blocks = static_cast<double>(fastRun->lastBlock - fastRun->firstBlock + 1);
        note += std::string(clock || replay ? " The" : "the") + " run of " +
                dateTime(fastRun->start, axis.local) + " came far faster than its signal (" +
                countText(static_cast<std::uint64_t>(blocks), "block") + ", " +
                number(blocks * secondsPerBlock, 0) + " s of signal, in " +
                number(fastRun->last - fastRun->start, 3) +
                " s): drawn in signal time from its start.";
    } else if (fast > 1) {
        note += std::string(clock || replay ? " " : "") + std::to_string(fast) +
                " runs came far faster than their signal: drawn in signal time from their starts.";
    }
    return note;
}

// "Runs from 2025-12-22 14:00:00 UTC, ...; replays of rec.bin, ...": every segment's start, as far
// as a line of the header holds them; "" when there are none.
std::string startsNote(const Axis& axis) {
    std::string note;
    std::size_t left = 0;
    for (const auto& [stretch, lead] :
         {std::pair{Stretch::clock, "Runs from "}, std::pair{Stretch::replay, "replays of "}}) {
        bool first = true, full = false;
        for (const Segment& segment : axis.segments) {
            // A run drawn in signal time is a run all the same; the rest of a run after a block
            // drawn apart is not another.
            if ((segment.stretch == Stretch::signal ? Stretch::clock : segment.stretch) !=
                    stretch ||
                (stretch == Stretch::clock && segment.runNumber == 0)) {
                continue;
            }
            if (full) {
                ++left;
                continue;
            }
            const std::string name = stretch == Stretch::clock
                                         ? segmentName(axis, segment)
                                         : shortName(axis.inputs[segment.input], 40);
            if (characterCount(note) + characterCount(name) > 130) {
                full = true;
                ++left;
                continue;
            }
            note += (first ? (note.empty() ? std::string(lead) : "; " + std::string(lead)) : ", ") +
                    name;
            first = false;
        }
    }
    if (left > 0) {
        note += ", and " + std::to_string(left) + " more";
    }
    if (!note.empty()) {
        note[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(note[0])));
    }
    return xmlEscape(note);
}

// The header's lines on the runs: startsNote when each run's start is written at it, else every
// run with the number it is labelled by ("Runs: 1 2026-12-24 09:30:00 UTC, 2 ..."), over three
// lines at most, and the replays on a line of their own; none when there are none.
std::vector<std::string> runsNote(const Axis& axis) {
    if (!axis.numbered) {
        const std::string note = startsNote(axis);
        return note.empty() ? std::vector<std::string>{} : std::vector<std::string>{note};
    }
    constexpr std::size_t longest = 180, most = 3; // characters a line, lines
    std::vector<std::string> lines;
    std::string line = "Runs: ";
    std::size_t left = 0;
    const Segment* last = nullptr;
    for (const Segment& segment : axis.segments) {
        if (segment.runNumber == 0) {
            continue;
        }
        last = &segment;
        const std::string item =
            std::to_string(segment.runNumber) + " " + dateTime(segment.start, axis.local);
        const bool first = line == "Runs: ";
        if (left > 0 ||
            (lines.size() + 1 == most && characterCount(line) + item.size() + 60 > longest)) {
            ++left; // the room left is for the count of the rest
            continue;
        }
        if (!first && characterCount(line) + item.size() + 2 > longest) {
            lines.push_back(line + ",");
            line = item;
            continue;
        }
        line += (first ? "" : ", ") + item;
    }
    if (left > 0) {
        line += ", and " + std::to_string(left) + " more, the last " +
                dateTime(last->start, axis.local);
    }
    lines.push_back(line);
    Axis replays = axis;
    replays.numbered = false;
    for (Segment& segment : replays.segments) {
        segment.runNumber = 0; // only the replays
    }
    for (std::string& text : lines) {
        text = xmlEscape(text);
    }
    const std::string others = startsNote(replays); // escaped
    if (!others.empty()) {
        lines.push_back(others);
    }
    return lines;
}

// "Block 13 of the run of 2026-12-24 09:30:00 UTC is timed 1970-01-01 00:00:05 UTC, ...", or ""
// when every block is timed within its run.
std::string outlierNote(const Axis& axis) {
    std::size_t count = 0, ahead = 0;
    const Segment* first = nullptr;
    for (const Segment& segment : axis.segments) {
        if (segment.outlier) {
            first = first == nullptr ? &segment : first;
            ++count;
            ahead += segment.ahead ? 1 : 0;
        }
    }
    if (count == 0) {
        return "";
    }
    const std::string which = "block " + std::to_string(first->firstBlock) + " of the run of " +
                              dateTime(first->runStart, axis.local);
    const std::string when = dateTime(first->start, axis.local);
    if (count == 1) {
        return xmlEscape(
            "B" + which.substr(1) + " is timed " + when +
            (ahead == 0 ? ", before its run's start" : ", far ahead of the blocks around it") +
            ": drawn apart, not on its run's time scale.");
    }
    if (ahead > 0) {
        return xmlEscape(std::to_string(count) +
                         " blocks are timed far outside their runs (the first, " + which + ", at " +
                         when + "): drawn apart, not on their runs' time scales.");
    }
    return xmlEscape(std::to_string(count) +
                     " blocks are timed before their run's start (the first, " + which + ", at " +
                     when + "): drawn apart, not on their runs' time scales.");
}

// "Lines 1 to 40, 45 have no line in blockIndex.csv ...", or "" when every line has one.
std::string unindexedNote(const MissingLines& lines, const IndexSource& index) {
    if (index.path.empty() || lines.missing == 0) {
        return "";
    }
    return std::string(lines.missing == 1 ? "Line " : "Lines ") + lines.ranges +
           (lines.left > 0 ? ", and " + std::to_string(lines.left) + " more," : "") +
           (lines.missing == 1 ? " has" : " have") + " no line in " +
           xmlEscape(shortName(index.path, 60)) +
           ": drawn at line × 2 s of signal, as without an index.";
}

// Rewinds a file for another reading; says why on standard error when it cannot be.
bool rewind(std::FILE* file, const std::string& path) {
    if (std::fflush(file) != 0 || std::fseek(file, 0, SEEK_SET) != 0) {
        reportFileError(path, errno);
        return false;
    }
    return true;
}

// The second reading of the index: the segments of the axes of both files, laid out width
// pixels wide (powerAxis only when the files' lengths differ), and the lines that have no index
// line. The index is read in step with the lines it describes, so that what is kept is a summary
// of each segment. Says why on standard error when the index cannot be read, holds a wrong line,
// or names a line past the result files.
bool layOut(IndexSource& index, const Source& means, const Source& powers, double width,
            Axis& meanAxis, Axis& powerAxis, std::string& unindexed) {
    const std::size_t lines = std::max(means.lines, powers.lines);
    const bool apart = means.lines != powers.lines;
    AxisBuilder meanBuilder, powerBuilder;
    // The later of the files' modification times, when they were last written.
    double written = -std::numeric_limits<double>::infinity();
    for (const Source* source : {&means, &powers}) {
        written = source->modified ? std::max(written, static_cast<double>(*source->modified))
                                   : std::numeric_limits<double>::infinity();
    }
    for (AxisBuilder* builder : {&meanBuilder, &powerBuilder}) {
        builder->axis.local = index.local;
        builder->axis.indexed = !index.path.empty();
        builder->placer.written = written;
    }
    MissingLines missing;
    std::int64_t lastLine = 0;
    std::optional<IndexReading> reading;
    if (!index.path.empty()) {
        reading.emplace(index.file.get(), index.copy.get(), index.limit);
        reading->advance();
    }
    for (std::size_t line = 0; line < lines; ++line) {
        const BlockIndexEntry* entry = reading ? reading->at(line + 1) : nullptr;
        if (line < means.lines) {
            meanBuilder.add(line, entry);
        }
        if (apart && line < powers.lines) {
            powerBuilder.add(line, entry);
        }
        missing.add(line, entry != nullptr);
        if (entry != nullptr) {
            lastLine = entry->line;
            reading->advance();
        }
    }
    missing.end(lines);
    if (reading) {
        if (reading->has) {
            reportFileError(index.path + ":" + std::to_string(reading->entry.indexLine),
                            "line " + std::to_string(reading->entry.line) + " is past the end of " +
                                means.path + " (" + countText(means.lines, "line") + ") and " +
                                powers.path + " (" + countText(powers.lines, "line") + ")");
            return false;
        }
        if (reading->failed(index.path)) {
            return false;
        }
        index.entries = reading->entries;
        index.checksum = reading->checksum;
        index.lastLine = lastLine;
    }
    meanAxis = layOutAxis(meanBuilder.finish(), width);
    chooseLabels(meanAxis, width);
    if (apart) {
        powerAxis = layOutAxis(powerBuilder.finish(), width);
        chooseLabels(powerAxis, width);
    }
    unindexed = unindexedNote(missing, index);
    return true;
}

using CaptorTraces = std::array<std::vector<Trace>, captorCount>;

// The next line of a result file, drawn on axis: a captor's envelope each. Says why on standard
// error when it cannot be read, or no longer holds the lines the first reading checked.
struct TraceReading {
    Source& source;
    const Axis& axis;
    LineReader reader;
    LinePlacer placer;
    std::array<Envelope, captorCount> envelopes;
    /// What a value of the file is multiplied by: a unit, or its square, per count.
    double factor = 1;

    TraceReading(Source& from, const Axis& on, double by) : source(from), axis(on), factor(by) {
        reader.file = source.copy ? source.copy.get() : source.file.get();
        reader.left = source.limit;
        placer.axis = &axis;
    }
    bool add(std::size_t line, const BlockIndexEntry* entry) {
        std::string_view text;
        if (!reader.next(text)) {
            if (reader.failed) {
                reportFileError(source.path, errno);
            } else {
                reportFileError(source.path,
                                "changed while it was read: " + countText(source.lines, "line") +
                                    " at first, then " + std::to_string(line));
            }
            return false;
        }
        ResultRecord values{};
        if (!checkLine(source.path, line + 1, text, values)) {
            return false;
        }
        const LinePlace& place = placer.next(line, entry);
        if (place.segment >= axis.segments.size()) {
            return false; // the index changed; said at its end
        }
        for (std::size_t k = 0; k < captorCount; ++k) {
            envelopes[k].add(place, axis.segments[place.segment], values[k] * factor);
        }
        return true;
    }
};

// The band lines drawn: how many, and the line numbers of the first and the last.
struct BandLines {
    std::size_t count = 0;
    std::int64_t first = 0, last = 0;
};

// The band power file read in step with the result lines, drawn on axis: each captor's band an
// envelope. Only the lines all result files hold are drawn: lines past held, appended since the
// others were read, are left. Says why on standard error when the file cannot be read, or no
// longer holds the lines the first reading checked.
struct BandReading {
    Source& source;
    const Axis& axis;
    LineReader reader;
    LinePlacer placer;
    std::array<std::array<Envelope, bandCount>, captorCount> envelopes;
    double factor = 1;
    std::size_t held = 0;
    // The next band line, its line number in the file and its block's line, when has.
    bool has = false;
    std::size_t number = 1, read = 0;
    std::int64_t block = 0;
    BandRecord values{};
    // Result lines with no band line, each after one with: a break in the band lines.
    std::size_t breaks = 0;
    bool broken = false;
    BandLines drawn;

    BandReading(Source& from, const Axis& on, double by, std::size_t lines)
        : source(from), axis(on), factor(by), held(lines) {
        reader.file = source.copy ? source.copy.get() : source.file.get();
        reader.left = source.limit;
        reader.longest = longestBandLine;
        placer.axis = &axis;
    }
    // Reads the next band line of the lines held (after the header, the first time).
    bool advance() {
        has = false;
        if (read == source.lines) {
            return true;
        }
        std::string_view text;
        if (number == 1 && (!reader.next(text) || text != bandHeader)) {
            return changed();
        }
        if (!reader.next(text)) {
            return changed();
        }
        ++number;
        const std::int64_t previous = block;
        if (!checkBandLine(source.path, number, text, previous, block, values)) {
            return false;
        }
        ++read;
        has = block <= static_cast<std::int64_t>(held);
        return true;
    }
    bool changed() {
        if (reader.failed) {
            reportFileError(source.path, errno);
        } else {
            reportFileError(source.path,
                            "changed while it was read: " + countText(source.lines, "line") +
                                " at first, then " + std::to_string(read));
        }
        return false;
    }
    // Result line line (from 0), with its index line entry: its band values drawn when it has
    // a band line.
    bool add(std::size_t line, const BlockIndexEntry* entry) {
        const LinePlace& place = placer.next(line, entry);
        if (place.segment >= axis.segments.size()) {
            return false; // the index changed; said at its end
        }
        if (!has || block != static_cast<std::int64_t>(line) + 1) {
            breaks += broken ? 0 : 1;
            broken = true;
            return true;
        }
        broken = false;
        LinePlace at = place;
        at.piece += breaks;
        for (std::size_t k = 0; k < captorCount; ++k) {
            for (std::size_t b = 0; b < bandCount; ++b) {
                envelopes[k][b].add(at, axis.segments[place.segment],
                                    values[k * bandCount + b] * factor);
            }
        }
        drawn.first = drawn.count == 0 ? block : drawn.first;
        drawn.last = block;
        ++drawn.count;
        return advance();
    }
};

using CaptorBandTraces = std::array<BandTraces, captorCount>;

// The third reading of the result files and the index: the lines of both files drawn on their
// axes, in step, and those of the band power file, when there is one, on the powers' axis. Says
// why on standard error when a file cannot be read or has changed.
bool traceAll(Source& means, Source& powers, Source* band, IndexSource& index, const Axis& meanAxis,
              const Axis& powerAxis, const PhysicalScale& scale, CaptorTraces& meanTraces,
              CaptorTraces& powerTraces, CaptorBandTraces& bandTraces, BandLines& bandLines) {
    for (Source* source : {&means, &powers, band}) {
        if (source != nullptr &&
            !rewind(source->copy ? source->copy.get() : source->file.get(), source->path)) {
            return false;
        }
    }
    std::optional<IndexReading> reading;
    if (!index.path.empty()) {
        std::FILE* const file = index.copy ? index.copy.get() : index.file.get();
        if (!rewind(file, index.path)) {
            return false;
        }
        reading.emplace(file, nullptr, index.limit);
        reading->advance();
    }
    const double perCount = scale.factor == 0 ? 1 : scale.factor;
    TraceReading meanReading(means, meanAxis, perCount),
        powerReading(powers, powerAxis, perCount * perCount);
    // The band lines of the blocks all result files hold.
    std::optional<BandReading> bandReading;
    if (band != nullptr) {
        bandReading.emplace(*band, powerAxis, perCount * perCount,
                            std::min(means.lines, powers.lines));
        if (!bandReading->advance()) {
            return false;
        }
    }
    bool changed = false;
    const std::size_t lines = std::max(means.lines, powers.lines);
    for (std::size_t line = 0; line < lines && !changed; ++line) {
        const BlockIndexEntry* entry = reading ? reading->at(line + 1) : nullptr;
        for (TraceReading* trace : {&meanReading, &powerReading}) {
            if (line < trace->source.lines && !trace->add(line, entry)) {
                if (trace->placer.place.segment < trace->axis.segments.size()) {
                    return false;
                }
                changed = true;
            }
        }
        if (bandReading && !changed && line < powers.lines && !bandReading->add(line, entry)) {
            if (bandReading->placer.place.segment < powerAxis.segments.size()) {
                return false;
            }
            changed = true;
        }
        if (entry != nullptr) {
            reading->advance();
        }
    }
    if (reading) {
        if (!changed && reading->failed(index.path)) {
            return false;
        }
        if (changed || reading->has || reading->entries != index.entries ||
            reading->checksum != index.checksum) {
            reportFileError(index.path, "changed while it was read");
            return false;
        }
    }
    for (std::size_t k = 0; k < captorCount; ++k) {
        meanTraces[k] = std::move(meanReading.envelopes[k].traces);
        powerTraces[k] = std::move(powerReading.envelopes[k].traces);
        for (std::size_t b = 0; bandReading && b < bandCount; ++b) {
            bandTraces[k][b] = std::move(bandReading->envelopes[k][b].traces);
        }
    }
    if (bandReading) {
        bandLines = bandReading->drawn;
    }
    return true;
}

// What differing lengths of the files mean, with their names cut to limit characters: each block
// has one line in each file, so something was lost or added, and the two charts of a captor may
// not show the same blocks.
std::string lengthWarning(const Source& means, const Source& powers, std::size_t limit) {
    return shortName(powers.path, limit) + " has " + countText(powers.lines, "line") + " but " +
           shortName(means.path, limit) + " has " + std::to_string(means.lines) +
           ": the two files may not hold the same blocks";
}

// The size of the SVG: a 16:10 screen's, so that it shows whole in a browser window or a slide.
constexpr double svgWidth = 1400, svgHeight = 875;
// Its margins, and the room between the two columns of captors.
constexpr double margin = 8, between = 14;
constexpr double panelWidth = (svgWidth - 2 * margin - between) / 4;
constexpr double chartWidth = panelWidth - chartLeft - chartRight;

// A centred line of the header at y, of XML text whose characters are those of plain: squeezed
// into the width of the SVG when its estimated width would run past the edges.
void headerLine(std::ostringstream& svg, const std::string& cls, double y, double size,
                const std::string& text, const std::string& plain, const std::string& style) {
    const double room = svgWidth - 24;
    svg << "<text class=\"" << cls << "\" x=\"" << number(svgWidth / 2) << "\" y=\"" << number(y)
        << "\" text-anchor=\"middle\" font-size=\"" << number(size, 0) << "\"" << style;
    // Estimates err by a few per cent either way: squeezed a little early, not clipped late.
    if (textWidth(plain, size) * 1.1 > room) {
        svg << " textLength=\"" << number(room) << "\" lengthAdjust=\"spacingAndGlyphs\"";
    }
    svg << ">" << text << "</text>\n";
}

// The header's note on the linear axes that leave out zero, said once for all panels, which
// axes names ("y axes"); "" when none does.
std::string zeroHeaderNote(const std::vector<YScale>& scales, const std::string& axes) {
    std::size_t count = 0;
    double least = 0, most = 0;
    for (const YScale& scale : scales) {
        if (scale.leavesOutZero()) {
            least = count == 0 ? scale.spanPercent : std::min(least, scale.spanPercent);
            most = count == 0 ? scale.spanPercent : std::max(most, scale.spanPercent);
            ++count;
        }
    }
    if (count == 0) {
        return "";
    }
    const std::string all = std::to_string(scales.size());
    const std::string span = percentLabel(least) == percentLabel(most)
                                 ? percentLabel(least) + " %"
                                 : percentLabel(least) + " % to " + percentLabel(most) + " %";
    return (count == scales.size() ? "All " + all + " " + axes + " leave"
            : count == 1           ? "1 of the " + all + " " + axes + " leaves"
                         : std::to_string(count) + " of the " + all + " " + axes + " leave") +
           " out zero, marked by a break in the axis: " + (count == 1 ? "it spans" : "each spans") +
           " only " + span + " of its end farthest from zero, so small changes look large.";
}

// "bandPower.csv: 20 blocks from line 11, modified 2026-12-22 18:10:05 UTC": the band lines
// drawn, and where they start when that is not the first line.
std::string describeBand(const Source& band, const BandLines& drawn) {
    Source shown;
    shown.path = band.path;
    shown.lines = drawn.count;
    shown.modified = band.modified;
    std::string text = describe(shown);
    if (drawn.first > 1) {
        const std::size_t at = text.find(", modified");
        text.insert(at == std::string::npos ? text.size() : at,
                    " from line " + std::to_string(drawn.first));
    }
    return text;
}

// "1–4 Hz": a band's edges, as short as they can be written.
std::string bandRange(const FrequencyBand& band) {
    const auto edge = [](double hertz) {
        char text[32];
        return std::string(text, std::to_chars(text, text + sizeof text, hertz).ptr);
    };
    return edge(band.low) + "–" + edge(band.high) + " Hz";
}

// The legend of the band charts, once for all, centred at y: a stroke of each band's colour and
// its name and edges.
void drawLegend(std::ostringstream& svg, double y) {
    constexpr double size = 12, stroke = 18, gap = 5, between = 18;
    const std::string lead = "Band powers, log scale:";
    double width = textWidth(lead, size);
    for (const FrequencyBand& band : frequencyBands) {
        width += between + stroke + gap +
                 textWidth(std::string(band.name) + " " + bandRange(band), size);
    }
    double x = (svgWidth - width) / 2;
    svg << "<g class=\"legend\" font-size=\"" << number(size, 0) << "\">\n<text x=\"" << number(x)
        << "\" y=\"" << number(y) << "\" fill=\"#333\">" << lead << "</text>\n";
    x += textWidth(lead, size) + between;
    for (std::size_t b = 0; b < bandCount; ++b) {
        const FrequencyBand& band = frequencyBands[b];
        const std::string label = std::string(band.name) + " " + bandRange(band);
        svg << "<g class=\"legend-item\" data-band=\"" << band.name << "\"><line x1=\"" << number(x)
            << "\" y1=\"" << number(y - 4) << "\" x2=\"" << number(x + stroke) << "\" y2=\""
            << number(y - 4) << "\" stroke=\"" << bandColours[b]
            << "\" stroke-width=\"3\"/><text x=\"" << number(x + stroke + gap) << "\" y=\""
            << number(y) << "\">" << label << "</text></g>\n";
        x += stroke + gap + textWidth(label, size) + between;
    }
    svg << "</g>\n";
}

// The SVG of the files, each read a second time; false when one of them could not be, after
// saying why on standard error. The charts are laid out as a grid, two captors a row, each with
// its means and its band powers (its mean powers, without a band power file) side by side.
bool drawAll(Source& means, Source& powers, Source* band, IndexSource& index, const Axis& meanAxis,
             const Axis& powerAxis, const std::string& unindexed, const PhysicalScale& scale,
             std::string& out) {
    CaptorTraces meanTraces, powerTraces;
    CaptorBandTraces bandTraces;
    BandLines bandLines;
    if (!traceAll(means, powers, band, index, meanAxis, powerAxis, scale, meanTraces, powerTraces,
                  bandTraces, bandLines)) {
        return false;
    }
    const Axis& longer = powers.lines > means.lines ? powerAxis : meanAxis;
    std::vector<YScale> scales;
    std::vector<LogScale> bandScales;
    for (std::size_t k = 0; k < captorCount; ++k) {
        scales.push_back(yScale(meanTraces[k]));
        if (band == nullptr) {
            scales.push_back(yScale(powerTraces[k]));
        } else {
            bandScales.push_back(logScale(bandTraces[k]));
        }
    }

    // The header: the title and the sources, then a line for each note there is.
    std::ostringstream svg;
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << number(svgWidth, 0)
        << "\" height=\"" << number(svgHeight, 0) << "\" viewBox=\"0 0 " << number(svgWidth, 0)
        << " " << number(svgHeight, 0) << "\" font-family=\"sans-serif\" font-size=\"11\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    const std::string title = band == nullptr ? "Captor means and mean powers per 2-second block"
                                              : "Captor means and band powers per 2-second block";
    headerLine(svg, "title", 22, 17, title, title, " font-weight=\"bold\"");
    double y = 40;
    std::vector<std::string> parts = {describe(means), describe(powers)};
    if (band != nullptr) {
        parts.push_back(describeBand(*band, bandLines));
    }
    // As many sources a line as it holds unsqueezed.
    std::vector<std::string> sources;
    for (const std::string& part : parts) {
        const std::string joined = sources.empty() ? part : sources.back() + "; " + part;
        if (!sources.empty() && textWidth(joined, 12) * 1.1 <= svgWidth - 24) {
            sources.back() = joined;
        } else {
            sources.push_back(part);
        }
    }
    for (std::size_t i = 0; i < sources.size(); ++i) {
        headerLine(svg, "sources", y += (i == 0 ? 0 : 15), 12, sources[i], sources[i], "");
    }
    if (band != nullptr) {
        drawLegend(svg, y += 18);
    }
    const std::string zero = zeroHeaderNote(scales, band == nullptr ? "y axes" : "mean axes");
    // The sources name the files at more length.
    const std::string warningText = means.lines == powers.lines
                                        ? ""
                                        : "Warning: " + xmlEscape(lengthWarning(means, powers, 60));
    std::vector<std::pair<std::string, std::string>> notes = {
        {"time-note", timeNote(longer, index)}};
    for (std::string& line : runsNote(longer)) {
        notes.emplace_back("runs", std::move(line));
    }
    // Files with no line yet (a run that has just started) draw empty charts, and say why.
    const std::string none =
        means.lines == 0 && powers.lines == 0
            ? xmlEscape(shortName(means.path, 60) + " and " + shortName(powers.path, 60) +
                        " hold no block yet: the charts are empty.")
            : "";
    // A band power file that has none of these blocks yet (it has just been added) draws empty
    // band charts, and says why.
    const std::string noBands =
        band != nullptr && bandLines.count == 0 && none.empty()
            ? xmlEscape(shortName(band->path, 60) +
                        " holds none of these blocks: the band charts are empty.")
            : "";
    notes.insert(notes.end(), {{"outliers", outlierNote(longer)},
                               {"unindexed", unindexed},
                               {"zero-note", zero},
                               {"empty", none},
                               {"band-empty", noBands}});
    for (const auto& [cls, text] : notes) {
        if (!text.empty()) {
            headerLine(svg, cls, y += 15, 11, text, text,
                       cls == "zero-note" || cls == "outliers" || cls == "empty" ||
                               cls == "band-empty"
                           ? " fill=\"#b00\""
                           : " fill=\"#555\"");
        }
    }
    if (!warningText.empty()) {
        headerLine(svg, "warning", y += 16, 12, warningText, warningText,
                   " font-weight=\"bold\" fill=\"#c00\"");
    }
    const double header = y + 10;
    const double panelHeight = (svgHeight - header - margin) / (captorCount / 2);
    const std::string unit = scale.factor == 0 ? "counts" : scale.unit;
    for (int captor = 0; captor < captorCount; ++captor) {
        const double top = header + (captor / 2) * panelHeight;
        const double left = margin + (captor % 2) * (2 * panelWidth + between);
        const std::string name = "Captor " + std::to_string(captor + 1);
        const auto k = static_cast<std::size_t>(captor);
        const std::size_t perCaptor = band == nullptr ? 2 : 1;
        drawPanel(svg, {left, top, panelWidth, panelHeight}, meanTraces[k], scales[perCaptor * k],
                  meanAxis, captor, "mean", name + ": mean", "mean (" + unit + ")");
        const Panel second{left + panelWidth, top, panelWidth, panelHeight};
        if (band == nullptr) {
            drawPanel(svg, second, powerTraces[k], scales[2 * k + 1], powerAxis, captor, "power",
                      name + ": mean power", "mean power (" + unit + "²)");
        } else {
            drawBandPanel(svg, second, bandTraces[k], bandScales[k], powerAxis, captor,
                          name + ": band powers", "band power (" + unit + "²)");
        }
    }
    // A rule between the two columns of captors.
    svg << "<line x1=\"" << number(margin + 2 * panelWidth + between / 2) << "\" y1=\""
        << number(header) << "\" x2=\"" << number(margin + 2 * panelWidth + between / 2)
        << "\" y2=\"" << number(svgHeight - margin) << "\" stroke=\"#ddd\"/>\n";
    svg << "</svg>\n";
    out = svg.str();
    return true;
}

// The length of the whole lines of the file at fd, size bytes long: up to its last line feed,
// unless what follows it is taken whole as it is (whole(tail)); all of it when it cannot be
// read from its end or its last line is too long to be one (the readings then say why).
std::uint64_t wholeLinesLength(int fd, std::uint64_t size,
                               const std::function<bool(std::string_view)>& whole,
                               std::size_t longest = longestLine) {
    std::string tail;
    char chunk[4096];
    for (std::uint64_t end = size; end > 0;) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, end));
        if (::pread(fd, chunk, count, static_cast<off_t>(end - count)) !=
            static_cast<ssize_t>(count)) {
            return size;
        }
        std::size_t at = count;
        while (at > 0 && chunk[at - 1] != '\n') {
            --at;
        }
        if (at > 0) {
            tail.insert(0, chunk + at, count - at);
            return whole(tail) ? size : end - count + at;
        }
        tail.insert(0, chunk, count);
        if (tail.size() > longest) {
            return size;
        }
        end -= count;
    }
    return whole(tail) ? size : 0;
}

// The first reading of the result file at path: its lines counted and checked, and when it was
// last changed; says why on standard error when it cannot be read or a line is wrong. Of a
// regular file, its whole lines are read, and a last line without its line feed only when whole
// is set or it is a whole line of values (of a band power file, only when it is one).
bool readSource(const std::string& path, Source& source, bool whole, bool band = false) {
    source.path = path;
    source.band = band;
    source.file.reset(std::fopen(path.c_str(), "rb"));
    if (!source.file) {
        reportFileError(path, errno);
        return false;
    }
    struct stat status {};
    if (::fstat(::fileno(source.file.get()), &status) != 0) {
        reportFileError(path, errno);
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        reportFileError(path, EISDIR);
        return false;
    }
    source.modified = status.st_mtime;
    LineReader reader;
    reader.file = source.file.get();
    if (S_ISREG(status.st_mode)) {
        source.limit = wholeLinesLength(
            ::fileno(source.file.get()), static_cast<std::uint64_t>(status.st_size),
            [whole, band](std::string_view tail) {
                ResultRecord values{};
                BandRecord bands{};
                std::int64_t block = 0;
                // A band line being written is left for the next plot: the others are
                // drawn without it.
                if (band) {
                    return tail.empty() || parseBandLine(tail, block, bands);
                }
                return whole || tail.empty() || parseLine(tail, values);
            },
            band ? longestBandLine : longestLine);
        source.partial = source.limit < static_cast<std::uint64_t>(status.st_size);
        reader.left = source.limit;
    }
    if (!S_ISREG(status.st_mode)) {
        // A pipe cannot be read twice: what comes through it is kept for the second reading.
        source.copy.reset(std::tmpfile());
        if (!source.copy) {
            reportFileError("temporary file", errno);
            return false;
        }
        reader.copy = source.copy.get();
    }
    reader.longest = band ? longestBandLine : longestLine;
    std::string_view line;
    for (std::size_t number = 1; reader.next(line); ++number) {
        if (band && number == 1) {
            if (line != bandHeader) {
                reportFileError(path + ":1", "not the header line line,captor1_" +
                                                 std::string(frequencyBands[0].name) +
                                                 ",...,captor" + std::to_string(captorCount) + "_" +
                                                 frequencyBands[bandCount - 1].name + " (" +
                                                 std::to_string(captorCount) + " captors, " +
                                                 std::to_string(bandCount) + " bands each)");
                return false;
            }
            continue;
        }
        if (band) {
            BandRecord values{};
            if (!checkBandLine(path, number, line, source.lastLine, source.lastLine, values)) {
                return false;
            }
        } else {
            ResultRecord values{};
            if (!checkLine(path, number, line, values)) {
                return false;
            }
        }
        ++source.lines;
    }
    if (reader.failed) {
        reportFileError(reader.copy != nullptr && !std::ferror(source.file.get()) ? "temporary file"
                                                                                  : path,
                        errno);
        return false;
    }
    return true;
}

// Opens the index at index.path for its readings. A missing index is no index unless it was
// asked for (required): then index.path is cleared. An index that is not a regular file (a pipe)
// is copied to an unnamed temporary file as it is first read. Says why on standard error when it
// cannot be opened. Of a regular file, its whole lines are read, and a last line without its line
// feed only when whole is set.
bool openIndex(IndexSource& index, bool required, bool whole) {
    index.file.reset(std::fopen(index.path.c_str(), "rb"));
    if (!index.file) {
        if (errno == ENOENT && !required) {
            index.path.clear();
            return true;
        }
        reportFileError(index.path, errno);
        return false;
    }
    struct stat status {};
    if (::fstat(::fileno(index.file.get()), &status) != 0) {
        reportFileError(index.path, errno);
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        reportFileError(index.path, EISDIR);
        return false;
    }
    if (S_ISREG(status.st_mode)) {
        index.limit =
            wholeLinesLength(::fileno(index.file.get()), static_cast<std::uint64_t>(status.st_size),
                             [whole](std::string_view tail) { return whole || tail.empty(); });
        index.partial = index.limit < static_cast<std::uint64_t>(status.st_size);
    } else {
        index.copy.reset(std::tmpfile());
        if (!index.copy) {
            reportFileError("temporary file", errno);
            return false;
        }
    }
    return true;
}

// Writes the plot to a temporary file beside path and renames it there, so that a write that
// fails (a full disk) leaves the plot there was, and a reader never sees half of one. An output
// that is not a regular file (a device, a pipe) is written in place. Says why on standard error
// when it cannot be written.
bool writeOutput(const std::string& path, const std::string& svg) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        FileDescriptor out(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        if (out.fd < 0 || !writeAllAndClose(out, svg)) {
            reportFileError(path, errno);
            return false;
        }
        return true;
    }
    const std::filesystem::path named(path);
    std::string temporary =
        (named.parent_path() / ("." + named.filename().string() + ".XXXXXX")).string();
    FileDescriptor out(::mkstemp(temporary.data()));
    if (out.fd < 0) {
        reportFileError(path, errno);
        return false;
    }
    // mkstemp's 0600, widened to what a file made by open would have.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const bool written = ::fchmod(out.fd, 0666 & ~mask) == 0 && writeAllAndClose(out, svg) &&
                         ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!written) {
        const int error = errno;
        ::unlink(temporary.c_str());
        reportFileError(path, error);
    }
    return written;
}

} // namespace

int main(int argc, char** argv) {
    // A tool that only reports its own failures waits for standard error, as a shell
    // command would.
    errorOutputSetProgram("captorplot", MessageWait::untilTaken);
    std::string averagePath = averageDataFileName;
    std::string powerPath = powerDataFileName;
    std::string outputPath = "captorplot.svg";
    IndexSource index;
    index.path = "blockIndex.csv";
    std::string bandPath = bandPowerFileName;
    bool local = false;
    bool indexGiven = false, bandGiven = false;
    PhysicalScaleOptions scaleOptions;
    std::vector<std::string_view> given;
    // --index and --no-index contradict each other, whichever comes first, and so do --band and
    // --no-band.
    const auto other = [](std::string_view option) -> std::string_view {
        return option == "--index"      ? "--no-index"
               : option == "--no-index" ? "--index"
               : option == "--band"     ? "--no-band"
               : option == "--no-band"  ? "--band"
                                        : "";
    };
    const auto contradicts = [&given, &other](std::string_view option) {
        return !other(option).empty() &&
               std::find(given.begin(), given.end(), other(option)) != given.end();
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        // The last of two would silently win over the first.
        if (std::find(given.begin(), given.end(), option) != given.end()) {
            reportFileError(option, "given twice; give it once");
            errorOutputWrite(usage);
            return exitUsage;
        }
        if (contradicts(option)) {
            const std::string_view with = option.substr(0, 5) == "--no-" ? other(option) : option;
            reportError(std::string(with) + " and --no-" + std::string(with.substr(2)) +
                        ": give one of them, not both");
            errorOutputWrite(usage);
            return exitUsage;
        }
        given.push_back(option);
        if (option == "--help" || option == "-h") {
            std::fwrite(usage.data(), 1, usage.size(), stdout);
            return 0;
        }
        if (option == "--version") {
            std::fputs("captorplot " CAPTORPIPE_VERSION "\n", stdout);
            return 0;
        }
        if (option == "--local") {
            local = true;
            continue;
        }
        if (option == "--no-index") {
            index.path.clear();
            indexGiven = false;
            continue;
        }
        if (option == "--no-band") {
            bandPath.clear();
            bandGiven = false;
            continue;
        }
        std::string* target = option == "--average"  ? &averagePath
                              : option == "--power"  ? &powerPath
                              : option == "--output" ? &outputPath
                              : option == "--index"  ? &index.path
                              : option == "--band"   ? &bandPath
                              : option == "--scale"  ? &scaleOptions.scale.emplace()
                              : option == "--unit"   ? &scaleOptions.unit.emplace()
                              : option == "--vref"   ? &scaleOptions.vref.emplace()
                              : option == "--gain"   ? &scaleOptions.gain.emplace()
                                                     : nullptr;
        if (target == nullptr || i + 1 >= argc) {
            reportFileError(option, "unknown option or missing value");
            errorOutputWrite(usage);
            return exitUsage;
        }
        *target = argv[++i];
        indexGiven = indexGiven || target == &index.path;
        bandGiven = bandGiven || target == &bandPath;
    }
    PhysicalScale scale;
    std::string scaleError;
    if (!physicalScaleFrom(scaleOptions, scale, scaleError)) {
        reportError(scaleError);
        errorOutputWrite(usage);
        return exitUsage;
    }
    // A recording that runs appends a block's power line, then its average line, its index line
    // and its band power line. Read in the other order, each up to its whole lines, the files
    // are in step but for a block being appended between two readings: then they are read again
    // a little later, as often as tries allows, and what is still out of step (a line lost, a
    // last line without its line feed) is taken as it is. Band lines past the lines the other
    // files hold are left out.
    constexpr int tries = 10;
    const std::string indexPath = index.path;
    Source means, powers, band;
    Axis meanAxis, ownPowerAxis;
    std::string unindexed;
    bool hasBand = false;
    for (int attempt = 1;; ++attempt) {
        bool last = attempt == tries;
        band = Source();
        hasBand = false;
        if (!bandPath.empty()) {
            // A missing band power file, unless it was asked for, is an older directory's: the
            // mean powers are drawn.
            struct stat status {};
            hasBand = bandGiven || ::stat(bandPath.c_str(), &status) == 0 || errno != ENOENT;
            if (hasBand && !readSource(bandPath, band, last, true)) {
                return 1;
            }
        }
        index = IndexSource();
        index.path = indexPath;
        index.local = local;
        if (!index.path.empty() && !openIndex(index, indexGiven, last)) {
            return 1;
        }
        means = Source();
        powers = Source();
        // Both read, so that each says what is wrong with it.
        const bool meansRead = readSource(averagePath, means, last);
        const bool powersRead = readSource(powerPath, powers, last);
        if (!meansRead || !powersRead) {
            return 1;
        }
        // What comes through a pipe is read once.
        last = last || index.copy || means.copy || powers.copy || band.copy;
        if (!last && (index.partial || means.partial || powers.partial || band.partial)) {
            ::usleep(50000);
            continue;
        }
        if (!layOut(index, means, powers, chartWidth, meanAxis, ownPowerAxis, unindexed)) {
            return 1;
        }
        const bool inStep =
            means.lines == powers.lines &&
            (index.lastLine == 0 || index.lastLine >= static_cast<std::int64_t>(means.lines)) &&
            (!hasBand || band.lastLine >= static_cast<std::int64_t>(means.lines));
        if (inStep || last) {
            break;
        }
        ::usleep(50000);
    }
    // The files share an axis unless their lengths differ.
    const Axis& powerAxis = means.lines == powers.lines ? meanAxis : ownPowerAxis;
    // Each block has one line in each file: a different count means that something was lost or
    // added, and the two charts of a captor may not show the same blocks.
    if (means.lines != powers.lines) {
        reportError(lengthWarning(means, powers, std::string::npos));
    }
    std::string svg;
    if (!drawAll(means, powers, hasBand ? &band : nullptr, index, meanAxis, powerAxis, unindexed,
                 scale, svg)) {
        return 1;
    }
    // "-" is standard output, as in the other tools.
    if (outputPath == "-") {
        if (!writeAll(STDOUT_FILENO, svg)) {
            reportFileError("standard output", errno);
            return 1;
        }
        return 0;
    }
    return writeOutput(outputPath, svg) ? 0 : 1;
}

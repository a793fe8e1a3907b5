// captorplot: draws averageData.csv and powerData.csv as one self-contained SVG file, a chart of
// the mean and one of the mean power per block for each captor, against the blocks' clock time
// when blockIndex.csv gives it, else against their signal time.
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
#include "blockIndexReader.hpp"
#include "errorOutput.hpp"
#include "fileDescriptor.hpp"
#include "fileGestion.hpp"
#include "liveStatus.hpp"
#include "physicalScale.hpp"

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
    "                  [--local] [--output FILE]\n"
    "                  [--scale FACTOR [--unit UNIT] | --vref VOLTS --gain G]\n"
    "       captorplot -h | --help | --version\n"
    "Draws the captor means and mean powers of captorpipe's result files as one\n"
    "SVG file.\n"
    "  --average FILE  the means (default averageData.csv)\n"
    "  --power FILE    the mean powers (default powerData.csv)\n"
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

constexpr double secondsPerBlock = 2.0;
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

// The lines of a file, read in chunks: what it holds at a time is a chunk and a line, whatever
// the file's length. Each chunk is also written to copy when one is given.
struct LineReader {
    std::FILE* file = nullptr;
    std::FILE* copy = nullptr;
    std::vector<char> buffer = std::vector<char>(64 * 1024);
    std::size_t begin = 0, end = 0;
    std::string carried; // a line that runs past the chunk
    bool failed = false; // a read or a copy failed; errno says why
    // The bytes still to be read: a file being appended is read up to where it was measured.
    std::uint64_t left = std::numeric_limits<std::uint64_t>::max();

    // The next line, without its line feed; a last line without one counts. A line longer than
    // longestLine comes back cut, and fails to parse. False at the end or after a failure.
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
            carried.append(from, std::min(length, longestLine + 1 -
                                                      std::min(carried.size(), longestLine + 1)));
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

// Checks line number of path; says why on standard error when it is not a line of captorCount
// finite values.
bool checkLine(const std::string& path, std::size_t number, std::string_view line,
               ResultRecord& values) {
    if (!parseLine(line, values)) {
        // What a file edited or converted elsewhere is likely to hold, said as such.
        const std::string what = line.empty() ? ": a blank line"
                                 : line.find('\r') != std::string_view::npos
                                     ? ": it holds a carriage return (a CRLF line end?)"
                                 : line.find('\t') != std::string_view::npos
                                     ? ": it holds a tab, where values are separated by \" , \""
                                     : "";
        reportFileError(path + ":" + std::to_string(number),
                        "not a line of " + std::to_string(captorCount) + " values" + what);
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

// One chart: axes, ticks, labels and the series of one captor.
void drawPanel(std::ostringstream& svg, const Panel& panel, const std::vector<Trace>& traces,
               const YScale& scale, const Axis& axis, int captor, const std::string& kind,
               const std::string& title, const std::string& yLabel) {
    const double left = panel.x + chartLeft, right = panel.x + panel.width - chartRight;
    const double top = panel.y + chartTop, bottom = panel.y + panel.height - chartBottom;
    const double low = scale.low, high = scale.high;
    auto py = [&](double v) {
        return scale.wide ? bottom - (bottom - top) * ((v / 2 - low / 2) / (high / 2 - low / 2))
                          : bottom - (bottom - top) * (v - low) / (high - low);
    };

    svg << "<g class=\"panel\" data-captor=\"" << captor + 1 << "\" data-kind=\"" << kind
        << "\">\n";
    svg << "<text x=\"" << number(panel.x + panel.width / 2) << "\" y=\"" << number(panel.y + 13)
        << "\" text-anchor=\"middle\" font-weight=\"bold\">" << title << "</text>\n";
    svg << "<rect x=\"" << number(left) << "\" y=\"" << number(top) << "\" width=\""
        << number(right - left) << "\" height=\"" << number(bottom - top)
        << "\" fill=\"none\" stroke=\"#999\"/>\n";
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
    drawXAxis(svg, axis, left, top, bottom);
    svg << "<text class=\"x-label\" x=\"" << number((left + right) / 2) << "\" y=\""
        << number(bottom + 27) << "\" text-anchor=\"middle\">" << xAxisLabel(axis) << "</text>\n";
    svg << "<text class=\"y-label\" transform=\"translate(" << number(panel.x + 11) << " "
        << number((top + bottom) / 2) << ") rotate(-90)\" text-anchor=\"middle\">" << yLabel
        << "</text>\n";
    for (std::size_t t = 0; t < traces.size(); ++t) {
        const std::string id =
            kind + "-" + std::to_string(captor + 1) + (t == 0 ? "" : "-" + std::to_string(t + 1));
        svg << "<polyline id=\"" << id << "\" class=\"series\" data-captor=\"" << captor + 1
            << "\" data-kind=\"" << kind << "\" data-segment=\"" << traces[t].segment + 1
            << "\" fill=\"none\" stroke=\"" << colours[static_cast<std::size_t>(captor)]
            << "\" stroke-width=\"1.2\" points=\"";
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
    // Over the series, which would hide them.
    drawSegmentLabels(svg, axis, left, top);
    svg << "</g>\n";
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

// The third reading of the result files and the index: the lines of both files drawn on their
// axes, in step. Says why on standard error when a file cannot be read or has changed.
bool traceAll(Source& means, Source& powers, IndexSource& index, const Axis& meanAxis,
              const Axis& powerAxis, const PhysicalScale& scale, CaptorTraces& meanTraces,
              CaptorTraces& powerTraces) {
    for (Source* source : {&means, &powers}) {
        if (!rewind(source->copy ? source->copy.get() : source->file.get(), source->path)) {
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

// The header's note on the axes that leave out zero, said once for all panels; "" when none
// does.
std::string zeroHeaderNote(const std::vector<YScale>& scales) {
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
    return (count == scales.size() ? "All " + all + " y axes leave"
            : count == 1           ? "1 of the " + all + " y axes leaves"
                                   : std::to_string(count) + " of the " + all + " y axes leave") +
           " out zero, marked by a break in the axis: " + (count == 1 ? "it spans" : "each spans") +
           " only " + span + " of its end farthest from zero, so small changes look large.";
}

// The SVG of both files, each read a second time; false when one of them could not be, after
// saying why on standard error. The charts are laid out as a grid, two captors a row, each with
// its means and its powers side by side.
bool drawAll(Source& means, Source& powers, IndexSource& index, const Axis& meanAxis,
             const Axis& powerAxis, const std::string& unindexed, const PhysicalScale& scale,
             std::string& out) {
    CaptorTraces meanTraces, powerTraces;
    if (!traceAll(means, powers, index, meanAxis, powerAxis, scale, meanTraces, powerTraces)) {
        return false;
    }
    const Axis& longer = powers.lines > means.lines ? powerAxis : meanAxis;
    std::vector<YScale> scales;
    for (std::size_t k = 0; k < captorCount; ++k) {
        scales.push_back(yScale(meanTraces[k]));
        scales.push_back(yScale(powerTraces[k]));
    }

    // The header: the title and the sources, then a line for each note there is.
    std::ostringstream svg;
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << number(svgWidth, 0)
        << "\" height=\"" << number(svgHeight, 0) << "\" viewBox=\"0 0 " << number(svgWidth, 0)
        << " " << number(svgHeight, 0) << "\" font-family=\"sans-serif\" font-size=\"11\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    headerLine(svg, "title", 22, 17, "Captor means and mean powers per 2-second block",
               "Captor means and mean powers per 2-second block", " font-weight=\"bold\"");
    double y = 40;
    const std::string meanSource = describe(means), powerSource = describe(powers);
    const std::string sources = meanSource + "; " + powerSource;
    if (textWidth(sources, 12) > svgWidth - 24) {
        headerLine(svg, "sources", y, 12, meanSource, meanSource, "");
        headerLine(svg, "sources", y += 15, 12, powerSource, powerSource, "");
    } else {
        headerLine(svg, "sources", y, 12, sources, sources, "");
    }
    const std::string zero = zeroHeaderNote(scales);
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
    notes.insert(notes.end(), {{"outliers", outlierNote(longer)},
                               {"unindexed", unindexed},
                               {"zero-note", zero},
                               {"empty", none}});
    for (const auto& [cls, text] : notes) {
        if (!text.empty()) {
            headerLine(svg, cls, y += 15, 11, text, text,
                       cls == "zero-note" || cls == "outliers" || cls == "empty"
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
        drawPanel(svg, {left, top, panelWidth, panelHeight}, meanTraces[k], scales[2 * k], meanAxis,
                  captor, "mean", name + ": mean", "mean (" + unit + ")");
        drawPanel(svg, {left + panelWidth, top, panelWidth, panelHeight}, powerTraces[k],
                  scales[2 * k + 1], powerAxis, captor, "power", name + ": mean power",
                  "mean power (" + unit + "²)");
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
                               const std::function<bool(std::string_view)>& whole) {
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
        if (tail.size() > longestLine) {
            return size;
        }
        end -= count;
    }
    return whole(tail) ? size : 0;
}

// The first reading of the result file at path: its lines counted and checked, and when it was
// last changed; says why on standard error when it cannot be read or a line is wrong. Of a
// regular file, its whole lines are read, and a last line without its line feed only when whole
// is set or it is a whole line of values.
bool readSource(const std::string& path, Source& source, bool whole) {
    source.path = path;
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
        source.limit = wholeLinesLength(::fileno(source.file.get()),
                                        static_cast<std::uint64_t>(status.st_size),
                                        [whole](std::string_view tail) {
                                            ResultRecord values{};
                                            return whole || tail.empty() || parseLine(tail, values);
                                        });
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
    std::string_view line;
    while (reader.next(line)) {
        ResultRecord values{};
        if (!checkLine(path, source.lines + 1, line, values)) {
            return false;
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
    bool local = false;
    bool indexGiven = false;
    PhysicalScaleOptions scaleOptions;
    std::vector<std::string_view> given;
    // --index and --no-index contradict each other, whichever comes first.
    const auto contradicts = [&given](std::string_view option) {
        const std::string_view other = option == "--no-index" ? "--index" : "--no-index";
        return std::find(given.begin(), given.end(), other) != given.end();
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        // The last of two would silently win over the first.
        if (std::find(given.begin(), given.end(), option) != given.end()) {
            reportFileError(option, "given twice; give it once");
            errorOutputWrite(usage);
            return exitUsage;
        }
        if ((option == "--index" || option == "--no-index") && contradicts(option)) {
            reportError("--index and --no-index: give one of them, not both");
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
        std::string* target = option == "--average"  ? &averagePath
                              : option == "--power"  ? &powerPath
                              : option == "--output" ? &outputPath
                              : option == "--index"  ? &index.path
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
    }
    PhysicalScale scale;
    std::string scaleError;
    if (!physicalScaleFrom(scaleOptions, scale, scaleError)) {
        reportError(scaleError);
        errorOutputWrite(usage);
        return exitUsage;
    }
    // A recording that runs appends a block's power line, then its average line, then its index
    // line. Read in the other order, each up to its whole lines, the files are in step but for
    // a block being appended between two readings: then they are read again a little later, as
    // often as tries allows, and what is still out of step (a line lost, a last line without its
    // line feed) is taken as it is.
    constexpr int tries = 10;
    const std::string indexPath = index.path;
    Source means, powers;
    Axis meanAxis, ownPowerAxis;
    std::string unindexed;
    for (int attempt = 1;; ++attempt) {
        bool last = attempt == tries;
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
        last = last || index.copy || means.copy || powers.copy;
        if (!last && (index.partial || means.partial || powers.partial)) {
            ::usleep(50000);
            continue;
        }
        if (!layOut(index, means, powers, chartWidth, meanAxis, ownPowerAxis, unindexed)) {
            return 1;
        }
        const bool inStep =
            means.lines == powers.lines &&
            (index.lastLine == 0 || index.lastLine >= static_cast<std::int64_t>(means.lines));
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
    if (!drawAll(means, powers, index, meanAxis, powerAxis, unindexed, scale, svg)) {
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

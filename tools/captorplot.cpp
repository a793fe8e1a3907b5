// captorplot: draws averageData.csv and powerData.csv as one self-contained SVG file, a chart of
// the mean and one of the mean power per block for each captor, against the blocks' clock time
// when blockIndex.csv gives it, else against their signal time.
//
// DESIGN: the x axis is cut into segments (a run, a replay, lines with no index line), each on a
// time scale of its own, one after another with a gap between them. What is not guaranteed: the
// gaps are not to scale, and a segment too short to be seen is widened, so times in two segments
// cannot be compared by their distance; a run label or tick label with no room is left out (the
// header lists the runs, as far as one line holds them); the widths of texts are estimated from
// their characters, not measured.
#include "blockIndexReader.hpp"
#include "errorOutput.hpp"
#include "fileGestion.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr std::string_view usage =
    "usage: captorplot [--average FILE] [--power FILE] [--index FILE | --no-index] [--local]\n"
    "                  [--output FILE]\n"
    "       captorplot -h | --help | --version\n"
    "Draws the captor means and mean powers of captorpipe's result files as one SVG file.\n"
    "  --average FILE  the means (default averageData.csv)\n"
    "  --power FILE    the mean powers (default powerData.csv)\n"
    "  --index FILE    the block index that gives the blocks' clock time (default\n"
    "                  blockIndex.csv, when it is there)\n"
    "  --no-index      draw against the block number, whatever the index says\n"
    "  --local         clock time in the local zone (default UTC)\n"
    "  --output FILE   the SVG file to write (default captorplot.svg)\n"
    "  -h, --help      print this and exit\n"
    "  --version       print the version\n"
    "Exit status: 0 done, 1 a file cannot be read or written, or a line of one is wrong,\n"
    "64 a bad option.\n";

// The status of a usage error, the same in all the project's programs (EX_USAGE).
constexpr int exitUsage = 64;

constexpr double secondsPerBlock = 2.0;
// A colour of its own for each captor, captor 1 first.
constexpr const char* colours[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728",
                                   "#9467bd", "#8c564b", "#e377c2", "#17becf"};
static_assert(std::size(colours) == captorCount, "one colour per captor");

using Series = std::vector<ResultRecord>;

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

// The lines of the result file at path; says why on standard error when it cannot be read or a
// line is not one of values.
bool readSeries(const std::string& path, Series& series) {
    std::ifstream in(path);
    if (!in) {
        reportFileError(path, errno);
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        ResultRecord values{};
        if (!parseLine(line, values)) {
            reportFileError(path + ":" + std::to_string(number),
                            "not a line of " + std::to_string(captorCount) + " values");
            return false;
        }
        series.push_back(values);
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

// The length of the well-formed UTF-8 sequence that starts text, 0 when there is none.
std::size_t utf8Length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = lead < 0x80   ? 1
                         : lead < 0xc2 ? 0
                         : lead < 0xe0 ? 2
                         : lead < 0xf0 ? 3
                         : lead < 0xf5 ? 4
                                       : 0;
    if (length == 0 || length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) {
            return 0;
        }
    }
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    if ((lead == 0xe0 && byte(1) < 0xa0) || (lead == 0xed && byte(1) >= 0xa0) ||
        (lead == 0xf0 && byte(1) < 0x90) || (lead == 0xf4 && byte(1) >= 0x90)) {
        return 0;
    }
    return length;
}

// Text for an XML attribute or element: file names may hold any byte, and what XML does not
// allow (control characters, bytes that are not UTF-8) shows as '?'.
std::string xmlEscape(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        const std::size_t length = utf8Length(text.substr(at));
        if (length > 1) {
            out += text.substr(at, length);
            at += length;
            continue;
        }
        ++at;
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
            out += length == 0 || static_cast<unsigned char>(c) < 0x20 ? '?' : c;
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

// How the x axis places a result line.
enum class Stretch {
    clock,     // a run recorded from a device or a pipe: the clock time of its blocks
    replay,    // a run replayed from a file: signal time in the replay, its block number × 2 s
    unindexed, // a line with no index line, or no index at all: its line number × 2 s
};

// Consecutive result lines drawn on one time scale of their own: a run, a replay, or lines with
// no index line. Between two segments the axis leaves a gap, which stands for any length of time.
struct Segment {
    Stretch stretch = Stretch::unindexed;
    double t0 = 0, t1 = 0; // the time at its left and right edges, in seconds
    double x0 = 0, x1 = 0; // its left and right edges, in pixels from the chart's left
    double scale = 1;      // pixels per second
    std::string name;      // the run's start time or the replay's input, for the header
};

struct Axis {
    std::vector<Segment> segments;
    std::vector<double> times;          // each line's time, in its segment's terms
    std::vector<std::size_t> segmentOf; // each line's segment
    std::vector<std::size_t> pieceOf;   // each line's stretch of unbroken line: a segment, or a
                                        // part of one between two pauses of the input
    double clockStep = 60;              // tick step of the clock segments
    double blockStep = 1;               // tick step of the others
    bool blockHours = false;            // the others' ticks as h:mm:ss
    bool local = false;                 // clock time in the local zone, not UTC
    bool indexed = false;               // drawn from an index

    double x(std::size_t line) const {
        const Segment& segment = segments[segmentOf[line]];
        return segment.x0 + (times[line] - segment.t0) * segment.scale;
    }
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

// A clock tick: hh:mm, or hh:mm:ss for steps under a minute; the date (mm-dd) at midnight and for
// steps of days.
std::string clockTickLabel(double seconds, double step, bool local) {
    const std::tm time = civil(std::round(seconds), local);
    char text[48];
    if (step >= 86400 || (time.tm_hour == 0 && time.tm_min == 0 && time.tm_sec == 0)) {
        std::snprintf(text, sizeof text, "%02d-%02d", time.tm_mon + 1, time.tm_mday);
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

// The x axis of lines result lines, width pixels wide. index holds the index lines whose line
// numbers are at most lines, or is null when there is no index.
Axis buildAxis(std::size_t lines, const std::vector<BlockIndexEntry>* index, double width,
               bool local) {
    Axis axis;
    axis.local = local;
    axis.indexed = index != nullptr;
    std::vector<const BlockIndexEntry*> byLine(lines, nullptr);
    if (index != nullptr) {
        for (const BlockIndexEntry& entry : *index) {
            if (entry.line <= static_cast<std::int64_t>(lines)) {
                byLine[static_cast<std::size_t>(entry.line - 1)] = &entry;
            }
        }
    }
    const BlockIndexEntry* previous = nullptr;
    for (std::size_t i = 0; i < lines; ++i) {
        const BlockIndexEntry* entry = byLine[i];
        const Stretch stretch = entry == nullptr                 ? Stretch::unindexed
                                : entry->kind == InputKind::file ? Stretch::replay
                                                                 : Stretch::clock;
        double start = static_cast<double>(i) * secondsPerBlock;
        double time = start + secondsPerBlock;
        if (stretch == Stretch::replay) {
            start = static_cast<double>(entry->block - 1) * secondsPerBlock;
            time = start + secondsPerBlock;
        } else if (stretch == Stretch::clock) {
            start = static_cast<double>(entry->first) / 1000;
            time = static_cast<double>(entry->last) / 1000;
        }
        // A run goes on while its blocks follow one another in time: a clock set back, or a
        // block number that does not grow, starts a segment of its own.
        const bool goesOn =
            !axis.segments.empty() && axis.segments.back().stretch == stretch &&
            (entry == nullptr ||
             (previous != nullptr && previous->run == entry->run && previous->kind == entry->kind &&
              previous->input == entry->input && start >= axis.times.back()));
        if (!goesOn) {
            Segment segment;
            segment.stretch = stretch;
            segment.t0 = start;
            segment.t1 = time;
            if (stretch == Stretch::clock) {
                segment.name = dateTime(start, local);
            } else if (stretch == Stretch::replay) {
                segment.name = entry->input;
            }
            axis.segments.push_back(segment);
        }
        // Within a run, a pause of the input breaks the line: no block is drawn where none was.
        const bool pause = goesOn && start - axis.times.back() > secondsPerBlock;
        axis.pieceOf.push_back(
            axis.pieceOf.empty() ? 0 : axis.pieceOf.back() + (goesOn && !pause ? 0 : 1));
        Segment& segment = axis.segments.back();
        segment.t1 = std::max(segment.t1, time);
        axis.times.push_back(time);
        axis.segmentOf.push_back(axis.segments.size() - 1);
        previous = entry;
    }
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
            const double step = clockTickStep(span / 4);
            const double offset = zoneOffset(segment.t0, local);
            axis.clockStep = step;
            segment.t0 = std::floor((segment.t0 + offset) / step) * step - offset;
            segment.t1 = std::max(std::ceil((segment.t1 + offset) / step) * step - offset,
                                  segment.t0 + step);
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
    // Tick labels at least 80 pixels apart.
    const double minimum = 80 / scale;
    axis.clockStep = clockTickStep(minimum);
    axis.blockStep = axis.blockHours ? clockStep(4 * minimum) : niceStep(4 * minimum);
    return axis;
}

// The x axis's label: what its time is, for each kind of segment it has.
std::string xAxisLabel(const Axis& axis) {
    bool clock = false, replay = false, unindexed = false;
    std::vector<std::string> zones;
    for (const Segment& segment : axis.segments) {
        clock = clock || segment.stretch == Stretch::clock;
        replay = replay || segment.stretch == Stretch::replay;
        unindexed = unindexed || segment.stretch == Stretch::unindexed;
        if (segment.stretch == Stretch::clock) {
            const std::string zone = zoneName(civil(segment.t0, axis.local), axis.local);
            if (std::find(zones.begin(), zones.end(), zone) == zones.end()) {
                zones.push_back(zone);
            }
        }
    }
    const std::string unit = axis.blockHours ? " (h:mm:ss)" : " (s)";
    const std::string blocks = replay && unindexed ? "replays, no index"
                               : replay            ? "replays"
                                                   : "no index";
    if (!clock) {
        return (replay ? blocks + ": " : "") + "signal time = blocks × 2 s" + unit;
    }
    std::string label = "clock time, ";
    for (std::size_t i = 0; i < zones.size(); ++i) {
        label += (i == 0 ? "" : "/") + zones[i];
    }
    label += axis.clockStep < 60 ? " (hh:mm:ss)" : " (hh:mm)";
    if (replay || unindexed) {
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

// The lines of one captor's series. A pixel column that would hold more than two blocks keeps
// only the lowest and the highest of them, in the order they came: the line looks the same, every
// spike stays visible, and the file does not grow with the length of the recording. A line breaks
// at a segment's start and at a pause, where that leaves a pixel and a half or more.
std::vector<Trace> envelope(const Series& series, int captor, const Axis& axis) {
    std::vector<Trace> traces;
    std::size_t groupStart = 0; // the first point of the current column in the last trace
    bool started = false;
    long column = 0;
    for (std::size_t line = 0; line < series.size(); ++line) {
        const double value = series[line][static_cast<std::size_t>(captor)];
        if (!std::isfinite(value)) {
            continue;
        }
        const Point point{axis.x(line), value};
        const auto at = static_cast<long>(std::floor(point.x));
        if (!started || at != column) {
            started = true;
            column = at;
            // A break narrower than a pixel and a half would not show: the line goes on.
            if (traces.empty() || (traces.back().piece != axis.pieceOf[line] &&
                                   point.x - traces.back().points.back().x >= 1.5)) {
                traces.push_back(Trace{axis.segmentOf[line], axis.pieceOf[line], {}});
            }
            groupStart = traces.back().points.size();
            traces.back().points.push_back(point);
            continue;
        }
        std::vector<Point>& points = traces.back().points;
        // The column's points are its first one, then at most its lowest and highest so far.
        std::vector<Point> group(points.begin() + static_cast<std::ptrdiff_t>(groupStart),
                                 points.end());
        group.push_back(point);
        if (group.size() > 2) {
            auto [low, high] =
                std::minmax_element(group.begin(), group.end(), [](const Point& a, const Point& b) {
                    return a.value < b.value;
                });
            const Point first = low->x < high->x ? *low : *high;
            const Point second = low->x < high->x ? *high : *low;
            group = {first, second};
        }
        points.resize(groupStart);
        points.insert(points.end(), group.begin(), group.end());
    }
    return traces;
}

// What a segment's start says in a chart, in at most room pixels of text of size 9; "" when
// nothing fits.
std::string segmentLabel(const Segment& segment, double room) {
    const auto fits = [&](const std::string& text) { return textWidth(text, 9) <= room; };
    std::vector<std::string> choices;
    if (segment.stretch == Stretch::clock) {
        // The date and time, then the time alone ("run 2025-12-22 14:00:00 UTC", "14:00:00").
        choices = {"run " + segment.name, segment.name, segment.name.substr(11),
                   segment.name.substr(11, 8)};
    } else if (segment.stretch == Stretch::replay) {
        const double characters = room / (9 * 0.58);
        choices = {"replay of " + segment.name,
                   "replay of " + shortName(segment.name, static_cast<std::size_t>(
                                                              std::max(0.0, characters - 10)))};
    } else {
        choices = {"no index"};
    }
    for (const std::string& choice : choices) {
        if (fits(choice) &&
            characterCount(choice) > (segment.stretch == Stretch::replay ? 12 : 0)) {
            return choice;
        }
    }
    return "";
}

// The start of each segment, written where it has room: runs and replays first, then the
// stretches without an index (the header names them all).
void drawSegmentLabels(std::ostringstream& svg, const Axis& axis, double left, double right,
                       double top) {
    if (!axis.indexed) {
        return;
    }
    std::vector<std::pair<double, double>> taken;            // the spans of the labels written
    std::vector<std::pair<std::size_t, std::string>> labels; // by segment
    for (const bool unindexed : {false, true}) {
        for (std::size_t s = 0; s < axis.segments.size(); ++s) {
            const Segment& segment = axis.segments[s];
            if ((segment.stretch == Stretch::unindexed) != unindexed) {
                continue;
            }
            // Its room runs to the next segment, the next label written, or the chart's right
            // edge.
            const double from = left + segment.x0 + 3;
            double to =
                s + 1 < axis.segments.size() ? left + axis.segments[s + 1].x0 - 3 : right - 2;
            bool clear = true;
            for (const auto& [start, end] : taken) {
                if (start >= from) {
                    to = std::min(to, start - 6);
                } else if (end + 6 > from) {
                    clear = false;
                }
            }
            const std::string label = clear ? segmentLabel(segment, to - from) : "";
            if (label.empty()) {
                continue;
            }
            taken.emplace_back(from, from + textWidth(label, 9));
            labels.emplace_back(s, label);
        }
    }
    // In the order of the axis.
    std::sort(labels.begin(), labels.end());
    for (const auto& [s, label] : labels) {
        svg << "<text class=\"segment-label\" data-segment=\"" << s + 1 << "\" x=\""
            << number(left + axis.segments[s].x0 + 3) << "\" y=\"" << number(top + 11)
            << "\" font-size=\"9\" fill=\"#444\" stroke=\"white\" stroke-width=\"3\" "
            << "paint-order=\"stroke\">" << xmlEscape(label) << "</text>\n";
    }
}

// The ticks and labels of the x axis, and the gaps and start labels of its segments.
void drawXAxis(std::ostringstream& svg, const Axis& axis, double left, double right, double top,
               double bottom) {
    // The gaps, each a shaded band; a gap narrower than a pixel is only a break in the lines.
    for (std::size_t s = 1; s < axis.segments.size(); ++s) {
        const double from = left + axis.segments[s - 1].x1, to = left + axis.segments[s].x0;
        if (to - from >= 1) {
            svg << "<rect class=\"gap\" x=\"" << number(from) << "\" y=\"" << number(top)
                << "\" width=\"" << number(to - from) << "\" height=\"" << number(bottom - top)
                << "\" fill=\"#e8e8e8\"/>\n";
        }
    }
    double lastTick = -1e9, lastMark = -1e9;
    for (const Segment& segment : axis.segments) {
        const bool clock = segment.stretch == Stretch::clock;
        const double step = clock ? axis.clockStep : axis.blockStep;
        const double offset = clock ? zoneOffset(segment.t0, axis.local) : 0;
        const double end = segment.t0 + (segment.x1 - segment.x0) / segment.scale;
        // A segment too narrow for two ticks has none: its start says when it is.
        if (axis.segments.size() > 1 && segment.x1 - segment.x0 < 40) {
            continue;
        }
        for (double k = std::ceil((segment.t0 + offset) / step - 1e-9);; ++k) {
            const double t = k * step - offset;
            if (t > end + step * 1e-6) {
                break;
            }
            const double x = left + segment.x0 + (t - segment.t0) * segment.scale;
            const std::string label = clock             ? clockTickLabel(t, step, axis.local)
                                      : axis.blockHours ? clockLabel(t)
                                                        : tickLabel(t, step);
            // Marks at least eight pixels apart, labels where they do not run into one another.
            if (x - lastMark < 8) {
                continue;
            }
            lastMark = x;
            svg << "<line x1=\"" << number(x) << "\" y1=\"" << number(bottom) << "\" x2=\""
                << number(x) << "\" y2=\"" << number(bottom + 4) << "\" stroke=\"#999\"/>\n";
            const double half = textWidth(label, 11) / 2 + 4;
            if (x - half >= lastTick) {
                svg << "<text class=\"x-tick\" x=\"" << number(x) << "\" y=\""
                    << number(bottom + 16) << "\" text-anchor=\"middle\">" << label << "</text>\n";
                lastTick = x + half;
            }
        }
    }
    drawSegmentLabels(svg, axis, left, right, top);
}

// One chart: axes, ticks, labels and the series of one captor.
void drawPanel(std::ostringstream& svg, const Panel& panel, const Series& series, const Axis& axis,
               int captor, const std::string& kind, const std::string& title,
               const std::string& yLabel) {
    const double left = panel.x + 90, right = panel.x + panel.width - 20;
    const double top = panel.y + 36, bottom = panel.y + panel.height - 38;
    const std::vector<Trace> traces = envelope(series, captor, axis);

    double low = 0, high = 1;
    bool first = true;
    for (const Trace& trace : traces) {
        for (const Point& point : trace.points) {
            low = first ? point.value : std::min(low, point.value);
            high = first ? point.value : std::max(high, point.value);
            first = false;
        }
    }
    if (high - low < 1e-9 * std::max(1.0, std::fabs(high))) {
        const double pad = std::max(1.0, std::fabs(high) * 0.1);
        low -= pad;
        high += pad;
    }
    const double yStep = niceStep(high - low);
    low = std::floor(low / yStep) * yStep;
    high = std::ceil(high / yStep) * yStep;

    auto py = [&](double v) { return bottom - (bottom - top) * (v - low) / (high - low); };

    svg << "<g class=\"panel\" data-captor=\"" << captor + 1 << "\" data-kind=\"" << kind
        << "\">\n";
    svg << "<text x=\"" << number(panel.x + panel.width / 2) << "\" y=\"" << number(panel.y + 14)
        << "\" text-anchor=\"middle\" font-weight=\"bold\">" << title << "</text>\n";
    // An axis that does not start at zero magnifies small changes: say so, and by how much.
    if (low > 0 || high < 0) {
        const double spanPercent = 100 * (high - low) / std::max(std::fabs(low), std::fabs(high));
        svg << "<text class=\"note\" x=\"" << number(panel.x + panel.width / 2) << "\" y=\""
            << number(panel.y + 28) << "\" text-anchor=\"middle\" font-size=\"10\" fill=\"#b00\">"
            << (low > 0 ? "y axis does not start at zero: it spans "
                        : "y axis does not reach zero: it spans ")
            << percentLabel(spanPercent)
            << (low > 0 ? " % of its top value" : " % of its bottom value") << "</text>\n";
    }
    svg << "<rect x=\"" << number(left) << "\" y=\"" << number(top) << "\" width=\""
        << number(right - left) << "\" height=\"" << number(bottom - top)
        << "\" fill=\"none\" stroke=\"#999\"/>\n";
    for (double v = low; v <= high + yStep / 2; v += yStep) {
        svg << "<line x1=\"" << number(left - 4) << "\" y1=\"" << number(py(v)) << "\" x2=\""
            << number(right) << "\" y2=\"" << number(py(v)) << "\" stroke=\"#e5e5e5\"/>\n";
        svg << "<text x=\"" << number(left - 6) << "\" y=\"" << number(py(v) + 4)
            << "\" text-anchor=\"end\">" << tickLabel(v, yStep) << "</text>\n";
    }
    drawXAxis(svg, axis, left, right, top, bottom);
    svg << "<text class=\"x-label\" x=\"" << number((left + right) / 2) << "\" y=\""
        << number(bottom + 31) << "\" text-anchor=\"middle\">" << xAxisLabel(axis) << "</text>\n";
    svg << "<text class=\"y-label\" transform=\"translate(" << number(panel.x + 12) << " "
        << number((top + bottom) / 2) << ") rotate(-90)\" text-anchor=\"middle\">" << yLabel
        << "</text>\n";
    for (std::size_t t = 0; t < traces.size(); ++t) {
        const std::string id =
            kind + "-" + std::to_string(captor + 1) + (t == 0 ? "" : "-" + std::to_string(t + 1));
        svg << "<polyline id=\"" << id << "\" class=\"series\" data-captor=\"" << captor + 1
            << "\" data-kind=\"" << kind << "\" data-segment=\"" << traces[t].segment + 1
            << "\" fill=\"none\" stroke=\"" << colours[static_cast<std::size_t>(captor)]
            << "\" stroke-width=\"1.5\" points=\"";
        const std::vector<Point>& points = traces[t].points;
        for (std::size_t i = 0; i < points.size(); ++i) {
            svg << (i == 0 ? "" : " ") << number(left + points[i].x) << ","
                << number(py(points[i].value));
        }
        svg << "\"/>\n";
    }
    svg << "</g>\n";
}

struct Source {
    std::string path;
    Series series;
    std::optional<std::time_t> modified;
};

// "30 blocks, modified 2026-12-22 18:10:05 UTC", the same in every locale.
std::string describe(const Source& source) {
    std::string text = xmlEscape(source.path) + ": " + std::to_string(source.series.size()) +
                       (source.series.size() == 1 ? " block" : " blocks");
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
    std::vector<BlockIndexEntry> entries;
    bool local = false;
};

// What the x axis shows, for the header.
std::string timeNote(const Axis& axis, const IndexSource& index) {
    if (!axis.indexed) {
        return "The files hold no clock time: block n is drawn at n × 2 s of signal, and the "
               "blocks of several runs follow one another with no gap.";
    }
    bool clock = false, replay = false;
    for (const Segment& segment : axis.segments) {
        clock = clock || segment.stretch == Stretch::clock;
        replay = replay || segment.stretch == Stretch::replay;
    }
    std::string note = "Times from " + xmlEscape(index.path) + ": ";
    if (clock) {
        note += std::string("each block at the clock time (") + (axis.local ? "local" : "UTC") +
                ") of its last row; each run after a gap, of any length, with its start";
        note += replay ? ". Replays: their own signal time." : ".";
    } else if (replay) {
        note += "replays of files, in signal time of the replay (blocks × 2 s), each after a gap "
                "and named there.";
    } else {
        note += "it describes none of these lines.";
    }
    return note;
}

// "Runs from 2025-12-22 14:00:00 UTC, ...; replays of rec.bin, ...": every segment's start, as far
// as a line of the header holds them; "" when there are none.
std::string runsNote(const Axis& axis) {
    std::vector<std::string> runs, replays;
    for (const Segment& segment : axis.segments) {
        if (segment.stretch == Stretch::clock) {
            runs.push_back(segment.name);
        } else if (segment.stretch == Stretch::replay) {
            replays.push_back(shortName(segment.name, 40));
        }
    }
    std::string note;
    std::size_t left = 0;
    for (const auto& [names, lead] :
         {std::pair{&runs, "Runs from "}, std::pair{&replays, "replays of "}}) {
        for (std::size_t i = 0; i < names->size(); ++i) {
            const std::string& name = (*names)[i];
            if (characterCount(note) + characterCount(name) > 130) {
                left += names->size() - i;
                break;
            }
            note +=
                (i == 0 ? (note.empty() ? std::string(lead) : "; " + std::string(lead)) : ", ") +
                name;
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

// "Lines 1 to 40, 45 have no line in blockIndex.csv ...", or "" when every line has one.
std::string unindexedNote(std::size_t lines, const IndexSource& index) {
    if (index.path.empty()) {
        return "";
    }
    std::vector<bool> indexed(lines, false);
    for (const BlockIndexEntry& entry : index.entries) {
        if (entry.line <= static_cast<std::int64_t>(lines)) {
            indexed[static_cast<std::size_t>(entry.line - 1)] = true;
        }
    }
    std::string ranges;
    std::size_t shown = 0, missing = 0, left = 0;
    for (std::size_t line = 0; line < lines;) {
        if (indexed[line]) {
            ++line;
            continue;
        }
        std::size_t end = line;
        while (end < lines && !indexed[end]) {
            ++end;
        }
        missing += end - line;
        if (shown < 4) {
            ranges += (shown == 0 ? "" : ", ") + std::to_string(line + 1) +
                      (end - line > 1 ? " to " + std::to_string(end) : "");
            ++shown;
        } else {
            left += end - line;
        }
        line = end;
    }
    if (missing == 0) {
        return "";
    }
    return std::string(missing == 1 ? "Line " : "Lines ") + ranges +
           (left > 0 ? ", and " + std::to_string(left) + " more," : "") +
           (missing == 1 ? " has" : " have") + " no line in " + xmlEscape(index.path) +
           ": drawn at line × 2 s of signal, as without an index.";
}

std::string drawAll(const Source& means, const Source& powers, const IndexSource& index,
                    const std::string& warning) {
    constexpr double panelWidth = 480, panelHeight = 200;
    constexpr double chartWidth = panelWidth - 110; // as drawPanel leaves it
    const std::vector<BlockIndexEntry>* entries = index.path.empty() ? nullptr : &index.entries;
    const Axis meanAxis = buildAxis(means.series.size(), entries, chartWidth, index.local);
    const Axis powerAxis = powers.series.size() == means.series.size()
                               ? meanAxis
                               : buildAxis(powers.series.size(), entries, chartWidth, index.local);
    const Axis& longer = powers.series.size() > means.series.size() ? powerAxis : meanAxis;
    const std::string unindexed =
        unindexedNote(std::max(means.series.size(), powers.series.size()), index);

    const std::string runs = runsNote(longer);
    double y = 68;
    const double runsY = runs.empty() ? y : (y += 18);
    const double unindexedY = unindexed.empty() ? y : (y += 18);
    const double warningY = warning.empty() ? y : (y += 20);
    const double header = y + 22;
    const double width = 2 * panelWidth + 20;
    const double height = header + captorCount * panelHeight + 10;
    std::ostringstream svg;
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << number(width, 0)
        << "\" height=\"" << number(height, 0) << "\" viewBox=\"0 0 " << number(width, 0) << " "
        << number(height, 0) << "\" font-family=\"sans-serif\" font-size=\"11\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<text class=\"title\" x=\"" << number(width / 2)
        << "\" y=\"28\" text-anchor=\"middle\" font-size=\"18\" font-weight=\"bold\">"
        << "Captor means and mean powers per 2-second block</text>\n"
        << "<text class=\"sources\" x=\"" << number(width / 2)
        << "\" y=\"50\" text-anchor=\"middle\" font-size=\"12\">" << describe(means) << "; "
        << describe(powers) << "</text>\n"
        << "<text class=\"time-note\" x=\"" << number(width / 2)
        << "\" y=\"68\" text-anchor=\"middle\" fill=\"#555\">" << timeNote(longer, index)
        << "</text>\n";
    if (!runs.empty()) {
        svg << "<text class=\"runs\" x=\"" << number(width / 2) << "\" y=\"" << number(runsY)
            << "\" text-anchor=\"middle\" fill=\"#555\">" << runs << "</text>\n";
    }
    if (!unindexed.empty()) {
        svg << "<text class=\"unindexed\" x=\"" << number(width / 2) << "\" y=\""
            << number(unindexedY) << "\" text-anchor=\"middle\" fill=\"#555\">" << unindexed
            << "</text>\n";
    }
    if (!warning.empty()) {
        svg << "<text class=\"warning\" x=\"" << number(width / 2) << "\" y=\"" << number(warningY)
            << "\" text-anchor=\"middle\" font-size=\"12\" "
            << "font-weight=\"bold\" fill=\"#c00\">Warning: " << xmlEscape(warning) << "</text>\n";
    }
    for (int captor = 0; captor < captorCount; ++captor) {
        const double top = header + captor * panelHeight;
        const std::string name = "Captor " + std::to_string(captor + 1);
        drawPanel(svg, {10, top, panelWidth, panelHeight}, means.series, meanAxis, captor, "mean",
                  name + ": mean", "mean (counts)");
        drawPanel(svg, {10 + panelWidth, top, panelWidth, panelHeight}, powers.series, powerAxis,
                  captor, "power", name + ": mean power", "mean power (counts²)");
    }
    svg << "</svg>\n";
    return svg.str();
}

// The result file at path and when it was last changed; says why on standard error when it
// cannot be read.
bool readSource(const std::string& path, Source& source) {
    source.path = path;
    if (!readSeries(path, source.series)) {
        return false;
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        source.modified = status.st_mtime;
    }
    return true;
}

// The index at index.path, whose lines must all be lines of the result files. A missing index
// is no index unless it was asked for (required): then index.path is cleared. Says why on
// standard error when it cannot be read or a line is wrong.
bool readIndex(IndexSource& index, bool required, const Source& means, const Source& powers) {
    struct stat status {};
    if (::stat(index.path.c_str(), &status) != 0) {
        if (errno == ENOENT && !required) {
            index.path.clear();
            return true;
        }
        reportFileError(index.path, errno);
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        reportFileError(index.path, EISDIR);
        return false;
    }
    std::ifstream in(index.path, std::ios::binary);
    if (!in) {
        reportFileError(index.path, errno);
        return false;
    }
    std::int64_t badLine = 0;
    std::string reason;
    const bool read = blockIndexRead(in, index.entries, &badLine, &reason);
    if (in.bad()) {
        reportFileError(index.path, errno);
        return false;
    }
    if (!read) {
        reportFileError(index.path + ":" + std::to_string(badLine), reason);
        return false;
    }
    const std::size_t lines = std::max(means.series.size(), powers.series.size());
    for (const BlockIndexEntry& entry : index.entries) {
        if (entry.line > static_cast<std::int64_t>(lines)) {
            reportFileError(index.path + ":" + std::to_string(entry.indexLine),
                            "line " + std::to_string(entry.line) + " is past the end of " +
                                means.path + " (" + std::to_string(means.series.size()) +
                                " lines) and " + powers.path + " (" +
                                std::to_string(powers.series.size()) + " lines)");
            return false;
        }
    }
    return true;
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
    bool indexGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fwrite(usage.data(), 1, usage.size(), stdout);
            return 0;
        }
        if (option == "--version") {
            std::fputs("captorplot " CAPTORPIPE_VERSION "\n", stdout);
            return 0;
        }
        if (option == "--local") {
            index.local = true;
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
                                                     : nullptr;
        if (target == nullptr || i + 1 >= argc) {
            reportFileError(option, "unknown option or missing value");
            errorOutputWrite(usage);
            return exitUsage;
        }
        *target = argv[++i];
        indexGiven = indexGiven || target == &index.path;
    }
    Source means;
    Source powers;
    // Both read, so that each says what is wrong with it.
    const bool meansRead = readSource(averagePath, means);
    const bool powersRead = readSource(powerPath, powers);
    if (!meansRead || !powersRead) {
        return 1;
    }
    if (!index.path.empty() && !readIndex(index, indexGiven, means, powers)) {
        return 1;
    }
    // Each block has one line in each file: a different count means that something was lost or
    // added, and the two charts of a captor may not show the same blocks.
    std::string warning;
    if (means.series.size() != powers.series.size()) {
        warning = powerPath + " has " + std::to_string(powers.series.size()) + " lines but " +
                  averagePath + " has " + std::to_string(means.series.size()) +
                  ": the two files may not hold the same blocks";
        reportError(warning);
    }
    const std::string svg = drawAll(means, powers, index, warning);
    std::ofstream out(outputPath, std::ios::binary | std::ios::trunc);
    out << svg;
    out.close();
    if (!out) {
        reportFileError(outputPath, errno);
        return 1;
    }
    return 0;
}

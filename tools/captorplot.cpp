// captorplot: draws averageData.csv and powerData.csv as one self-contained SVG file, a chart of
// the mean and one of the mean power per block for each captor, against the blocks' signal time.
#include "errorOutput.hpp"
#include "fileGestion.hpp"

#include <algorithm>
#include <array>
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
    "usage: captorplot [--average FILE] [--power FILE] [--output FILE]\n"
    "       captorplot --help | --version\n"
    "Draws the captor means and mean powers of captorpipe's result files as one SVG file.\n"
    "  --average FILE  the means (default averageData.csv)\n"
    "  --power FILE    the mean powers (default powerData.csv)\n"
    "  --output FILE   the SVG file to write (default captorplot.svg)\n"
    "  --version       print the version\n"
    "Exit status: 0 done, 1 a file cannot be read or written, 64 a bad option.\n";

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

// Text for an XML attribute or element: file names may hold any character.
std::string xmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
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
            // Control characters are not allowed in XML 1.0 at all.
            out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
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

struct Point {
    double seconds; // signal time: block number times 2 s
    double value;
};

// The points of one captor's series as drawn over columns pixels starting at x = 0 for time 0 and
// x = columns for time xHigh. A pixel column that would hold more than two blocks keeps only the
// lowest and the highest of them, in the order they came: the line looks the same, every spike
// stays visible, and the file does not grow with the length of the recording.
std::vector<Point> envelope(const Series& series, int captor, double columns, double xHigh) {
    std::vector<Point> points;
    std::size_t groupStart = 0; // the first point of the current column in points
    long column = -1;
    for (std::size_t block = 0; block < series.size(); ++block) {
        const double value = series[block][static_cast<std::size_t>(captor)];
        if (!std::isfinite(value)) {
            continue;
        }
        const Point point{static_cast<double>(block + 1) * secondsPerBlock, value};
        const auto at = static_cast<long>(std::floor(columns * point.seconds / xHigh));
        if (at != column) {
            column = at;
            groupStart = points.size();
            points.push_back(point);
            continue;
        }
        // The column's points are its first one, then at most its lowest and highest so far.
        std::vector<Point> group(points.begin() + static_cast<std::ptrdiff_t>(groupStart),
                                 points.end());
        group.push_back(point);
        if (group.size() > 2) {
            auto [low, high] =
                std::minmax_element(group.begin(), group.end(), [](const Point& a, const Point& b) {
                    return a.value < b.value;
                });
            const Point first = low->seconds < high->seconds ? *low : *high;
            const Point second = low->seconds < high->seconds ? *high : *low;
            group = {first, second};
        }
        points.resize(groupStart);
        points.insert(points.end(), group.begin(), group.end());
    }
    return points;
}

// One chart: axes, ticks, labels and the series of one captor.
void drawPanel(std::ostringstream& svg, const Panel& panel, const Series& series, int captor,
               const std::string& kind, const std::string& title, const std::string& yLabel) {
    const double left = panel.x + 90, right = panel.x + panel.width - 20;
    const double top = panel.y + 36, bottom = panel.y + panel.height - 38;

    double xHigh = std::max(secondsPerBlock, static_cast<double>(series.size()) * secondsPerBlock);
    const bool clock = xHigh > 3600;
    const double xStep = clock ? clockStep(xHigh) : niceStep(xHigh);
    xHigh = std::ceil(xHigh / xStep) * xStep;
    const std::vector<Point> points = envelope(series, captor, std::floor(right - left), xHigh);

    double low = 0, high = 1;
    if (!points.empty()) {
        low = high = points[0].value;
        for (const Point& point : points) {
            low = std::min(low, point.value);
            high = std::max(high, point.value);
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

    auto px = [&](double t) { return left + (right - left) * t / xHigh; };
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
    for (double t = 0; t <= xHigh + xStep / 2; t += xStep) {
        svg << "<line x1=\"" << number(px(t)) << "\" y1=\"" << number(bottom) << "\" x2=\""
            << number(px(t)) << "\" y2=\"" << number(bottom + 4) << "\" stroke=\"#999\"/>\n";
        svg << "<text class=\"x-tick\" x=\"" << number(px(t)) << "\" y=\"" << number(bottom + 16)
            << "\" text-anchor=\"middle\">" << (clock ? clockLabel(t) : tickLabel(t, xStep))
            << "</text>\n";
    }
    svg << "<text class=\"x-label\" x=\"" << number((left + right) / 2) << "\" y=\""
        << number(bottom + 31) << "\" text-anchor=\"middle\">signal time = blocks × 2 s ("
        << (clock ? "h:mm:ss" : "s") << ")</text>\n";
    svg << "<text class=\"y-label\" transform=\"translate(" << number(panel.x + 12) << " "
        << number((top + bottom) / 2) << ") rotate(-90)\" text-anchor=\"middle\">" << yLabel
        << "</text>\n";
    svg << "<polyline id=\"" << kind << "-" << captor + 1 << "\" class=\"series\" data-captor=\""
        << captor + 1 << "\" data-kind=\"" << kind << "\" fill=\"none\" stroke=\""
        << colours[static_cast<std::size_t>(captor)] << "\" stroke-width=\"1.5\" points=\"";
    for (std::size_t i = 0; i < points.size(); ++i) {
        svg << (i == 0 ? "" : " ") << number(px(points[i].seconds)) << ","
            << number(py(points[i].value));
    }
    svg << "\"/>\n</g>\n";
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

std::string drawAll(const Source& means, const Source& powers, const std::string& warning) {
    constexpr double panelWidth = 480, panelHeight = 200;
    const double header = warning.empty() ? 90 : 110;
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
        << "\" y=\"68\" text-anchor=\"middle\" fill=\"#555\">The files hold no clock time: block "
        << "n is drawn at n × 2 s of signal, and the blocks of several runs follow one another "
        << "with no gap.</text>\n";
    if (!warning.empty()) {
        svg << "<text class=\"warning\" x=\"" << number(width / 2)
            << "\" y=\"88\" text-anchor=\"middle\" font-size=\"12\" font-weight=\"bold\" "
            << "fill=\"#c00\">Warning: " << xmlEscape(warning) << "</text>\n";
    }
    for (int captor = 0; captor < captorCount; ++captor) {
        const double y = header + captor * panelHeight;
        const std::string name = "Captor " + std::to_string(captor + 1);
        drawPanel(svg, {10, y, panelWidth, panelHeight}, means.series, captor, "mean",
                  name + ": mean", "mean (counts)");
        drawPanel(svg, {10 + panelWidth, y, panelWidth, panelHeight}, powers.series, captor,
                  "power", name + ": mean power", "mean power (counts²)");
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

} // namespace

int main(int argc, char** argv) {
    // A tool that only reports its own failures waits for standard error, as a shell
    // command would.
    errorOutputSetProgram("captorplot", MessageWait::untilTaken);
    std::string averagePath = averageDataFileName;
    std::string powerPath = powerDataFileName;
    std::string outputPath = "captorplot.svg";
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
        std::string* target = option == "--average"  ? &averagePath
                              : option == "--power"  ? &powerPath
                              : option == "--output" ? &outputPath
                                                     : nullptr;
        if (target == nullptr || i + 1 >= argc) {
            reportFileError(option, "unknown option or missing value");
            errorOutputWrite(usage);
            return exitUsage;
        }
        *target = argv[++i];
    }
    Source means;
    Source powers;
    // Both read, so that each says what is wrong with it.
    const bool meansRead = readSource(averagePath, means);
    const bool powersRead = readSource(powerPath, powers);
    if (!meansRead || !powersRead) {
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
    const std::string svg = drawAll(means, powers, warning);
    std::ofstream out(outputPath, std::ios::binary | std::ios::trunc);
    out << svg;
    out.close();
    if (!out) {
        reportFileError(outputPath, errno);
        return 1;
    }
    return 0;
}

// captorplot: draws averageData.csv and powerData.csv as one self-contained SVG file, a chart of
// the mean and one of the mean power per block for each captor, against time.
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view usage =
    "usage: captorplot [--average FILE] [--power FILE] [--output FILE]\n"
    "Draws the captor means and mean powers of captorpipe's result files as one SVG file.\n"
    "  --average FILE  the means (default averageData.csv)\n"
    "  --power FILE    the mean powers (default powerData.csv)\n"
    "  --output FILE   the SVG file to write (default captorplot.svg)\n";

constexpr int captors = 8;
constexpr double secondsPerBlock = 2.0;
constexpr std::array<const char*, captors> colours = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728",
                                                      "#9467bd", "#8c564b", "#e377c2", "#17becf"};

using Series = std::vector<std::array<double, captors>>;

void fail(const std::string& message) {
    std::fprintf(stderr, "captorplot: %s\n", message.c_str());
}

// One line of 8 values separated by " , ", as captorpipe writes them.
std::optional<std::array<double, captors>> parseLine(std::string_view line) {
    std::array<double, captors> values{};
    const char* p = line.data();
    const char* const end = line.data() + line.size();
    for (int i = 0; i < captors; ++i) {
        while (p != end && *p == ' ') {
            ++p;
        }
        auto [next, error] = std::from_chars(p, end, values[i]);
        if (error != std::errc()) {
            return std::nullopt;
        }
        p = next;
        while (p != end && *p == ' ') {
            ++p;
        }
        if (i < captors - 1) {
            if (p == end || *p != ',') {
                return std::nullopt;
            }
            ++p;
        }
    }
    if (p != end) {
        return std::nullopt;
    }
    return values;
}

std::optional<Series> readSeries(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        fail(path + ": " + std::strerror(errno));
        return std::nullopt;
    }
    Series series;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        auto values = parseLine(line);
        if (!values) {
            fail(path + ":" + std::to_string(number) + ": not a line of 8 values");
            return std::nullopt;
        }
        series.push_back(*values);
    }
    return series;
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

struct Panel {
    double x, y, width, height;
};

// One chart: axes, ticks, labels and the series of one captor.
void drawPanel(std::ostringstream& svg, const Panel& panel, const Series& series, int captor,
               const std::string& kind, const std::string& title, const std::string& yLabel) {
    std::vector<std::pair<double, double>> points;
    for (std::size_t block = 0; block < series.size(); ++block) {
        const double value = series[block][static_cast<std::size_t>(captor)];
        if (std::isfinite(value)) {
            points.emplace_back(static_cast<double>(block + 1) * secondsPerBlock, value);
        }
    }
    double xHigh = std::max(secondsPerBlock, static_cast<double>(series.size()) * secondsPerBlock);
    double low = 0, high = 1;
    if (!points.empty()) {
        low = high = points[0].second;
        for (auto [t, v] : points) {
            low = std::min(low, v);
            high = std::max(high, v);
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
    const double xStep = niceStep(xHigh);
    xHigh = std::ceil(xHigh / xStep) * xStep;

    const double left = panel.x + 90, right = panel.x + panel.width - 10;
    const double top = panel.y + 25, bottom = panel.y + panel.height - 35;
    auto px = [&](double t) { return left + (right - left) * t / xHigh; };
    auto py = [&](double v) { return bottom - (bottom - top) * (v - low) / (high - low); };

    svg << "<g class=\"panel\">\n";
    svg << "<text x=\"" << number(panel.x + panel.width / 2) << "\" y=\"" << number(panel.y + 15)
        << "\" text-anchor=\"middle\" font-weight=\"bold\">" << title << "</text>\n";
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
        svg << "<text x=\"" << number(px(t)) << "\" y=\"" << number(bottom + 16)
            << "\" text-anchor=\"middle\">" << tickLabel(t, xStep) << "</text>\n";
    }
    svg << "<text x=\"" << number((left + right) / 2) << "\" y=\"" << number(bottom + 30)
        << "\" text-anchor=\"middle\">time (s)</text>\n";
    svg << "<text transform=\"translate(" << number(panel.x + 10) << " "
        << number((top + bottom) / 2) << ") rotate(-90)\" text-anchor=\"middle\">" << yLabel
        << "</text>\n";
    svg << "<polyline id=\"" << kind << "-" << captor + 1 << "\" class=\"series\" data-captor=\""
        << captor + 1 << "\" data-kind=\"" << kind << "\" fill=\"none\" stroke=\""
        << colours[static_cast<std::size_t>(captor)] << "\" stroke-width=\"1.5\" points=\"";
    for (std::size_t i = 0; i < points.size(); ++i) {
        svg << (i == 0 ? "" : " ") << number(px(points[i].first)) << ","
            << number(py(points[i].second));
    }
    svg << "\"/>\n</g>\n";
}

std::string drawAll(const Series& means, const Series& powers) {
    constexpr double panelWidth = 480, panelHeight = 190, header = 50;
    const double width = 2 * panelWidth + 20;
    const double height = header + captors * panelHeight + 10;
    std::ostringstream svg;
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << number(width, 0)
        << "\" height=\"" << number(height, 0) << "\" viewBox=\"0 0 " << number(width, 0) << " "
        << number(height, 0) << "\" font-family=\"sans-serif\" font-size=\"11\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<text x=\"" << number(width / 2) << "\" y=\"30\" text-anchor=\"middle\" "
        << "font-size=\"18\" font-weight=\"bold\">Captor means and mean powers per block of 2 s ("
        << means.size() << " means, " << powers.size() << " powers)</text>\n";
    for (int captor = 0; captor < captors; ++captor) {
        const double y = header + captor * panelHeight;
        const std::string name = "Captor " + std::to_string(captor + 1);
        drawPanel(svg, {10, y, panelWidth, panelHeight}, means, captor, "mean", name + ": mean",
                  "mean");
        drawPanel(svg, {10 + panelWidth, y, panelWidth, panelHeight}, powers, captor, "power",
                  name + ": mean power", "mean power");
    }
    svg << "</svg>\n";
    return svg.str();
}

} // namespace

int main(int argc, char** argv) {
    std::string averagePath = "averageData.csv";
    std::string powerPath = "powerData.csv";
    std::string outputPath = "captorplot.svg";
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fwrite(usage.data(), 1, usage.size(), stdout);
            return 0;
        }
        std::string* target = option == "--average"  ? &averagePath
                              : option == "--power"  ? &powerPath
                              : option == "--output" ? &outputPath
                                                     : nullptr;
        if (target == nullptr || i + 1 >= argc) {
            fail(std::string(option) + ": unknown option or missing value");
            std::fwrite(usage.data(), 1, usage.size(), stderr);
            return 2;
        }
        *target = argv[++i];
    }
    auto means = readSeries(averagePath);
    auto powers = readSeries(powerPath);
    if (!means || !powers) {
        return 1;
    }
    const std::string svg = drawAll(*means, *powers);
    std::ofstream out(outputPath, std::ios::binary | std::ios::trunc);
    out << svg;
    out.close();
    if (!out) {
        fail(outputPath + ": " + std::strerror(errno));
        return 1;
    }
    return 0;
}

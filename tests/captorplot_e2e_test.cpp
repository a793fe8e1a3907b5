// End-to-end runs of the built captorplot on result files: the SVG it writes, read back with an
// XML parser.
#include "bandPower.hpp"
#include "errorOutput.hpp"
#include "recordLayout.hpp"
#include "settings.hpp"
#include "testUtil.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <expat.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using testUtil::readFile;
using testUtil::run;
using testUtil::RunOptions;
using testUtil::split;

const std::string plotBin = CAPTORPLOT_BIN;

struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::string text;
    /// The kind and captor of the panel it is in ("mean-3"), or "" outside the panels.
    std::string panel;

    std::string attribute(const std::string& key) const {
        auto found = attributes.find(key);
        return found == attributes.end() ? "" : found->second;
    }
};

struct Svg {
    bool wellFormed = false;
    std::string root;
    std::vector<Element> elements;

    std::vector<const Element*> withClass(const std::string& name) const {
        std::vector<const Element*> found;
        for (const Element& element : elements) {
            if (element.attribute("class") == name) {
                found.push_back(&element);
            }
        }
        return found;
    }
    /// The points of each series, by kind and captor ("mean-1" to "power-8"), all its lines one
    /// after another.
    std::map<std::string, std::vector<std::pair<double, double>>> series() const;
    /// The texts of the elements of a class in one panel ("mean-1"), in document order.
    std::vector<std::string> texts(const std::string& name, const std::string& panel) const {
        std::vector<std::string> found;
        for (const Element* element : withClass(name)) {
            if (element->panel == panel) {
                found.push_back(element->text);
            }
        }
        return found;
    }
};

Svg parseSvg(const std::string& text) {
    struct State {
        Svg svg;
        std::vector<std::size_t> open; // indices of the elements being read
        std::vector<std::string> panels;
    } state;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(
        parser,
        [](void* data, const XML_Char* name, const XML_Char** atts) {
            auto* s = static_cast<State*>(data);
            Element element;
            element.name = name;
            for (int i = 0; atts[i] != nullptr; i += 2) {
                element.attributes[atts[i]] = atts[i + 1];
            }
            if (s->svg.root.empty()) {
                s->svg.root = name;
            }
            if (element.attribute("class") == "panel") {
                s->panels.push_back(element.attribute("data-kind") + "-" +
                                    element.attribute("data-captor"));
            } else if (element.name == "g") {
                s->panels.push_back(s->panels.empty() ? "" : s->panels.back());
            }
            element.panel = s->panels.empty() ? "" : s->panels.back();
            s->open.push_back(s->svg.elements.size());
            s->svg.elements.push_back(std::move(element));
        },
        [](void* data, const XML_Char* name) {
            auto* s = static_cast<State*>(data);
            s->open.pop_back();
            if (std::string_view(name) == "g") {
                s->panels.pop_back();
            }
        });
    XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int length) {
        auto* s = static_cast<State*>(data);
        if (!s->open.empty()) {
            s->svg.elements[s->open.back()].text.append(text, static_cast<std::size_t>(length));
        }
    });
    state.svg.wellFormed =
        XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return state.svg;
}

std::map<std::string, std::vector<std::pair<double, double>>> Svg::series() const {
    std::map<std::string, std::vector<std::pair<double, double>>> result;
    for (const Element* line : withClass("series")) {
        auto& points = result[line->attribute("data-kind") + "-" + line->attribute("data-captor")];
        for (const std::string& pair : split(line->attribute("points"), ' ')) {
            auto xy = split(pair, ',');
            if (xy.size() == 2) {
                points.emplace_back(std::stod(xy[0]), std::stod(xy[1]));
            }
        }
    }
    return result;
}

// A result file line of 8 values, as captorpipe writes them.
std::string resultLine(const std::array<double, captorCount>& values) {
    std::string line;
    for (std::size_t k = 0; k < values.size(); ++k) {
        char text[64];
        std::snprintf(text, sizeof text, "%f", values[k]);
        line += (k == 0 ? "" : " , ") + std::string(text);
    }
    return line + "\n";
}

// Result files of blocks lines, each captor's value given by value(block, captor), captors
// counted from 1.
template <typename Value> void writeResults(const fs::path& path, int blocks, Value value) {
    std::string text;
    for (int block = 0; block < blocks; ++block) {
        std::array<double, captorCount> values{};
        for (int k = 0; k < captorCount; ++k) {
            values[static_cast<std::size_t>(k)] = value(block, k + 1);
        }
        text += resultLine(values);
    }
    testUtil::writeFile(path, text);
}

struct Plot {
    testUtil::RunResult result;
    std::string text;
    Svg svg;
};

Plot plot(const fs::path& dir, const std::vector<std::string>& options = {},
          const std::vector<std::string>& environment = {}) {
    RunOptions runOptions;
    runOptions.cwd = dir;
    runOptions.environment = environment;
    std::vector<std::string> command{plotBin, "--output", "plot.svg"};
    command.insert(command.end(), options.begin(), options.end());
    Plot out;
    out.result = run(command, runOptions);
    out.text = fs::exists(dir / "plot.svg") ? readFile(dir / "plot.svg") : "";
    out.svg = parseSvg(out.text);
    return out;
}

// One line of blockIndex.csv: block of its run, and the times of its first and last rows.
struct IndexLine {
    long long line, run, block, first, last;
    std::string kind, input;
};

void writeIndex(const fs::path& path, const std::vector<IndexLine>& lines) {
    std::string text = "line,run,block,first,last,kind,input\n";
    for (const IndexLine& l : lines) {
        std::string quoted;
        for (char c : l.input) {
            quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        }
        text += std::to_string(l.line) + "," + std::to_string(l.run) + "," +
                std::to_string(l.block) + "," + std::to_string(l.first) + "," +
                std::to_string(l.last) + "," + l.kind + ",\"" + quoted + "\"\n";
    }
    testUtil::writeFile(path, text);
}

// The index lines of blocks consecutive blocks of a run that started at run (UTC ms), from
// result line line on, each two seconds after the one before.
std::vector<IndexLine> runLines(long long line, long long run, int blocks, const std::string& kind,
                                const std::string& input) {
    std::vector<IndexLine> lines;
    for (int b = 0; b < blocks; ++b) {
        const long long first = run + 2000LL * b;
        lines.push_back({line + b, run, b + 1, first, first + 1996, kind, input});
    }
    return lines;
}

std::vector<IndexLine> operator+(std::vector<IndexLine> a, const std::vector<IndexLine>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// 2025-12-22 14:00:00.123 UTC, and 2025-12-23 09:30:00 UTC.
constexpr long long runA = 1766412000123LL, runB = 1766482200000LL;

TEST(Captorplot, DrawsEachCaptorsSeries) {
    testUtil::TempDir dir;
    // Three blocks of means, two of powers; captor k's mean in block b is k * b, captor 1's goes
    // 1, 3, 2.
    testUtil::writeFile(dir.path / "averageData.csv",
                        "1.000000 , 2.000000 , 3.000000 , 4.000000 , 5.000000 , 6.000000 , "
                        "7.000000 , 8.000000\n"
                        "3.000000 , 4.000000 , 6.000000 , 8.000000 , 10.000000 , 12.000000 , "
                        "14.000000 , 16.000000\n"
                        "2.000000 , 6.000000 , 9.000000 , 12.000000 , 15.000000 , 18.000000 , "
                        "21.000000 , 24.000000\n");
    testUtil::writeFile(dir.path / "powerData.csv",
                        "1e+12 , 3.992000 , 0 , 0 , 0 , 0 , 0 , 5802578126307.333984\n"
                        "2e+12 , 3.992000 , 0 , 0 , 0 , 0 , 0 , 5803016212971.526367\n");
    auto drawn = plot(dir.path);
    ASSERT_EQ(drawn.result.status, 0) << drawn.result.err;
    ASSERT_TRUE(drawn.svg.wellFormed);
    EXPECT_EQ(drawn.svg.root, "svg");
    auto series = drawn.svg.series();
    ASSERT_EQ(series.size(), 16u);
    for (int captor = 1; captor <= captorCount; ++captor) {
        SCOPED_TRACE(captor);
        const auto& mean = series["mean-" + std::to_string(captor)];
        const auto& power = series["power-" + std::to_string(captor)];
        ASSERT_EQ(mean.size(), 3u);
        ASSERT_EQ(power.size(), 2u);
        EXPECT_LT(mean[0].first, mean[1].first); // time goes right
        EXPECT_LT(mean[1].first, mean[2].first);
        EXPECT_LT(power[0].first, power[1].first);
    }
    // Higher values are drawn higher up.
    const auto& first = series["mean-1"];
    EXPECT_LT(first[1].second, first[2].second);
    EXPECT_LT(first[2].second, first[0].second);
    EXPECT_LT(series["power-1"][1].second, series["power-1"][0].second);
}

TEST(Captorplot, NamesItsSourcesBlocksTimeAndUnits) {
    testUtil::TempDir dir;
    writeResults(dir.path / "averageData.csv", 30, [](int b, int k) { return k * 10.0 + b; });
    writeResults(dir.path / "powerData.csv", 30, [](int b, int k) { return k * 1e9 + b; });
    // 2026-01-02 03:04:05 UTC and a minute later.
    const timespec times[] = {{0, UTIME_OMIT}, {1767323045, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path / "averageData.csv").c_str(), times, 0), 0);
    const timespec later[] = {{0, UTIME_OMIT}, {1767323105, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path / "powerData.csv").c_str(), later, 0), 0);

    auto drawn = plot(dir.path);
    ASSERT_EQ(drawn.result.status, 0) << drawn.result.err;
    EXPECT_EQ(drawn.result.err, "");
    ASSERT_TRUE(drawn.svg.wellFormed);
    auto sources = drawn.svg.withClass("sources");
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0]->text, "averageData.csv: 30 blocks, modified 2026-01-02 03:04:05 UTC; "
                                "powerData.csv: 30 blocks, modified 2026-01-02 03:05:05 UTC");
    EXPECT_TRUE(drawn.svg.withClass("warning").empty());
    EXPECT_EQ(drawn.svg.withClass("time-note").size(), 1u);

    // Every panel labels its axes with their units; a minute of blocks is shown in seconds.
    std::map<std::string, std::string> yLabels;
    for (const Element* label : drawn.svg.withClass("y-label")) {
        yLabels[label->panel] = label->text;
    }
    ASSERT_EQ(yLabels.size(), 16u);
    for (const auto& [panel, text] : yLabels) {
        EXPECT_EQ(text, panel.rfind("mean-", 0) == 0 ? "mean (counts)" : "mean power (counts²)")
            << panel;
    }
    auto xLabels = drawn.svg.withClass("x-label");
    ASSERT_EQ(xLabels.size(), 16u);
    EXPECT_EQ(xLabels[0]->text, "signal time = blocks × 2 s (s)");
    for (const Element* tick : drawn.svg.withClass("x-tick")) {
        EXPECT_EQ(tick->text.find(':'), std::string::npos) << tick->text;
    }
}

// With a scale, the values are drawn in its unit and the axes name it: ten units a count draws
// every mean tick ten times as high and every power tick a hundred times; the CSV files are
// counts whatever the plot says.
TEST(Captorplot, DrawsInTheUnitOfAScale) {
    testUtil::TempDir dir;
    writeResults(dir.path / "averageData.csv", 30, [](int b, int k) { return k * 10.0 + b; });
    writeResults(dir.path / "powerData.csv", 30, [](int b, int k) { return k * 1e3 + b; });
    const auto plain = plot(dir.path);
    ASSERT_EQ(plain.result.status, 0) << plain.result.err;
    const auto scaled = plot(dir.path, {"--scale", "10", "--unit", "mV"});
    ASSERT_EQ(scaled.result.status, 0) << scaled.result.err;
    for (const std::string panel : {"mean-1", "mean-8", "power-1", "power-8"}) {
        SCOPED_TRACE(panel);
        const bool mean = panel.rfind("mean-", 0) == 0;
        EXPECT_EQ(scaled.svg.texts("y-label", panel),
                  std::vector<std::string>{mean ? "mean (mV)" : "mean power (mV²)"});
        const auto before = plain.svg.texts("y-tick", panel);
        const auto after = scaled.svg.texts("y-tick", panel);
        ASSERT_EQ(after.size(), before.size());
        ASSERT_GE(before.size(), 3u);
        for (std::size_t i = 0; i < before.size(); ++i) {
            EXPECT_DOUBLE_EQ(std::stod(after[i]), std::stod(before[i]) * (mean ? 10 : 100))
                << before[i] << " became " << after[i];
        }
    }
    const auto frontEnd = plot(dir.path, {"--vref", "4.5", "--gain", "24"});
    ASSERT_EQ(frontEnd.result.status, 0) << frontEnd.result.err;
    EXPECT_EQ(frontEnd.svg.texts("y-label", "mean-3"), std::vector<std::string>{"mean (uV)"});
    EXPECT_EQ(frontEnd.svg.texts("y-label", "power-3"),
              std::vector<std::string>{"mean power (uV²)"});

    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--unit", "mV"}, "captorplot: --unit names the unit of --scale, and there is none\n"},
        {{"--gain", "24"}, "captorplot: --gain needs --vref: the scale is VREF / G / (2^23 - 1)\n"},
        {{"--scale", "0"}, "captorplot: --scale 0: not a positive number of units per count\n"},
    };
    for (const auto& [options, said] : refused) {
        const auto result = plot(dir.path, options);
        EXPECT_EQ(result.result.status, 64);
        EXPECT_EQ(result.result.err.substr(0, said.size()), said);
    }
}

TEST(Captorplot, NotesEachAxisThatLeavesOutZero) {
    testUtil::TempDir dir;
    // Captor 1 sits high above zero, captor 2 far below, captor 3 crosses it, captor 4 starts at
    // it; their powers are all positive and far from zero except captor 3's, which starts at 0.
    writeResults(dir.path / "averageData.csv", 20, [](int b, int k) {
        const double values[] = {1000000.0 + b, -2000.0 - b, b - 10.0, 1.0 * b, 7, 7, 7, 7};
        return values[k - 1];
    });
    writeResults(dir.path / "powerData.csv", 20,
                 [](int b, int k) { return k == 3 ? 1.0 * b : 5.8e12 + 1e8 * b; });
    auto drawn = plot(dir.path);
    ASSERT_EQ(drawn.result.status, 0) << drawn.result.err;
    ASSERT_TRUE(drawn.svg.wellFormed);
    // Each axis that leaves out zero is broken at its foot (at its top below zero), and its
    // tooltip says by how much; the header says it once for all.
    std::map<std::string, std::string> notes;
    for (const Element* mark : drawn.svg.withClass("zero-break")) {
        EXPECT_EQ(notes.count(mark->panel), 0u) << mark->panel;
        notes[mark->panel] = "";
    }
    for (const Element& element : drawn.svg.elements) {
        if (element.name == "title" && notes.count(element.panel) == 1) {
            notes[element.panel] = element.text;
        }
    }
    struct Case {
        const char* panel;
        const char* note; // "" for none
    };
    const Case cases[] = {
        {"mean-1", "y axis does not start at zero"},
        {"mean-2", "y axis does not reach zero"},
        {"mean-3", ""},
        {"mean-4", ""},
        {"mean-5", "y axis does not start at zero"},
        {"power-1", "y axis does not start at zero"},
        {"power-3", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.panel);
        if (*c.note == '\0') {
            EXPECT_EQ(notes.count(c.panel), 0u) << notes[c.panel];
        } else {
            ASSERT_EQ(notes.count(c.panel), 1u);
            EXPECT_EQ(notes[c.panel].rfind(c.note, 0), 0u) << notes[c.panel];
        }
    }
    // The note tells how small a part of the values the axis spans: captor 1's power rises by
    // 1.9e9 above 5.8e12, a few hundredths of a percent.
    EXPECT_TRUE(std::regex_search(notes["power-1"],
                                  std::regex(": it spans 0\\.0[0-9]+ % of its top value$")))
        << notes["power-1"];
    EXPECT_TRUE(std::regex_search(notes["mean-2"], std::regex("% of its bottom value$")))
        << notes["mean-2"];
    // Captors 1, 2 and 5 to 8 leave out zero in their means, all but captor 3 in their powers.
    EXPECT_EQ(notes.size(), 13u);
    EXPECT_TRUE(drawn.svg.withClass("note").empty());
    const auto header = drawn.svg.withClass("zero-note");
    ASSERT_EQ(header.size(), 1u);
    EXPECT_EQ(header[0]->panel, "");
    EXPECT_EQ(header[0]->text.rfind("13 of the 16 y axes leave out zero, marked by a break in the "
                                    "axis: each spans only ",
                                    0),
              0u)
        << header[0]->text;

    // Tick labels past a million share one power of ten, written once at the top of the axis:
    // each label a plain decimal, one step from the next.
    const std::map<std::string, std::string> exponents = {
        {"mean-1", "×10⁶"}, {"mean-2", ""}, {"mean-3", ""}, {"power-1", "×10¹²"}, {"power-3", ""}};
    for (const auto& [panel, exponent] : exponents) {
        SCOPED_TRACE(panel);
        const auto shown = drawn.svg.texts("y-exponent", panel);
        EXPECT_EQ(shown, exponent.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{exponent});
        const auto labels = drawn.svg.texts("y-tick", panel);
        ASSERT_GE(labels.size(), 3u);
        std::vector<double> values;
        for (const std::string& label : labels) {
            EXPECT_TRUE(std::regex_match(label, std::regex("-?[0-9]+(\\.[0-9]+)?"))) << label;
            values.push_back(std::stod(label));
        }
        for (std::size_t i = 2; i < values.size(); ++i) {
            EXPECT_NEAR(values[i] - values[i - 1], values[1] - values[0],
                        1e-9 * std::fabs(values[1]))
                << labels[i];
        }
        EXPECT_GT(values[1], values[0]);
    }
}

// The plot fits a 16:10 screen whole: the eight captors as a grid of their charts, and header
// lines that stay within the view however long the names in them.
TEST(Captorplot, FitsAWideScreenWhole) {
    testUtil::TempDir dir;
    const std::string longName = std::string(200, 'm') + ".csv";
    writeResults(dir.path / longName, 30, [](int b, int k) { return k * 10.0 + b; });
    const std::string otherName = std::string(200, 'p') + ".csv";
    writeResults(dir.path / otherName, 29, [](int b, int k) { return k * 1e9 + b; });
    auto drawn = plot(dir.path, {"--average", longName, "--power", otherName});
    ASSERT_EQ(drawn.result.status, 0) << drawn.result.err;
    ASSERT_TRUE(drawn.svg.wellFormed);
    const Element& root = drawn.svg.elements.at(0);
    EXPECT_EQ(root.attribute("width"), "1400");
    EXPECT_EQ(root.attribute("height"), "875");
    EXPECT_EQ(root.attribute("viewBox"), "0 0 1400 875");
    // Sixteen charts in four rows of four, all within the view.
    std::map<double, int> rows, columns;
    for (const Element& element : drawn.svg.elements) {
        if (element.name == "rect" && !element.panel.empty() &&
            element.attribute("fill") == "none") {
            const double x = std::stod(element.attribute("x")),
                         y = std::stod(element.attribute("y"));
            EXPECT_GE(x, 0);
            EXPECT_GE(y, 0);
            EXPECT_LE(x + std::stod(element.attribute("width")), 1400) << element.panel;
            EXPECT_LE(y + std::stod(element.attribute("height")), 875) << element.panel;
            ++rows[y];
            ++columns[x];
        }
    }
    EXPECT_EQ(rows.size(), 4u);
    EXPECT_EQ(columns.size(), 4u);
    // A header line too long for the view is squeezed into it, or the sources are given a line
    // each, the name cut at its start.
    const auto sources = drawn.svg.withClass("sources");
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0]->text.rfind("…mmm", 0), 0u) << sources[0]->text;
    EXPECT_NE(sources[0]->text.find("m.csv: 30 blocks"), std::string::npos);
    EXPECT_EQ(sources[1]->text.rfind("…ppp", 0), 0u) << sources[1]->text;
    EXPECT_NE(sources[1]->text.find("p.csv: 29 blocks"), std::string::npos);
    const auto warnings = drawn.svg.withClass("warning");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]->attribute("textLength"), "1376.00") << warnings[0]->text;
    EXPECT_EQ(warnings[0]->attribute("lengthAdjust"), "spacingAndGlyphs");
    EXPECT_NE(warnings[0]->text.find("…" + std::string(55, 'p') + ".csv has 29 lines but …mmm"),
              std::string::npos)
        << warnings[0]->text;
    EXPECT_NE(warnings[0]->text.find("m.csv has 30: "), std::string::npos) << warnings[0]->text;
}

TEST(Captorplot, WarnsWhenTheFilesHaveDifferentLengths) {
    testUtil::TempDir dir;
    writeResults(dir.path / "averageData.csv", 30, [](int b, int k) { return k + b; });
    writeResults(dir.path / "powerData.csv", 29, [](int b, int k) { return k * b; });
    auto drawn = plot(dir.path);
    EXPECT_EQ(drawn.result.status, 0);
    EXPECT_EQ(drawn.result.err,
              "captorplot: powerData.csv has 29 lines but averageData.csv has 30: "
              "the two files may not hold the same blocks\n");
    ASSERT_TRUE(drawn.svg.wellFormed);
    auto warnings = drawn.svg.withClass("warning");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0]->text.find("powerData.csv has 29 lines but averageData.csv has 30"),
              std::string::npos);
    auto sources = drawn.svg.withClass("sources");
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_NE(sources[0]->text.find("averageData.csv: 30 blocks"), std::string::npos);
    EXPECT_NE(sources[0]->text.find("powerData.csv: 29 blocks"), std::string::npos);
}

TEST(Captorplot, LongRecordingsStaySmallAndKeepTheirSpikes) {
    testUtil::TempDir dir;
    constexpr int blocks = 40000;
    constexpr int spike = 12345, dip = 30001;
    // Noise of a few counts around each captor's level; captor 3's mean jumps up in one block and
    // captor 6's power drops in another.
    auto noise = [](int b, int k) { return ((b * 7919 + k * 104729) % 11) - 5.0; };
    writeResults(dir.path / "averageData.csv", blocks, [&](int b, int k) {
        return 1000.0 * k + noise(b, k) + (k == 3 && b == spike ? 500 : 0);
    });
    writeResults(dir.path / "powerData.csv", blocks, [&](int b, int k) {
        return 1e9 * k * k + 1e5 * noise(b, k) - (k == 6 && b == dip ? 5e8 : 0);
    });
    auto drawn = plot(dir.path);
    ASSERT_EQ(drawn.result.status, 0) << drawn.result.err;
    EXPECT_LT(drawn.text.size(), 2000000u);
    ASSERT_TRUE(drawn.svg.wellFormed);
    auto sources = drawn.svg.withClass("sources");
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_NE(sources[0]->text.find("averageData.csv: 40000 blocks"), std::string::npos);

    auto series = drawn.svg.series();
    ASSERT_EQ(series.size(), 16u);
    for (const auto& [id, points] : series) {
        SCOPED_TRACE(id);
        // At most the lowest and highest block of each pixel column of the panel.
        ASSERT_GT(points.size(), 100u);
        EXPECT_LT(points.size(), 1000u);
        for (std::size_t i = 1; i < points.size(); ++i) {
            ASSERT_LE(points[i - 1].first, points[i].first) << i;
        }
    }
    // The extreme point of a series is the spike, where its block lies along the time axis.
    struct Case {
        const char* id;
        int block;
        bool up;
    };
    for (const Case& c : {Case{"mean-3", spike, true}, Case{"power-6", dip, false}}) {
        SCOPED_TRACE(c.id);
        const auto& points = series[c.id];
        auto extreme = std::min_element(points.begin(), points.end(), [&](auto& a, auto& b) {
            return c.up ? a.second < b.second : a.second > b.second;
        });
        const double along =
            (extreme->first - points.front().first) / (points.back().first - points.front().first);
        EXPECT_NEAR(along, static_cast<double>(c.block) / (blocks - 1), 0.01);
        // It stands well clear of the band of noise.
        std::vector<double> ys;
        for (const auto& point : points) {
            ys.push_back(point.second);
        }
        std::sort(ys.begin(), ys.end());
        const double band = ys[ys.size() * 3 / 4] - ys[ys.size() / 4];
        EXPECT_GT(std::fabs(extreme->second - ys[ys.size() / 2]), 10 * band);
    }
    // Hours of signal are shown as h:mm:ss.
    auto ticks = drawn.svg.withClass("x-tick");
    ASSERT_GE(ticks.size(), 16u * 3);
    for (const Element* tick : ticks) {
        EXPECT_TRUE(std::regex_match(tick->text, std::regex("[0-9]+:[0-5][0-9]:[0-5][0-9]")))
            << tick->text;
    }
    EXPECT_EQ(drawn.svg.withClass("x-label")[0]->text, "signal time = blocks × 2 s (h:mm:ss)");
}

TEST(Captorplot, DrawsClockTimeFromTheIndexWithAGapBeforeEachRun) {
    testUtil::TempDir dir;
    // Lines 1 and 2 from before the index; run A from a pipe, lines 3 to 8, whose input paused
    // ten minutes after its fourth block; run B from a device, lines 9 and 10.
    writeResults(dir.path / "averageData.csv", 10, [](int b, int k) { return 100.0 * k + b; });
    writeResults(dir.path / "powerData.csv", 10, [](int b, int k) { return 1e9 * k + b; });
    auto a = runLines(3, runA, 6, "pipe", "standard input");
    for (std::size_t i = 4; i < a.size(); ++i) {
        a[i].first += 600000;
        a[i].last += 600000;
    }
    writeIndex(dir.path / "blockIndex.csv", a + runLines(9, runB, 2, "device", "/dev/ttyUSB0"));

    struct Case {
        std::vector<std::string> options, environment;
        std::string zone, runs;
    };
    const Case cases[] = {
        {{}, {}, "UTC", "Runs from 2025-12-22 14:00:00 UTC, 2025-12-23 09:30:00 UTC"},
        // A zone three hours east of UTC, named XYZ, needs no time zone database.
        {{"--local"},
         {"TZ=XYZ-3"},
         "XYZ",
         "Runs from 2025-12-22 17:00:00 XYZ, 2025-12-23 12:30:00 XYZ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        auto drawn = plot(dir.path, c.options, c.environment);
        ASSERT_EQ(drawn.result.status, 0) << drawn.result.err;
        EXPECT_EQ(drawn.result.err, "");
        ASSERT_TRUE(drawn.svg.wellFormed);
        auto runs = drawn.svg.withClass("runs");
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0]->text, c.runs);
        auto unindexed = drawn.svg.withClass("unindexed");
        ASSERT_EQ(unindexed.size(), 1u);
        EXPECT_EQ(unindexed[0]->text.rfind("Lines 1 to 2 have no line in blockIndex.csv", 0), 0u)
            << unindexed[0]->text;
        EXPECT_EQ(drawn.svg.withClass("time-note")[0]->text.rfind("Times from blockIndex.csv", 0),
                  0u);

        for (const std::string panel : {"mean-1", "power-8"}) {
            SCOPED_TRACE(panel);
            EXPECT_EQ(drawn.svg.texts("x-label", panel),
                      std::vector<std::string>{"clock time, " + c.zone +
                                               " (hh:mm); no index: blocks × 2 s (s)"});
            // Each run's start is written at it, in the zone of the axis.
            auto labels = drawn.svg.texts("segment-label", panel);
            ASSERT_EQ(labels.size(), 3u);
            EXPECT_EQ(labels[0], "no index");
            for (std::size_t r = 0; r < 2; ++r) {
                const std::string start = c.runs.substr(10 + 25 * r, 23);
                const std::string label =
                    labels[r + 1].substr(labels[r + 1].rfind("run ", 0) == 0 ? 4 : 0);
                EXPECT_NE(start.find(label), std::string::npos) << labels[r + 1];
                EXPECT_NE(labels[r + 1].find(start.substr(11, 5)), std::string::npos);
            }
        }
        // The series of a panel: the lines before the index, run A before and after its pause,
        // run B; two shaded gaps between the three segments.
        std::vector<std::vector<std::pair<double, double>>> traces;
        for (const Element* line : drawn.svg.withClass("series")) {
            if (line->panel == "mean-1") {
                traces.emplace_back();
                for (const std::string& pair : split(line->attribute("points"), ' ')) {
                    auto xy = split(pair, ',');
                    traces.back().emplace_back(std::stod(xy[0]), std::stod(xy[1]));
                }
            }
        }
        ASSERT_EQ(traces.size(), 4u);
        EXPECT_EQ(traces[0].size(), 2u);
        EXPECT_EQ(traces[1].size(), 4u);
        EXPECT_EQ(traces[2].size(), 2u);
        EXPECT_EQ(traces[3].size(), 2u);
        std::vector<std::pair<double, double>> gaps;
        for (const Element* gap : drawn.svg.withClass("gap")) {
            if (gap->panel == "mean-1") {
                const double x = std::stod(gap->attribute("x"));
                gaps.emplace_back(x, x + std::stod(gap->attribute("width")));
            }
        }
        ASSERT_EQ(gaps.size(), 2u);
        EXPECT_LE(traces[0].back().first, gaps[0].first);
        EXPECT_GE(traces[1].front().first, gaps[0].second);
        EXPECT_LE(traces[2].back().first, gaps[1].first);
        EXPECT_GE(traces[3].front().first, gaps[1].second);
        // Within a run, clock time is to scale: from the fourth block to the fifth is 301 blocks'
        // time, where the first four span three.
        const double three = traces[1][3].first - traces[1][0].first;
        EXPECT_NEAR((traces[2][0].first - traces[1][3].first) / three, 301.0 / 3, 3.0);
    }
    // An index that comes through a pipe, read more than once, draws the same.
    RunOptions piped;
    piped.cwd = dir.path;
    piped.input = readFile(dir.path / "blockIndex.csv");
    auto fromPipe = run({plotBin, "--output", "-", "--index", "/dev/stdin"}, piped);
    ASSERT_EQ(fromPipe.status, 0) << fromPipe.err;
    const Svg pipeSvg = parseSvg(fromPipe.out);
    ASSERT_TRUE(pipeSvg.wellFormed);
    EXPECT_EQ(pipeSvg.series(), plot(dir.path).svg.series());
    EXPECT_EQ(pipeSvg.withClass("segment-label").size(), 48u);
}

TEST(Captorplot, DrawsReplaysInTheirOwnSignalTime) {
    testUtil::TempDir dir;
    writeResults(dir.path / "averageData.csv", 5, [](int b, int k) { return 100.0 * k + b; });
    writeResults(dir.path / "powerData.csv", 5, [](int b, int k) { return 1e9 * k + b; });
    struct Case {
        std::vector<IndexLine> index;
        std::vector<std::string> labels; // of panel mean-1
        std::size_t gaps;
    };
    const Case cases[] = {
        {runLines(1, runA, 5, "file", "rec \"a\",b.bin"), {"replay of rec \"a\",b.bin"}, 0},
        // A name need not be UTF-8 or printable: it shows escaped as in messages, and the SVG
        // stays XML.
        {runLines(1, runA, 3, "file", "r\xff\x01.bin") + runLines(4, runB, 2, "file", "é.bin"),
         {"replay of r\\xff\\x01.bin", "replay of é.bin"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.labels[0]);
        writeIndex(dir.path / "blockIndex.csv", c.index);
        auto drawn = plot(dir.path);
        ASSERT_EQ(drawn.result.status, 0) << drawn.result.err;
        ASSERT_TRUE(drawn.svg.wellFormed);
        EXPECT_EQ(drawn.svg.texts("x-label", "mean-1"),
                  std::vector<std::string>{"replays: signal time = blocks × 2 s (s)"});
        EXPECT_EQ(drawn.svg.texts("segment-label", "mean-1"), c.labels);
        EXPECT_EQ(drawn.svg.withClass("gap").size(), 16 * c.gaps);
        EXPECT_TRUE(drawn.svg.withClass("unindexed").empty());
        EXPECT_EQ(drawn.svg.withClass("runs")[0]->text.rfind("Replays of ", 0), 0u);
        // Signal time of the replay, not of the lines: each replay's ticks start again.
        auto ticks = drawn.svg.texts("x-tick", "mean-1");
        ASSERT_FALSE(ticks.empty());
        EXPECT_EQ(ticks[0], "0");
        EXPECT_EQ(std::count(ticks.begin(), ticks.end(), "0"), static_cast<long>(c.gaps + 1));
    }
}

// A run whose blocks came far faster than their samples' duration (a recording piped in at full
// speed) would have all its blocks on one moment of clock time: it is drawn in signal time, from
// its start, which the header gives. Decided for each run: a live run that stalled and then
// caught up keeps its clock time.
TEST(Captorplot, DrawsARunThatCameFarFasterThanItsSignalInSignalTime) {
    testUtil::TempDir dir;
    writeResults(dir.path / "averageData.csv", 40, [](int b, int k) { return 100.0 * k + b; });
    writeResults(dir.path / "powerData.csv", 40, [](int b, int k) { return 1e9 * k + b; });
    // 30 blocks of a pipe within 3 ms, as captorsim | captorpipe gives.
    auto fast = runLines(1, runA, 30, "pipe", "standard input");
    for (std::size_t b = 0; b < fast.size(); ++b) {
        fast[b].first = runA + static_cast<long long>(b) / 10;
        fast[b].last = fast[b].first;
    }
    // 10 blocks of a device: 4 at its pace, a stall of 12 s, then 6 within 50 ms.
    auto stalled = runLines(31, runB, 10, "device", "/dev/ttyUSB0");
    for (std::size_t b = 4; b < stalled.size(); ++b) {
        stalled[b].first = runB + 8000 + 12000 + 10 * static_cast<long long>(b - 4);
        stalled[b].last = stalled[b].first + 5;
    }
    struct Case {
        const char* what;
        std::vector<IndexLine> index;
        std::string xLabel, runs;
        bool fastNote;
    };
    const Case cases[] = {
        {"a fast run", fast, "fast runs, no index: signal time = blocks × 2 s (s)",
         "Runs from 2025-12-22 14:00:00 UTC", true},
        {"a live run that caught up", stalled,
         "clock time, UTC (hh:mm:ss); no index: blocks × 2 s (s)",
         "Runs from 2025-12-23 09:30:00 UTC", false},
        {"both", fast + stalled, "clock time, UTC (hh:mm:ss); fast runs: blocks × 2 s (s)",
         "Runs from 2025-12-22 14:00:00 UTC, 2025-12-23 09:30:00 UTC", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeIndex(dir.path / "blockIndex.csv", c.index);
        auto drawn = plot(dir.path);
        ASSERT_EQ(drawn.result.status, 0) << drawn.result.err;
        ASSERT_TRUE(drawn.svg.wellFormed);
        EXPECT_EQ(drawn.svg.texts("x-label", "mean-1"), std::vector<std::string>{c.xLabel});
        ASSERT_EQ(drawn.svg.withClass("runs").size(), 1u);
        EXPECT_EQ(drawn.svg.withClass("runs")[0]->text, c.runs);
        const std::string note = drawn.svg.withClass("time-note")[0]->text;
        EXPECT_EQ(note.find("The run of 2025-12-22 14:00:00 UTC came far faster than its signal "
                            "(30 blocks, 60 s of signal, in 0.002 s): drawn in signal time from "
                            "its start.") != std::string::npos ||
                      note.find("the run of 2025-12-22 14:00:00 UTC came far faster than its "
                                "signal (30 blocks, 60 s of signal, in 0.002 s): drawn in signal "
                                "time from its start.") != std::string::npos,
                  c.fastNote)
            << note;
        // The fast run's blocks are spread evenly, each at a place of its own; the stalled run
        // is drawn to scale in clock time: from its fourth block to its fifth, six times the
        // time from its first to its second.
        std::vector<std::vector<double>> traces;
        for (const Element* line : drawn.svg.withClass("series")) {
            if (line->panel == "mean-1") {
                traces.emplace_back();
                for (const std::string& pair : split(line->attribute("points"), ' ')) {
                    traces.back().push_back(std::stod(split(pair, ',')[0]));
                }
            }
        }
        ASSERT_GE(traces.size(), 2u);
        if (c.fastNote) {
            const std::vector<double>& xs = traces[0];
            ASSERT_EQ(xs.size(), 30u);
            for (std::size_t b = 1; b < 30; ++b) {
                EXPECT_NEAR(xs[b] - xs[b - 1], xs[1] - xs[0], 0.02) << "block " << b + 1;
            }
            EXPECT_GT(xs[1] - xs[0], 2.0);
        }
        if (c.index.size() != fast.size()) {
            const std::vector<double>& paced = traces[traces.size() - 2];
            ASSERT_EQ(paced.size(), 4u);
            EXPECT_NEAR((traces.back().front() - paced.back()) / (paced[1] - paced[0]), 6.0, 0.2);
        }
    }
}

// The left and right edges of a panel's chart, from its frame.
std::pair<double, double> chartEdges(const Svg& svg, const std::string& panel) {
    for (const Element& element : svg.elements) {
        if (element.panel == panel && element.name == "rect" &&
            element.attribute("fill") == "none") {
            const double x = std::stod(element.attribute("x"));
            return {x, x + std::stod(element.attribute("width"))};
        }
    }
    return {0, 0};
}

// The x of every point of a panel's series, in order.
std::vector<double> seriesXs(const Svg& svg, const std::string& panel) {
    std::vector<double> xs;
    for (const Element* line : svg.withClass("series")) {
        if (line->panel == panel) {
            for (const std::string& pair : split(line->attribute("points"), ' ')) {
                xs.push_back(std::stod(split(pair, ',')[0]));
            }
        }
    }
    return xs;
}

// bandPower.csv: its header, then a line for each of lines (result line numbers, from 1), captor
// k's band b (from 0) given by value(line, k, b), then tail as it is.
template <typename Value>
void writeBands(const fs::path& path, const std::vector<int>& lines, Value value,
                const std::string& tail = "") {
    std::string text = bandPowerHeader.data();
    for (const int line : lines) {
        text += std::to_string(line);
        for (int k = 1; k <= captorCount; ++k) {
            for (int b = 0; b < bandCount; ++b) {
                char field[400];
                std::snprintf(field, sizeof field, ",%f", value(line, k, b));
                text += field;
            }
        }
        text += "\n";
    }
    testUtil::writeFile(path, text + tail);
}

std::vector<int> lineRange(int first, int last) {
    std::vector<int> lines;
    for (int line = first; line <= last; ++line) {
        lines.push_back(line);
    }
    return lines;
}

// The band series of a plot, by captor and band ("3-alpha"): the points of each polyline, from
// its chart's left edge, in order.
std::map<std::string, std::vector<std::vector<std::pair<double, double>>>>
bandSeries(const Svg& svg) {
    std::map<std::string, std::vector<std::vector<std::pair<double, double>>>> found;
    for (const Element* line : svg.withClass("series")) {
        if (line->attribute("data-kind") != "band") {
            continue;
        }
        const double left = chartEdges(svg, line->panel).first;
        auto& polyline = found[line->attribute("data-captor") + "-" + line->attribute("data-band")]
                             .emplace_back();
        for (const std::string& pair : split(line->attribute("points"), ' ')) {
            const auto xy = split(pair, ',');
            polyline.emplace_back(std::stod(xy[0]) - left, std::stod(xy[1]));
        }
    }
    return found;
}

// The x of each point of a panel's series, from its chart's left edge.
std::vector<double> chartXs(const Svg& svg, const std::string& panel) {
    std::vector<double> xs = seriesXs(svg, panel);
    for (double& x : xs) {
        x -= chartEdges(svg, panel).first;
    }
    return xs;
}

// With a band power file, each captor's second chart is its five band powers on a log scale,
// each band in the same colour in every chart, as the one legend says.
TEST(Captorplot, DrawsEachCaptorsBandPowersOnALogScaleWithALegend) {
    testUtil::TempDir dir;
    writeResults(dir.path / "averageData.csv", 30, [](int b, int k) { return 100.0 * k + b; });
    writeResults(dir.path / "powerData.csv", 30, [](int b, int k) { return 1e9 * k + b; });
    // Band b of captor k is k × 10^(b+1), ten times the band below it; captor 8's gamma is 0 in
    // line 5, a block too short for a window.
    writeBands(dir.path / "bandPower.csv", lineRange(1, 30), [](int line, int k, int b) {
        return k == 8 && b == 4 && line == 5 ? 0.0 : k * std::pow(10.0, b + 1);
    });
    auto drawn = plot(dir.path);
    ASSERT_EQ(drawn.result.status, 0) << drawn.result.err;
    EXPECT_EQ(drawn.result.err, "");
    ASSERT_TRUE(drawn.svg.wellFormed);
    EXPECT_EQ(drawn.svg.withClass("title")[0]->text,
              "Captor means and band powers per 2-second block");
    // Means and band powers, no mean powers.
    std::map<std::string, int> kinds;
    for (const Element* series : drawn.svg.withClass("series")) {
        ++kinds[series->attribute("data-kind")];
    }
    EXPECT_EQ(kinds, (std::map<std::string, int>{{"mean", 8}, {"band", 8 * bandCount}}));

    const auto bands = bandSeries(drawn.svg);
    std::map<std::string, std::string> colours; // by band
    for (int k = 1; k <= captorCount; ++k) {
        SCOPED_TRACE(k);
        const std::string panel = "band-" + std::to_string(k);
        EXPECT_EQ(drawn.svg.texts("y-label", panel),
                  std::vector<std::string>{"band power (counts²)"});
        // On the means' time axis, a point a block.
        const std::vector<double> meanXs = chartXs(drawn.svg, "mean-" + std::to_string(k));
        ASSERT_EQ(meanXs.size(), 30u);
        std::vector<double> ys;
        for (int b = 0; b < bandCount; ++b) {
            const std::string name = frequencyBands[b].name;
            const auto& lines = bands.at(std::to_string(k) + "-" + name);
            ASSERT_EQ(lines.size(), 1u) << name;
            ASSERT_EQ(lines[0].size(), 30u) << name;
            for (std::size_t i = 0; i < 30; ++i) {
                EXPECT_NEAR(lines[0][i].first, meanXs[i], 0.02) << name << " " << i;
            }
            ys.push_back(lines[0][0].second);
            for (const Element* series : drawn.svg.withClass("series")) {
                if (series->panel == panel && series->attribute("data-band") == name) {
                    const std::string colour = series->attribute("stroke");
                    EXPECT_EQ(colours.emplace(name, colour).first->second, colour) << name;
                }
            }
        }
        // Ten times higher is the same step up, whatever the value.
        for (int b = 1; b < bandCount; ++b) {
            EXPECT_LT(ys[b], ys[b - 1]);
            EXPECT_NEAR(ys[b - 1] - ys[b], ys[0] - ys[1], 0.02) << b;
        }
        // The lowest tick is the floor, which says whether a value is drawn on it.
        const auto ticks = drawn.svg.texts("y-tick", panel);
        ASSERT_GE(ticks.size(), 3u);
        EXPECT_EQ(ticks[0].rfind("≤", 0) == 0, k == 8) << ticks[0];
        EXPECT_TRUE(std::regex_match(ticks.back(), std::regex("(≤)?10[⁰¹²³⁴⁵⁶⁷⁸⁹]+")))
            << ticks.back();
    }
    // The gamma value of 0 is drawn on the floor, at the foot of the chart, and the line goes on.
    const auto& gamma = bands.at("8-gamma")[0];
    EXPECT_GT(gamma[4].second, gamma[3].second + 20);
    EXPECT_NEAR(gamma[3].second, gamma[5].second, 0.02);
    std::vector<std::string> distinct;
    for (const auto& [band, colour] : colours) {
        distinct.push_back(colour);
    }
    std::sort(distinct.begin(), distinct.end());
    EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end());

    // One legend, in the header: each band's name and edges, with its colour.
    ASSERT_EQ(drawn.svg.withClass("legend").size(), 1u);
    std::vector<std::string> legend;
    for (std::size_t i = 0; i + 2 < drawn.svg.elements.size(); ++i) {
        const Element& item = drawn.svg.elements[i];
        if (item.attribute("class") == "legend-item") {
            EXPECT_EQ(item.panel, "");
            const Element& stroke = drawn.svg.elements[i + 1];
            EXPECT_EQ(stroke.attribute("stroke"), colours[item.attribute("data-band")]);
            legend.push_back(drawn.svg.elements[i + 2].text);
        }
    }
    EXPECT_EQ(legend, (std::vector<std::string>{"delta 1–4 Hz", "theta 4–8 Hz", "alpha 8–13 Hz",
                                                "beta 13–30 Hz", "gamma 30–45 Hz"}));
    // The sixteen charts still fit the view, in four rows of four.
    std::map<double, int> rows, columns;
    for (const Element& element : drawn.svg.elements) {
        if (element.name == "rect" && !element.panel.empty() &&
            element.attribute("fill") == "none") {
            const double x = std::stod(element.attribute("x")),
                         y = std::stod(element.attribute("y"));
            EXPECT_LE(x + std::stod(element.attribute("width")), 1400) << element.panel;
            EXPECT_LE(y + std::stod(element.attribute("height")), 875) << element.panel;
            ++rows[y];
            ++columns[x];
        }
    }
    EXPECT_EQ(rows.size(), 4u);
    EXPECT_EQ(columns.size(), 4u);
}

// A directory without a band power file, or --no-band, draws the mean powers as before.
TEST(Captorplot, WithoutBandPowersTheMeanPowersAreDrawn) {
    testUtil::TempDir dir;
    writeResults(dir.path / "averageData.csv", 30, [](int b, int k) { return 100.0 * k + b; });
    writeResults(dir.path / "powerData.csv", 30, [](int b, int k) { return 1e9 * k + b; });
    const auto before = plot(dir.path);
    ASSERT_EQ(before.result.status, 0) << before.result.err;
    EXPECT_EQ(before.result.err, "");
    EXPECT_EQ(before.svg.withClass("title")[0]->text,
              "Captor means and mean powers per 2-second block");
    EXPECT_TRUE(before.svg.withClass("legend").empty());
    const auto series = before.svg.series();
    ASSERT_EQ(series.size(), 16u);
    EXPECT_EQ(series.count("power-8"), 1u);
    EXPECT_EQ(series.count("band-1"), 0u);

    writeBands(dir.path / "bandPower.csv", lineRange(1, 30), [](int, int, int) { return 5.0; });
    const auto bands = plot(dir.path);
    ASSERT_EQ(bands.result.status, 0) << bands.result.err;
    EXPECT_EQ(bands.svg.series().count("power-1"), 0u);
    const auto asked = plot(dir.path, {"--no-band"});
    ASSERT_EQ(asked.result.status, 0) << asked.result.err;
    EXPECT_EQ(asked.text, before.text);

    // --band names another file, which must be there; with --no-band it is refused.
    fs::rename(dir.path / "bandPower.csv", dir.path / "other.csv");
    const auto other = plot(dir.path, {"--band", "other.csv"});
    ASSERT_EQ(other.result.status, 0) << other.result.err;
    EXPECT_EQ(other.svg.series().count("band-1"), 1u);
    const auto missing = plot(dir.path, {"--band", "missing.csv"});
    EXPECT_EQ(missing.result.status, 1);
    EXPECT_EQ(missing.result.err, "captorplot: missing.csv: No such file or directory\n");
    for (const auto& both : {std::vector<std::string>{"--band", "other.csv", "--no-band"},
                             std::vector<std::string>{"--no-band", "--band", "other.csv"}}) {
        const auto refused = plot(dir.path, both);
        EXPECT_EQ(refused.result.status, 64);
        EXPECT_EQ(refused.result.err.rfind(
                      "captorplot: --band and --no-band: give one of them, not both\n", 0),
                  0u)
            << refused.result.err;
    }
}

// A band power file added to a directory that had lines starts later, and may have lines
// missing (written by a program without it): each band line is drawn at its result line, by its
// line number, and the band lines break where lines have none.
TEST(Captorplot, BandLinesJoinTheResultLinesByTheirLineNumber) {
    testUtil::TempDir dir;
    writeResults(dir.path / "averageData.csv", 30, [](int b, int k) { return 100.0 * k + b; });
    writeResults(dir.path / "powerData.csv", 30, [](int b, int k) { return 1e9 * k + b; });
    writeIndex(dir.path / "blockIndex.csv", runLines(1, runA, 30, "device", "/dev/ttyUSB0"));
    // Line n's bands are all 10^(n/10): drawn higher by the same step each line.
    std::vector<int> lines = lineRange(11, 15);
    for (int line = 21; line <= 30; ++line) {
        lines.push_back(line);
    }
    writeBands(dir.path / "bandPower.csv", lines,
               [](int line, int, int) { return std::pow(10.0, line / 10.0); });
    const auto drawn = plot(dir.path);
    ASSERT_EQ(drawn.result.status, 0) << drawn.result.err;
    EXPECT_EQ(drawn.result.err, "");
    EXPECT_TRUE(drawn.svg.withClass("warning").empty());
    const auto sources = drawn.svg.withClass("sources");
    ASSERT_FALSE(sources.empty());
    EXPECT_NE(sources.back()->text.find("bandPower.csv: 15 blocks from line 11, modified"),
              std::string::npos)
        << sources.back()->text;
    const std::vector<double> meanXs = chartXs(drawn.svg, "mean-1");
    ASSERT_EQ(meanXs.size(), 30u);
    const auto bands = bandSeries(drawn.svg);
    for (const std::string id : {"1-delta", "4-alpha", "8-gamma"}) {
        SCOPED_TRACE(id);
        const auto& polylines = bands.at(id);
        ASSERT_EQ(polylines.size(), 2u);
        ASSERT_EQ(polylines[0].size(), 5u);
        ASSERT_EQ(polylines[1].size(), 10u);
        std::vector<std::pair<double, double>> points = polylines[0];
        points.insert(points.end(), polylines[1].begin(), polylines[1].end());
        const double step = points[0].second - points[1].second;
        EXPECT_GT(step, 1);
        for (std::size_t i = 0; i < points.size(); ++i) {
            const int line = lines[i];
            EXPECT_NEAR(points[i].first, meanXs[static_cast<std::size_t>(line - 1)], 0.02) << line;
            EXPECT_NEAR(points[0].second - points[i].second, step * (line - 11), 0.05) << line;
        }
    }
    // A band file with no line of these blocks yet: empty band charts, said.
    writeBands(dir.path / "bandPower.csv", {}, [](int, int, int) { return 1.0; });
    const auto none = plot(dir.path);
    ASSERT_EQ(none.result.status, 0) << none.result.err;
    EXPECT_TRUE(bandSeries(none.svg).empty());
    ASSERT_EQ(none.svg.withClass("band-empty").size(), 1u);
    EXPECT_EQ(none.svg.withClass("band-empty")[0]->text,
              "bandPower.csv holds none of these blocks: the band charts are empty.");
}

// Read while a recording appends to it, the band power file may hold more lines than the others
// or fewer, and a last line being written: the plot takes the lines all files hold, and says
// nothing of it.
TEST(Captorplot, BandLinesAreTheLinesAllResultFilesHold) {
    testUtil::TempDir dir;
    writeResults(dir.path / "averageData.csv", 30, [](int b, int k) { return 100.0 * k + b; });
    writeResults(dir.path / "powerData.csv", 30, [](int b, int k) { return 1e9 * k + b; });
    writeIndex(dir.path / "blockIndex.csv", runLines(1, runA, 30, "pipe", "standard input"));
    struct Case {
        int bandLines;
        std::string tail; // a line being written
        std::size_t drawn;
    };
    const Case cases[] = {
        {33, "", 30},
        {32, "33,1.000000,2.0", 30},
        {29, "30,1.000000,2.00", 29},
        {30, "", 30},
    };
    const std::vector<double> meanXs = [&] {
        const auto drawn = plot(dir.path, {"--no-band"});
        return chartXs(drawn.svg, "mean-1");
    }();
    ASSERT_EQ(meanXs.size(), 30u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bandLines);
        writeBands(
            dir.path / "bandPower.csv", lineRange(1, c.bandLines),
            [](int line, int k, int b) { return line * k * (b + 1.0); }, c.tail);
        const auto drawn = plot(dir.path);
        ASSERT_EQ(drawn.result.status, 0) << drawn.result.err;
        EXPECT_EQ(drawn.result.err, "");
        EXPECT_TRUE(drawn.svg.withClass("warning").empty());
        const auto bands = bandSeries(drawn.svg);
        ASSERT_EQ(bands.size(), static_cast<std::size_t>(captorCount * bandCount));
        for (const auto& [id, polylines] : bands) {
            ASSERT_EQ(polylines.size(), 1u) << id;
            ASSERT_EQ(polylines[0].size(), c.drawn) << id;
            EXPECT_NEAR(polylines[0].back().first, meanXs[c.drawn - 1], 0.02) << id;
        }
        const auto sources = drawn.svg.withClass("sources");
        EXPECT_NE(sources.back()->text.find("bandPower.csv: " + std::to_string(c.drawn) +
                                            " blocks, modified"),
                  std::string::npos)
            << sources.back()->text;
    }
}

// A band power file that is not one is refused, with what is wrong with it.
TEST(Captorplot, RefusesABandFileThatIsNotOne) {
    testUtil::TempDir dir;
    writeResults(dir.path / "averageData.csv", 3, [](int b, int k) { return 100.0 * k + b; });
    writeResults(dir.path / "powerData.csv", 3, [](int b, int k) { return 1e9 * k + b; });
    const std::string header = bandPowerHeader.data();
    std::string good = "1";
    for (int i = 0; i < captorCount * bandCount; ++i) {
        good += "," + std::to_string(i + 1) + ".000000";
    }
    std::string notFinite = good;
    notFinite.replace(notFinite.find(",7.000000"), 9, ",nan");
    const std::pair<std::string, std::string> cases[] = {
        {"line,captor1_delta\n" + good + "\n",
         "captorplot: bandPower.csv:1: not the header line "
         "line,captor1_delta,...,captor8_gamma (8 captors, 5 bands each)\n"},
        {header + good + "\n" + good + "\n",
         "captorplot: bandPower.csv:3: line 1 after line 1: not in the order of the result "
         "files\n"},
        {header + notFinite + "\n",
         "captorplot: bandPower.csv:2: captor2_theta is nan, not a finite number\n"},
        {header + good + "\r\n",
         "captorplot: bandPower.csv:2: not a line number and 40 values: it holds a carriage "
         "return (a CRLF line end?)\n"},
        {header + good.substr(0, good.rfind(',')) + "\n",
         "captorplot: bandPower.csv:2: not a line number and 40 values\n"},
        {header + "\n", "captorplot: bandPower.csv:2: not a line number and 40 values: a blank "
                        "line\n"},
    };
    for (const auto& [text, said] : cases) {
        SCOPED_TRACE(said);
        testUtil::writeFile(dir.path / "bandPower.csv", text);
        const auto drawn = plot(dir.path);
        EXPECT_EQ(drawn.result.status, 1);
        EXPECT_EQ(drawn.result.err, said);
        EXPECT_FALSE(fs::exists(dir.path / "plot.svg"));
    }
}

// A run of 26 hours: its ticks are times and, at midnight, dates with their year, as the axis's
// title says, and the run fills the chart.
TEST(Captorplot, ARunOverDaysIsTickedWithDatesThatHaveTheirYear) {
    testUtil::TempDir dir;
    const int blocks = 26 * 1800;
    writeResults(dir.path / "averageData.csv", blocks, [](int b, int k) { return k + b % 7; });
    writeResults(dir.path / "powerData.csv", blocks, [](int b, int k) { return k * (b % 5); });
    writeIndex(dir.path / "blockIndex.csv", runLines(1, runA, blocks, "device", "/dev/ttyUSB0"));
    auto drawn = plot(dir.path);
    ASSERT_EQ(drawn.result.status, 0) << drawn.result.err;
    EXPECT_EQ(drawn.svg.texts("x-label", "mean-1"),
              std::vector<std::string>{"clock time, UTC (hh:mm; yyyy-mm-dd at midnight)"});
    const auto ticks = drawn.svg.texts("x-tick", "mean-1");
    EXPECT_NE(std::find(ticks.begin(), ticks.end(), "2025-12-23"), ticks.end())
        << testing::PrintToString(ticks);
    const std::regex time("[0-9]{2}:[0-9]{2}"), date("[0-9]{4}-[0-9]{2}-[0-9]{2}");
    for (const std::string& tick : ticks) {
        EXPECT_TRUE(std::regex_match(tick, time) || std::regex_match(tick, date)) << tick;
    }
    // Not a third of the chart empty: the run's ends are within a twentieth of the chart's.
    const auto [left, right] = chartEdges(drawn.svg, "mean-1");
    const auto xs = seriesXs(drawn.svg, "mean-1");
    ASSERT_FALSE(xs.empty());
    EXPECT_LT(xs.front() - left, (right - left) / 20);
    EXPECT_LT(right - xs.back(), (right - left) / 20);
}

// A block whose clock stood at 1970 for a moment, or jumped to 2099, is drawn apart and said,
// wherever it is in its run: amid it, its last block, or the last before another run; its run
// keeps a time scale of seconds. A stall of hours is no such block, even before a run's last.
TEST(Captorplot, ABlockTimedFarOutsideItsRunIsDrawnApartAndSaid) {
    testUtil::TempDir dir;
    // 2025-12-22 18:00:00 UTC: the run after, when there is one.
    constexpr long long runAfter = 1766426400000LL;
    struct Case {
        const char* what;
        std::size_t block; // the one timed first, from 1
        long long first;   // its time
        bool later;        // the blocks after it in its run follow it
        bool runAfter;     // another run follows
        std::string said;  // "" for nothing
        std::string label; // in the label of its segment, unless it has room for its number alone
    };
    const std::string before = "before its run's start: drawn apart, not on its run's time scale.";
    const std::string ahead =
        "far ahead of the blocks around it: drawn apart, not on its run's time scale.";
    const Case cases[] = {
        {"1970", 13, 5000, false, false,
         "Block 13 of the run of 2025-12-22 14:00:00 UTC is timed 1970-01-01 00:00:05 UTC, " +
             before,
         "1970-01-01"},
        {"2099", 13, 4102444800000, false, false,
         "Block 13 of the run of 2025-12-22 14:00:00 UTC is timed 2100-01-01 00:00:00 UTC, " +
             ahead,
         "2100-01-01"},
        {"1970 last", 30, 5000, false, false,
         "Block 30 of the run of 2025-12-22 14:00:00 UTC is timed 1970-01-01 00:00:05 UTC, " +
             before,
         "1970-01-01"},
        {"2099 last", 30, 4102444800000, false, false,
         "Block 30 of the run of 2025-12-22 14:00:00 UTC is timed 2100-01-01 00:00:00 UTC, " +
             ahead,
         "2100-01-01"},
        {"1970 last before another run", 30, 5000, false, true,
         "Block 30 of the run of 2025-12-22 14:00:00 UTC is timed 1970-01-01 00:00:05 UTC, " +
             before,
         "1970-01-01"},
        {"2099 last before another run", 30, 4102444800000, false, true,
         "Block 30 of the run of 2025-12-22 14:00:00 UTC is timed 2100-01-01 00:00:00 UTC, " +
             ahead,
         "2100-01-01"},
        {"a stall of two hours", 13, runA + 24000 + 7200000, true, false, "", ""},
        {"a stall of two hours before the last block", 30, runA + 58000 + 7200000, false, false, "",
         ""},
        {"a stall of two hours before the last block and another run", 30, runA + 58000 + 7200000,
         false, true, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto index = runLines(1, runA, 30, "pipe", "standard input");
        const long long shift = c.first - index[c.block - 1].first;
        for (std::size_t b = c.block - 1; b < (c.later ? index.size() : c.block); ++b) {
            index[b].first += shift;
            index[b].last += shift;
        }
        if (c.runAfter) {
            index = index + runLines(31, runAfter, 30, "pipe", "standard input");
        }
        const int lines = static_cast<int>(index.size());
        writeResults(dir.path / "averageData.csv", lines, [](int b, int k) { return k + b; });
        writeResults(dir.path / "powerData.csv", lines, [](int b, int k) { return k * b; });
        writeIndex(dir.path / "blockIndex.csv", index);
        auto drawn = plot(dir.path);
        ASSERT_EQ(drawn.result.status, 0) << drawn.result.err;
        EXPECT_EQ(drawn.result.err, "");
        const auto outliers = drawn.svg.withClass("outliers");
        EXPECT_EQ(outliers.size(), c.said.empty() ? 0u : 1u);
        if (!c.said.empty() && !outliers.empty()) {
            EXPECT_EQ(outliers[0]->text, c.said);
        }
        EXPECT_EQ(drawn.svg.withClass("runs")[0]->text,
                  "Runs from 2025-12-22 14:00:00 UTC" +
                      std::string(c.runAfter ? ", 2025-12-22 18:00:00 UTC" : ""));
        const auto labels = drawn.svg.texts("segment-label", "mean-1");
        // The run, the block apart and the rest of the run after it, and the run after.
        const std::size_t segments = 1 +
                                     (c.said.empty() ? 0
                                      : c.block < 30 ? 2
                                                     : 1) +
                                     (c.runAfter ? 1 : 0);
        ASSERT_EQ(labels.size(), segments) << testing::PrintToString(labels);
        if (c.said.empty()) {
            continue;
        }
        // The axis is one of minutes and seconds, its ticks within the runs.
        EXPECT_EQ(drawn.svg.texts("x-label", "mean-1"),
                  std::vector<std::string>{c.runAfter ? "clock time, UTC (hh:mm)"
                                                      : "clock time, UTC (hh:mm:ss)"});
        EXPECT_TRUE(labels[1].find(c.label) != std::string::npos ||
                    labels[1] == "block " + std::to_string(c.block))
            << labels[1];
        for (const std::string& tick : drawn.svg.texts("x-tick", "mean-1")) {
            EXPECT_TRUE(tick.rfind("14:0", 0) == 0 || (c.runAfter && tick.rfind("18:0", 0) == 0))
                << tick;
        }
        // The block apart is drawn: its line is a dash of its own.
        std::size_t alone = 0;
        for (const Element* line : drawn.svg.withClass("series")) {
            alone += line->panel == "mean-1" && line->attribute("data-segment") == "2" ? 1 : 0;
        }
        EXPECT_EQ(alone, 1u);
    }
}

// Each run's start is written at it; when there is no room for one, every run is labelled by its
// number, which the header lists with its start, and when there is no room for every number,
// run 1 and every second, fifth, tenth... run are. Replays are labelled by their input's name.
// Segments too narrow for ticks have none, and the axis's title then names no unit of ticks.
TEST(Captorplot, EveryRunsStartIsWrittenOrListed) {
    testUtil::TempDir dir;
    struct Case {
        const char* what;
        std::vector<IndexLine> index;
        std::vector<std::string> labels; // of panel mean-1, or their ends
        std::vector<std::string> runs;   // the header's lines
        std::string xLabel;
    };
    std::vector<IndexLine> daily, five, replays, fifteen, thirty;
    for (long long d = 0; d < 10; ++d) {
        daily = daily + runLines(static_cast<long long>(daily.size()) + 1, runA + d * 86400000,
                                 1800, "device", "/dev/ttyUSB0");
    }
    for (long long d = 0; d < 30; ++d) {
        auto run = runLines(static_cast<long long>(thirty.size()) + 1, runA + d * 86400000, 30,
                            "device", "/dev/ttyUSB0");
        thirty = thirty + run;
        fifteen = d < 15 ? fifteen + run : fifteen;
    }
    // The header's lines of the daily runs from 2025-12-22, as far as three lines hold them.
    const std::vector<std::string> dailyRuns = {
        "Runs: 1 2025-12-22 14:00:00 UTC, 2 2025-12-23 14:00:00 UTC, 3 2025-12-24 14:00:00 UTC, 4 "
        "2025-12-25 14:00:00 UTC, 5 2025-12-26 14:00:00 UTC, 6 2025-12-27 14:00:00 UTC,",
        "7 2025-12-28 14:00:00 UTC, 8 2025-12-29 14:00:00 UTC, 9 2025-12-30 14:00:00 UTC, 10 "
        "2025-12-31 14:00:00 UTC, 11 2026-01-01 14:00:00 UTC, 12 2026-01-02 14:00:00 UTC,",
        "13 2026-01-03 14:00:00 UTC, 14 2026-01-04 14:00:00 UTC, 15 2026-01-05 14:00:00 UTC"};
    for (long long r = 0; r < 5; ++r) {
        five = five + runLines(static_cast<long long>(five.size()) + 1, runA + r * 600000, 3,
                               "pipe", "standard input");
    }
    for (int r = 0; r < 3; ++r) {
        replays = replays + runLines(static_cast<long long>(replays.size()) + 1, runA + r, 30,
                                     "file", "rec" + std::to_string(r) + ".bin");
    }
    const Case cases[] = {
        {"ten daily runs",
         daily,
         {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"},
         {"Runs: 1 2025-12-22 14:00:00 UTC, 2 2025-12-23 14:00:00 UTC, 3 2025-12-24 14:00:00 "
          "UTC, 4 2025-12-25 14:00:00 UTC, 5 2025-12-26 14:00:00 UTC, 6 2025-12-27 14:00:00 UTC,",
          "7 2025-12-28 14:00:00 UTC, 8 2025-12-29 14:00:00 UTC, 9 2025-12-30 14:00:00 UTC, 10 "
          "2025-12-31 14:00:00 UTC"},
         "clock time, UTC"},
        {"five runs of three blocks",
         five,
         {"1", "2", "3", "4", "5"},
         {"Runs: 1 2025-12-22 14:00:00 UTC, 2 2025-12-22 14:10:00 UTC, 3 2025-12-22 14:20:00 "
          "UTC, 4 2025-12-22 14:30:00 UTC, 5 2025-12-22 14:40:00 UTC"},
         "clock time, UTC"},
        {"three replays",
         replays,
         {"rec0.bin", "rec1.bin", "rec2.bin"},
         {"Replays of rec0.bin, rec1.bin, rec2.bin"},
         "replays: signal time = blocks × 2 s (s)"},
        // The last run's number too, though its segment is narrower than it.
        {"fifteen daily runs",
         fifteen,
         {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15"},
         dailyRuns,
         "clock time, UTC"},
        {"thirty daily runs",
         thirty,
         {"1", "5", "10", "15", "20", "25", "30"},
         {dailyRuns[0], dailyRuns[1],
          dailyRuns[2] + ", 16 2026-01-06 14:00:00 UTC, and 14 more, the last 2026-01-20 14:00:00 "
                         "UTC"},
         "clock time, UTC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int lines = static_cast<int>(c.index.size());
        writeResults(dir.path / "averageData.csv", lines, [](int b, int k) { return k + b % 9; });
        writeResults(dir.path / "powerData.csv", lines, [](int b, int k) { return k * (b % 4); });
        writeIndex(dir.path / "blockIndex.csv", c.index);
        auto drawn = plot(dir.path);
        ASSERT_EQ(drawn.result.status, 0) << drawn.result.err;
        const auto labels = drawn.svg.texts("segment-label", "mean-1");
        ASSERT_EQ(labels.size(), c.labels.size()) << testing::PrintToString(labels);
        for (std::size_t i = 0; i < labels.size(); ++i) {
            // A replay's label is "replay of NAME" where there is room, NAME otherwise.
            EXPECT_TRUE(labels[i] == c.labels[i] || labels[i] == "replay of " + c.labels[i])
                << labels[i];
        }
        std::vector<std::string> runs;
        for (const Element* line : drawn.svg.withClass("runs")) {
            runs.push_back(line->text);
        }
        EXPECT_EQ(runs, c.runs);
        EXPECT_EQ(drawn.svg.texts("x-label", "mean-1"), std::vector<std::string>{c.xLabel});
        // A unit of ticks where there are ticks.
        EXPECT_EQ(drawn.svg.texts("x-tick", "mean-1").empty(),
                  c.xLabel.find('(') == std::string::npos);
    }
}

// Plots made while a recording runs, replayed at 100 times a device's pace: each reads the lines
// that all the files hold, with no failure and no warning of files out of step, though the
// recording appends a line to each of them between any two readings.
TEST(Captorplot, PlotsWhileARecordingRunsReadTheFilesInStep) {
    testUtil::Layout layout;
    const fs::path done = layout.path / "done";
    Process recording;
    ProcessSetup setup;
    setup.argv = {"/bin/sh",
                  "-c",
                  "\"$0\" --seconds 600 --rate 25000 | \"$1\"; touch \"$2\"",
                  testUtil::simBin,
                  testUtil::pipeBin,
                  done.string()};
    setup.cwd = layout.work;
    setup.in = processStream(StreamKind::null);
    setup.err = processStream(StreamKind::null);
    processStart(recording, setup);
    RunOptions options;
    options.cwd = layout.work;
    int plots = 0, failed = 0;
    while (!fs::exists(done) && plots < 300) {
        if (!fs::exists(layout.work / "blockIndex.csv")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10)); // not started yet
            continue;
        }
        ++plots;
        const auto result = run({plotBin, "--output", "p.svg"}, options);
        const Svg svg =
            parseSvg(fs::exists(layout.work / "p.svg") ? readFile(layout.work / "p.svg") : "");
        if (result.status != 0 || !result.err.empty() || !svg.withClass("warning").empty() ||
            !svg.withClass("unindexed").empty()) {
            ++failed;
            ADD_FAILURE() << "plot " << plots << ": status " << result.status << ", " << result.err;
        }
    }
    EXPECT_EQ(processWait(recording, 60000).status, 0);
    EXPECT_GT(plots, 0);
    EXPECT_EQ(failed, 0);
    // And after it, the whole recording, its band powers over the same blocks as its means.
    const auto after = run({plotBin, "--output", "p.svg"}, options);
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.err, "");
    const Svg whole = parseSvg(readFile(layout.work / "p.svg"));
    const auto bands = bandSeries(whole);
    const std::vector<double> meanXs = chartXs(whole, "mean-1");
    ASSERT_EQ(bands.size(), static_cast<std::size_t>(captorCount * bandCount));
    ASSERT_FALSE(meanXs.empty());
    for (const auto& [id, polylines] : bands) {
        ASSERT_FALSE(polylines.empty()) << id;
        EXPECT_NEAR(polylines.front().front().first, meanXs.front(), 0.02) << id;
        EXPECT_NEAR(polylines.back().back().first, meanXs.back(), 0.02) << id;
    }
}

TEST(Captorplot, WithoutAnIndexTheAxisIsTheBlockNumber) {
    testUtil::TempDir dir;
    writeResults(dir.path / "averageData.csv", 30, [](int b, int k) { return 100.0 * k + b; });
    writeResults(dir.path / "powerData.csv", 30, [](int b, int k) { return 1e9 * k + b; });
    auto none = plot(dir.path);
    ASSERT_EQ(none.result.status, 0) << none.result.err;
    writeIndex(dir.path / "blockIndex.csv", runLines(1, runA, 30, "pipe", "standard input"));
    // --no-index draws what no index draws, whatever the index says.
    auto ignored = plot(dir.path, {"--no-index"});
    ASSERT_EQ(ignored.result.status, 0) << ignored.result.err;
    EXPECT_EQ(ignored.text, none.text);
    EXPECT_TRUE(none.svg.withClass("segment-label").empty());
    EXPECT_TRUE(none.svg.withClass("runs").empty());
    // A header alone: every line is drawn as without an index, and named.
    testUtil::writeFile(dir.path / "blockIndex.csv", "line,run,block,first,last,kind,input\n");
    auto empty = plot(dir.path);
    ASSERT_EQ(empty.result.status, 0) << empty.result.err;
    EXPECT_EQ(empty.svg.texts("x-label", "mean-1"), none.svg.texts("x-label", "mean-1"));
    // The same points along the axis (the header is a line taller).
    auto xs = [](const Svg& svg) {
        std::vector<double> found;
        for (const auto& [id, points] : svg.series()) {
            for (const auto& point : points) {
                found.push_back(point.first);
            }
        }
        return found;
    };
    EXPECT_EQ(xs(empty.svg), xs(none.svg));
    ASSERT_EQ(empty.svg.withClass("unindexed").size(), 1u);
    EXPECT_EQ(empty.svg.withClass("unindexed")[0]->text.rfind("Lines 1 to 30 have no line", 0), 0u);
}

TEST(Captorplot, RefusesAnIndexThatDoesNotDescribeTheFiles) {
    testUtil::TempDir dir;
    writeResults(dir.path / "averageData.csv", 4, [](int b, int k) { return 100.0 * k + b; });
    writeResults(dir.path / "powerData.csv", 3, [](int b, int k) { return 1e9 * k + b; });
    fs::create_directory(dir.path / "folder");
    const std::string good = "line,run,block,first,last,kind,input\n"
                             "1,1766412000123,1,1766412000123,1766412002119,pipe,\"in\"\n";
    struct Case {
        std::string index; // the text of blockIndex.csv
        std::vector<std::string> options;
        std::string err;
    };
    const Case cases[] = {
        {good + "5,1766412000123,2,1766412002123,1766412004119,pipe,\"in\"\n",
         {},
         "captorplot: blockIndex.csv:3: line 5 is past the end of averageData.csv (4 lines) and "
         "powerData.csv (3 lines)\n"},
        {good + "2,1766412000123,2,1766412002123,1766412004119,tty,\"in\"\n",
         {},
         "captorplot: blockIndex.csv:3: kind is \"tty\", not device, pipe or file\n"},
        {"line,run,block\n",
         {},
         "captorplot: blockIndex.csv:1: not the header line "
         "line,run,block,first,last,kind,input\n"},
        {good, {"--index", "missing.csv"}, "captorplot: missing.csv: No such file or directory\n"},
        {good, {"--index", "folder"}, "captorplot: folder: Is a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        testUtil::writeFile(dir.path / "blockIndex.csv", c.index);
        auto drawn = plot(dir.path, c.options);
        EXPECT_EQ(drawn.result.status, 1);
        EXPECT_EQ(drawn.result.err, c.err);
        EXPECT_FALSE(fs::exists(dir.path / "plot.svg"));
    }
    // Named with --index, another file is the index; then the line past the short file is
    // within the other, and drawn where that file has it.
    testUtil::writeFile(dir.path / "other.csv",
                        good + "4,1766412000123,2,1766412002123,1766412004119,pipe,\"in\"\n");
    fs::remove(dir.path / "blockIndex.csv");
    auto other = plot(dir.path, {"--index", "other.csv"});
    ASSERT_EQ(other.result.status, 0) << other.result.err;
    EXPECT_EQ(other.svg.withClass("unindexed")[0]->text.rfind(
                  "Lines 2 to 3 have no line in other.csv", 0),
              0u);
}

// The peak resident memory of captorplot drawing the files of dir, in kB; -1 when it fails. A
// process counts in its peak the pages it shared with its parent until it execs, so captorplot is
// started by a small one, Python, not by this test, which may be large (under a sanitizer).
long peakMemory(const fs::path& dir) {
    RunOptions options;
    options.cwd = dir;
    const auto measured =
        run({"/usr/bin/python3", "-c",
             "import resource, subprocess, sys\n"
             "done = subprocess.run(sys.argv[1:]).returncode == 0\n"
             "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss if done else -1)\n",
             plotBin, "--output", "plot.svg"},
            options);
    return measured.status == 0 ? std::stol(measured.out) : -1;
}

// What captorplot keeps does not grow with the index: it reads it in step with the result files
// and keeps a summary of each run, here one in a thousand lines.
TEST(Captorplot, MemoryStaysFlatAsTheIndexGrows) {
    std::vector<long> peaks;
    for (const int blocks : {20000, 200000}) {
        SCOPED_TRACE(blocks);
        testUtil::TempDir dir;
        std::string results, index = "line,run,block,first,last,kind,input\n";
        for (int b = 0; b < blocks; ++b) {
            results += std::to_string(b % 97) + " , 1 , 2 , 3 , 4 , 5 , 6 , 7\n";
            const long long run = runA + 7200000LL * (b / 1000), first = run + 2000LL * (b % 1000);
            index += std::to_string(b + 1) + "," + std::to_string(run) + "," +
                     std::to_string(b % 1000 + 1) + "," + std::to_string(first) + "," +
                     std::to_string(first + 1996) + ",pipe,\"standard input\"\n";
        }
        testUtil::writeFile(dir.path / "averageData.csv", results);
        testUtil::writeFile(dir.path / "powerData.csv", results);
        testUtil::writeFile(dir.path / "blockIndex.csv", index);
        peaks.push_back(peakMemory(dir.path));
        ASSERT_GT(peaks.back(), 0);
        EXPECT_TRUE(parseSvg(readFile(dir.path / "plot.svg")).wellFormed);
    }
    // 180,000 more index lines: a program that kept them would take tens of MB more.
    EXPECT_LT(peaks[1] - peaks[0], 8 * 1024) << peaks[0] << " kB, then " << peaks[1] << " kB";
}

TEST(Captorplot, ManyRunsStaySmall) {
    // 40,000 blocks in runs of 1000, then in runs of 4: the file stays as small as without an
    // index, the gaps and the labels that fit.
    for (const int perRun : {1000, 4}) {
        SCOPED_TRACE(perRun);
        testUtil::TempDir dir;
        constexpr int blocks = 40000;
        writeResults(dir.path / "averageData.csv", blocks,
                     [](int b, int k) { return 1000.0 * k + b % 7; });
        writeResults(dir.path / "powerData.csv", blocks,
                     [](int b, int k) { return 1e9 * k + b % 5; });
        std::vector<IndexLine> index;
        for (int r = 0; r < blocks / perRun; ++r) {
            const auto lines = runLines(1 + r * perRun, runA + 3600000LL * r, perRun,
                                        r % 2 ? "device" : "file", "input");
            index.insert(index.end(), lines.begin(), lines.end());
        }
        writeIndex(dir.path / "blockIndex.csv", index);
        auto drawn = plot(dir.path);
        ASSERT_EQ(drawn.result.status, 0) << drawn.result.err;
        EXPECT_LT(drawn.text.size(), 2000000u);
        ASSERT_TRUE(drawn.svg.wellFormed);
        for (const auto& [id, points] : drawn.svg.series()) {
            EXPECT_LT(points.size(), 1000u) << id;
        }
        EXPECT_LE(drawn.svg.texts("segment-label", "mean-1").size(), 40u);
    }
}

TEST(Captorplot, OptionsAndErrors) {
    testUtil::TempDir dir;
    RunOptions options;
    options.cwd = dir.path;
    auto help = run({plotBin, "--help"}, options);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: captorplot", 0), 0u);
    auto version = run({plotBin, "--version"}, options);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "captorplot " CAPTORPIPE_VERSION "\n");
    for (const auto& bad : {std::vector<std::string>{plotBin, "--colour", "red"},
                            std::vector<std::string>{plotBin, "--output"}}) {
        auto result = run(bad, options);
        EXPECT_EQ(result.status, 64) << bad.back();
        EXPECT_EQ(result.err.rfind("captorplot: " + bad[1] + ": ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find("usage: captorplot"), std::string::npos);
    }

    auto missing = run({plotBin}, options);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("captorplot: averageData.csv: No such file or directory"),
              std::string::npos);

    // An output that takes nothing: said with the program's own name.
    writeResults(dir.path / "averageData.csv", 3, [](int b, int k) { return k + b; });
    writeResults(dir.path / "powerData.csv", 3, [](int b, int k) { return k * b; });
    auto full = run({plotBin, "--output", "/dev/full"}, options);
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "captorplot: /dev/full: No space left on device\n");

    testUtil::writeFile(dir.path / "averageData.csv", "1 , 2 , 3\n");
    testUtil::writeFile(dir.path / "powerData.csv", "");
    auto malformed = run({plotBin}, options);
    EXPECT_EQ(malformed.status, 1);
    EXPECT_NE(malformed.err.find("captorplot: averageData.csv:1: not a line of 8 values"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path / "captorplot.svg"));

    // What a file edited elsewhere holds, said as such.
    const std::string good = "1.000000 , 2.000000 , 3.000000 , 4.000000 , 5.000000 , 6.000000 , "
                             "7.000000 , 8.000000";
    std::string tabbed = good;
    std::replace(tabbed.begin(), tabbed.end(), ' ', '\t');
    const std::pair<std::string, std::string> lineErrors[] = {
        {good + "\r\n" + good + "\r\n",
         "captorplot: averageData.csv:1: not a line of 8 values: it holds a carriage return (a "
         "CRLF line end?)\n"},
        {good + "\n" + tabbed + "\n",
         "captorplot: averageData.csv:2: not a line of 8 values: it holds a tab, where values are "
         "separated by \" , \"\n"},
        {good + "\n\n", "captorplot: averageData.csv:2: not a line of 8 values: a blank line\n"},
    };
    testUtil::writeFile(dir.path / "powerData.csv", good + "\n");
    for (const auto& [text, said] : lineErrors) {
        testUtil::writeFile(dir.path / "averageData.csv", text);
        auto result = run({plotBin}, options);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, said);
    }

    // Files with no block yet: empty charts, said.
    testUtil::writeFile(dir.path / "averageData.csv", "");
    testUtil::writeFile(dir.path / "powerData.csv", "");
    auto empty = run({plotBin, "--output", "-"}, options);
    EXPECT_EQ(empty.status, 0) << empty.err;
    const Svg emptySvg = parseSvg(empty.out);
    ASSERT_EQ(emptySvg.withClass("empty").size(), 1u);
    EXPECT_EQ(emptySvg.withClass("empty")[0]->text,
              "averageData.csv and powerData.csv hold no block yet: the charts are empty.");

    // Options that contradict each other, in either order.
    for (const auto& both : {std::vector<std::string>{plotBin, "--index", "i.csv", "--no-index"},
                             std::vector<std::string>{plotBin, "--no-index", "--index", "i.csv"}}) {
        auto result = run(both, options);
        EXPECT_EQ(result.status, 64);
        EXPECT_EQ(
            result.err.rfind("captorplot: --index and --no-index: give one of them, not both\n", 0),
            0u)
            << result.err;
    }
}

// A write that fails (here at a file size limit, as at a full disk) leaves the plot there was,
// and no temporary file; one that works replaces it whole, as a file the umask allows.
TEST(Captorplot, AFailedWriteKeepsThePreviousPlot) {
    testUtil::TempDir dir;
    writeResults(dir.path / "averageData.csv", 3, [](int b, int k) { return k + b; });
    writeResults(dir.path / "powerData.csv", 3, [](int b, int k) { return k * b; });
    RunOptions options;
    options.cwd = dir.path;
    ASSERT_EQ(run({plotBin}, options).status, 0);
    const std::string previous = readFile(dir.path / "captorplot.svg");
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(fs::status(dir.path / "captorplot.svg").permissions(), fs::perms(0666 & ~mask));
    writeResults(dir.path / "averageData.csv", 30, [](int b, int k) { return k + 2 * b; });
    writeResults(dir.path / "powerData.csv", 30, [](int b, int k) { return k * b; });
    // SIGXFSZ ignored, so that the write fails with EFBIG instead of killing the program.
    auto limited =
        run({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 8; exec \"$0\"", plotBin}, options);
    EXPECT_EQ(limited.status, 1);
    EXPECT_EQ(limited.err, "captorplot: captorplot.svg: File too large\n");
    EXPECT_EQ(readFile(dir.path / "captorplot.svg"), previous);
    EXPECT_EQ(testUtil::listFiles(dir.path),
              (std::vector<std::string>{"averageData.csv", "captorplot.svg", "powerData.csv"}));
    std::size_t hidden = 0;
    for (const auto& entry : fs::directory_iterator(dir.path)) {
        hidden += entry.path().filename().string().front() == '.' ? 1 : 0;
    }
    EXPECT_EQ(hidden, 0u);
    ASSERT_EQ(run({plotBin}, options).status, 0);
    EXPECT_NE(readFile(dir.path / "captorplot.svg"), previous);
}

// Names with control characters, invalid UTF-8 and XML's own characters: shown escaped in the
// SVG, which stays XML, and in every message, where no control byte reaches the terminal.
TEST(Captorplot, HostileNamesAreEscapedInTheSvgAndInMessages) {
    testUtil::TempDir dir;
    const std::string evil = "ev\x1b]0;pwned\x07\x1b[2J\nfake <&\"> \xff\xfe";
    const std::string shown = "ev\\x1b]0;pwned\\x07\\x1b[2J\\x0afake <&\"> \\xff\\xfe";
    writeResults(dir.path / (evil + "a.csv"), 3, [](int b, int k) { return k + b; });
    writeResults(dir.path / (evil + "p.csv"), 2, [](int b, int k) { return k * b; });
    auto drawn = plot(dir.path, {"--average", evil + "a.csv", "--power", evil + "p.csv"});
    ASSERT_EQ(drawn.result.status, 0) << drawn.result.err;
    ASSERT_TRUE(drawn.svg.wellFormed);
    EXPECT_NE(drawn.svg.withClass("sources")[0]->text.find(shown + "a.csv: 3 blocks"),
              std::string::npos)
        << drawn.svg.withClass("sources")[0]->text;
    EXPECT_NE(drawn.svg.withClass("warning")[0]->text.find(shown + "p.csv has 2 lines but " +
                                                           shown + "a.csv has 3"),
              std::string::npos);
    EXPECT_EQ(drawn.result.err, "captorplot: " + shown + "p.csv has 2 lines but " + shown +
                                    "a.csv has 3: the two files may not hold the same blocks\n");
    for (const std::string& text : {drawn.text, drawn.result.err}) {
        EXPECT_EQ(text.find_first_of(std::string("\x1b\x07\xff\xfe")), std::string::npos);
    }

    // A line error and a missing file name their file the same way.
    testUtil::writeFile(dir.path / (evil + "a.csv"), "1 , 2\n");
    RunOptions options;
    options.cwd = dir.path;
    auto bad = run({plotBin, "--average", evil + "a.csv", "--power", evil + "missing"}, options);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "captorplot: " + shown +
                           "a.csv:1: not a line of 8 values\n"
                           "captorplot: " +
                           shown + "missing: No such file or directory\n");
}

// nan and inf are refused with the place they are at; values at the ends of the double range
// still draw finite coordinates.
TEST(Captorplot, RefusesNonFiniteValuesAndDrawsExtremeOnes) {
    testUtil::TempDir dir;
    const std::string good = "1.0 , 2.0 , 3.0 , 4.0 , 5.0 , 6.0 , 7.0 , 8.0\n";
    for (const auto& [value, name] : {std::pair{"nan", "nan"}, std::pair{"inf", "inf"},
                                      std::pair{"-infinity", "-inf"}, std::pair{"-nan", "nan"}}) {
        SCOPED_TRACE(value);
        testUtil::writeFile(dir.path / "averageData.csv",
                            good + "1.0 , 2.0 , " + value + " , 4.0 , 5.0 , 6.0 , 7.0 , 8.0\n");
        testUtil::writeFile(dir.path / "powerData.csv", good + good);
        auto drawn = plot(dir.path);
        EXPECT_EQ(drawn.result.status, 1);
        EXPECT_EQ(drawn.result.err, "captorplot: averageData.csv:2: value 3 is " +
                                        std::string(name) + ", not a finite number\n");
        EXPECT_EQ(drawn.text, "");
    }

    const double top = std::numeric_limits<double>::max();
    const double lowest = std::numeric_limits<double>::denorm_min();
    struct Case {
        const char* name;
        std::function<double(int, int)> value;
    };
    const Case cases[] = {
        {"a constant column at the top of the range", [=](int, int) { return top; }},
        {"a constant column at the bottom of the range", [=](int, int) { return -top; }},
        {"from the bottom to the top", [=](int b, int) { return b % 2 == 0 ? -top : top; }},
        {"the smallest denormals", [=](int b, int) { return b * lowest; }},
        {"zeros", [](int, int) { return 0.0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // %.17g keeps the values as they are: %f would write 309 digits, which is fine too.
        std::string text;
        for (int b = 0; b < 6; ++b) {
            for (int k = 1; k <= captorCount; ++k) {
                char number[64];
                std::snprintf(number, sizeof number, "%.17g", c.value(b, k));
                text += (k == 1 ? "" : " , ") + std::string(number);
            }
            text += "\n";
        }
        testUtil::writeFile(dir.path / "averageData.csv", text);
        testUtil::writeFile(dir.path / "powerData.csv", text);
        auto drawn = plot(dir.path, {"--no-index"});
        ASSERT_EQ(drawn.result.status, 0) << drawn.result.err;
        ASSERT_TRUE(drawn.svg.wellFormed);
        EXPECT_EQ(drawn.text.find("nan"), std::string::npos);
        EXPECT_EQ(drawn.text.find("inf"), std::string::npos);
        for (const auto& [id, points] : drawn.svg.series()) {
            ASSERT_EQ(points.size(), 6u) << id;
            for (const auto& [x, y] : points) {
                EXPECT_TRUE(std::isfinite(x) && std::isfinite(y)) << id;
                EXPECT_GE(y, 0) << id;    // within the panels
                EXPECT_LE(y, 2000) << id; // the SVG is under 2000 pixels high
            }
        }
    }
}

// "-" as the output is standard output; the same file name twice in a row is a usage error, as
// any option given twice.
TEST(Captorplot, OutputToStandardOutputAndRepeatedOptions) {
    testUtil::TempDir dir;
    writeResults(dir.path / "averageData.csv", 1, [](int b, int k) { return k + b; });
    writeResults(dir.path / "powerData.csv", 1, [](int b, int k) { return k * b; });
    RunOptions options;
    options.cwd = dir.path;
    auto out = run({plotBin, "--output", "-"}, options);
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.err, "");
    EXPECT_FALSE(fs::exists(dir.path / "-"));
    const Svg svg = parseSvg(out.out);
    ASSERT_TRUE(svg.wellFormed);
    EXPECT_EQ(svg.root, "svg");
    // One block, one line: no "1 lines".
    EXPECT_NE(svg.withClass("sources")[0]->text.find("averageData.csv: 1 block"),
              std::string::npos);

    for (const auto& twice :
         {std::vector<std::string>{"--output", "a.svg", "--output", "b.svg"},
          std::vector<std::string>{"--local", "--local"},
          std::vector<std::string>{"--average", "averageData.csv", "--local", "--average", "x"}}) {
        std::vector<std::string> argv = {plotBin};
        argv.insert(argv.end(), twice.begin(), twice.end());
        auto result = run(argv, options);
        SCOPED_TRACE(testing::PrintToString(twice));
        EXPECT_EQ(result.status, 64);
        EXPECT_EQ(result.err.rfind("captorplot: " + twice[0] + ": given twice; give it once\n", 0),
                  0u)
            << result.err;
        EXPECT_FALSE(fs::exists(dir.path / "a.svg"));
    }

    // An index line past the files' ends counts their lines in good grammar.
    writeIndex(dir.path / "blockIndex.csv", runLines(2, 1766412000000LL, 1, "pipe", "x"));
    auto past = run({plotBin, "--output", "-"}, options);
    EXPECT_EQ(past.status, 1);
    EXPECT_EQ(past.err, "captorplot: blockIndex.csv:2: line 2 is past the end of averageData.csv "
                        "(1 line) and powerData.csv (1 line)\n");
}

TEST(Captorplot, WaitsForAStalledStandardError) {
    // As captorsim: every message reaches a reader that comes back late.
    int status = -1;
    const std::string err = testUtil::stalledStderr(
        {plotBin, "--average", "/nonexistent/a.csv", "--power", "/nonexistent/p.csv"},
        messageWaitMillis + 500, status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "captorplot: /nonexistent/a.csv: No such file or directory\n"
                   "captorplot: /nonexistent/p.csv: No such file or directory\n");
}

} // namespace

// End-to-end runs of the built captorplot on result files: the SVG it writes, read back with an
// XML parser.
#include "errorOutput.hpp"
#include "recordLayout.hpp"
#include "testUtil.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <expat.h>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <string>
#include <sys/stat.h>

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
    /// The points of each series, by id ("mean-1" to "power-8").
    std::map<std::string, std::vector<std::pair<double, double>>> series() const;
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
        auto& points = result[line->attribute("id")];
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

Plot plot(const fs::path& dir) {
    RunOptions options;
    options.cwd = dir;
    Plot out;
    out.result = run({plotBin, "--output", "plot.svg"}, options);
    out.text = readFile(dir / "plot.svg");
    out.svg = parseSvg(out.text);
    return out;
}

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
    std::map<std::string, std::string> notes;
    for (const Element* note : drawn.svg.withClass("note")) {
        notes[note->panel] = note->text;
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

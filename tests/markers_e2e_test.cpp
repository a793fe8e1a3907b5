// --markers with the built captorpipe: markers written into a FIFO during a live paced feed by a
// writer that comes and goes, @N markers of a replay, and kills at random moments; each time read
// back from the recording with MNE-Python and from markers.csv.
#include "bdfRecording.hpp"
#include "markerFile.hpp"
#include "testUtil.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testUtil::Layout;
using testUtil::lines;
using testUtil::readFile;
using testUtil::run;
using testUtil::RunOptions;
using testUtil::simulate;

const std::string python = "/usr/bin/python3";

bool haveMne() {
    return run({python, "-c", "import mne, pandas"}, {}).status == 0;
}

struct Marker {
    std::uint64_t sample = 0;
    std::string text;
    auto operator<=>(const Marker&) const = default;
};

void PrintTo(const Marker& m, std::ostream* out) {
    *out << "{" << m.sample << ", \"" << m.text << "\"}";
}

// The recording's annotations as MNE reads them, those whose text begins with prefix.
std::vector<Marker> recordingMarkers(const fs::path& bdf, const std::string& prefix) {
    const char* const script = R"(
import sys
import mne
raw = mne.io.read_raw_bdf(sys.argv[1], verbose="error")
for a in raw.annotations:
    print("%d %s" % (round(a["onset"] * raw.info["sfreq"]), a["description"]))
)";
    const auto result = run({python, "-c", script, bdf.string()}, {});
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<Marker> found;
    for (const std::string& line : lines(result.out)) {
        const std::size_t space = line.find(' ');
        Marker one{std::stoull(line.substr(0, space)), line.substr(space + 1)};
        if (one.text.starts_with(prefix)) {
            found.push_back(std::move(one));
        }
    }
    return found;
}

struct CsvMarker {
    std::int64_t run = 0;
    Marker marker;
    std::uint64_t block = 0;
    std::int64_t read = 0;
};

// markers.csv's lines after its header, as pandas reads them.
std::vector<CsvMarker> csvMarkers(const fs::path& work) {
    if (!fs::exists(work / "markers.csv")) {
        return {};
    }
    const char* const script = R"(
import pandas as pd
for r in pd.read_csv("markers.csv", keep_default_na=False).itertuples():
    print("\t".join(str(v) for v in (r.run, r.sample, r.block, r.read, r.text)))
)";
    RunOptions options;
    options.cwd = work;
    const auto result = run({python, "-c", script}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<CsvMarker> found;
    for (const std::string& line : lines(result.out)) {
        // A text holds no tab: markers.csv writes it \x09.
        const auto fields = testUtil::split(line, '\t');
        EXPECT_EQ(fields.size(), 5u) << line;
        if (fields.size() != 5) {
            continue;
        }
        CsvMarker one;
        one.run = std::stoll(fields[0]);
        one.marker.sample = std::stoull(fields[1]);
        one.block = std::stoull(fields[2]);
        one.read = std::stoll(fields[3]);
        one.marker.text = fields[4];
        found.push_back(std::move(one));
    }
    return found;
}

std::vector<Marker> markersOf(const std::vector<CsvMarker>& rows) {
    std::vector<Marker> markers;
    for (const CsvMarker& row : rows) {
        markers.push_back(row.marker);
    }
    return markers;
}

// The markers a start said it took out of markers.csv: one by one, then counted.
std::size_t saidRemoved(const std::string& err) {
    const std::string prefix = "captorpipe: markers.csv: ";
    std::size_t said = 0;
    for (const std::string& line : lines(err)) {
        if (line.starts_with(prefix + "the marker at sample")) {
            ++said;
        } else if (line.starts_with(prefix) &&
                   line.ends_with(" more markers not in the recording; removed")) {
            said += std::stoul(line.substr(prefix.size()));
        }
    }
    return said;
}

// A paced feed, 250 records a second, as a device sends them.
RunOptions liveFeed(const Layout& layout, int records) {
    RunOptions options;
    options.cwd = layout.work;
    options.input = simulate({"--records", std::to_string(records)});
    options.piece = 26 * 5;
    options.pauseMicros = 20000;
    return options;
}

// Writes text into the FIFO through an open of its own, closed at once: a writer that comes and
// goes. False when no reader has it open.
bool writeOnce(const fs::path& fifo, const std::string& text) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

void waitFor(const fs::path& path) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!fs::exists(path) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Ten markers into a FIFO during a live feed, each by a writer that opens it, writes and goes:
// all of them in the recording and in markers.csv, at the same samples, in order, each in the
// block of its sample. How far each lands from the time it was read is recorded, not asserted.
TEST(MarkersRun, LiveMarkersFromAWriterThatComesAndGoes) {
    if (!haveMne()) {
        GTEST_SKIP() << python
                     << " cannot import mne and pandas: install python3-mne python3-pandas";
    }
    Layout layout;
    const fs::path fifo = layout.work / "m.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const RunOptions options = liveFeed(layout, 250 * 8);
    testUtil::RunResult result;
    std::thread pipeline([&] {
        result = run({CAPTORPIPE_BIN, "--bdf", "r.bdf", "--markers", fifo.string()}, options);
    });
    waitFor(layout.work / "r.bdf");
    std::vector<std::string> sent;
    for (int i = 1; i <= 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        sent.push_back(i % 3 == 0 ? "event " + std::to_string(i) + ", with a comma"
                                  : "event " + std::to_string(i));
        EXPECT_TRUE(writeOnce(fifo, sent.back() + "\n"));
    }
    pipeline.join();
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<CsvMarker> rows = csvMarkers(layout.work);
    ASSERT_EQ(rows.size(), 10u);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        texts.push_back(rows[i].marker.text);
        EXPECT_EQ(rows[i].block, rows[i].marker.sample / 500 + 1);
        EXPECT_EQ(rows[i].run, rows[0].run);
        if (i > 0) {
            EXPECT_GT(rows[i].marker.sample, rows[i - 1].marker.sample);
        }
        // Where it landed against its read time, on the run's own clock: for the report.
        const std::int64_t landed =
            rows[i].run + static_cast<std::int64_t>(rows[i].marker.sample) * 4 - rows[i].read;
        testing::Test::RecordProperty("landedMillis" + std::to_string(i + 1),
                                      std::to_string(landed));
    }
    EXPECT_EQ(texts, sent);
    EXPECT_EQ(recordingMarkers(layout.work / "r.bdf", "event "), markersOf(rows));
}

// A replay marked by @N from a file: each at its sample exactly, whatever the order of the lines;
// a sample past the end at the last one, said; a bad line said and left out.
TEST(MarkersRun, AtSampleMarkersOfAReplayAreExact) {
    if (!haveMne()) {
        GTEST_SKIP() << python
                     << " cannot import mne and pandas: install python3-mne python3-pandas";
    }
    Layout layout;
    const fs::path input = layout.path / "recording.bin";
    testUtil::writeFile(input, simulate({"--records", "3000"}));
    testUtil::writeFile(layout.work / "m.txt",
                        "@0 at first\n@2999 at last\n@1234 at 1234\n@1000 at 1000\n@x at x\n"
                        "@5000 at 5000\n");
    RunOptions options;
    options.cwd = layout.work;
    const auto result =
        run({CAPTORPIPE_BIN, "--bdf", "r.bdf", "--markers", "m.txt", input.string()}, options);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("captorpipe: m.txt: line 5: not @N TEXT"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("captorpipe: m.txt: line 6: sample 5000 is past the run's end "
                              "(3000 samples); marked at its last sample, 2999"),
              std::string::npos)
        << result.err;
    std::vector<Marker> expected = {{0, "at first"},
                                    {1000, "at 1000"},
                                    {1234, "at 1234"},
                                    {2999, "at 2999"},
                                    {2999, "at 5000"}};
    expected[3].text = "at last";
    std::vector<Marker> csv = markersOf(csvMarkers(layout.work));
    std::sort(csv.begin(), csv.end());
    std::vector<Marker> recorded = recordingMarkers(layout.work / "r.bdf", "at ");
    std::sort(recorded.begin(), recorded.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(csv, expected);
    EXPECT_EQ(recorded, expected);
}

// Killed at random moments while a writer sends a marker every 20 ms, each by an open of its
// own: after the next start the recording and markers.csv hold the same markers, and every
// line the start took out of markers.csv was said.
TEST(MarkersRun, AKillLeavesTheRecordingAndMarkersCsvAgreeing) {
    if (!haveMne()) {
        GTEST_SKIP() << python
                     << " cannot import mne and pandas: install python3-mne python3-pandas";
    }
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    testUtil::atRandomMoments(4, 4000, "killed", [](int millis) {
        Layout layout;
        const fs::path fifo = layout.work / "m.fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        RunOptions options = liveFeed(layout, 250 * 60);
        options.stopSignal = SIGKILL;
        options.stopAfterMillis = 300 + millis;
        std::atomic<bool> done{false};
        std::thread writer([&] {
            for (int i = 0; !done.load(); ++i) {
                writeOnce(fifo, "m" + std::to_string(i) + "\n");
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const auto killed =
            run({CAPTORPIPE_BIN, "--bdf", "r.bdf", "--markers", fifo.string()}, options);
        done.store(true);
        writer.join();
        ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
        const std::size_t before = csvMarkers(layout.work).size();
        RunOptions next;
        next.cwd = layout.work;
        const auto started = run({CAPTORPIPE_BIN}, next);
        ASSERT_EQ(started.status, 0) << started.err;
        const fs::path bdf = layout.work / "r.bdf";
        if (!fs::exists(bdf)) {
            // Killed before its first sample: no recording, and no marker could be accepted.
            EXPECT_EQ(before, 0u);
            return;
        }
        const std::vector<CsvMarker> rows = csvMarkers(layout.work);
        std::vector<Marker> csv = markersOf(rows);
        std::vector<Marker> recorded = recordingMarkers(bdf, "m");
        std::sort(csv.begin(), csv.end());
        std::sort(recorded.begin(), recorded.end());
        EXPECT_EQ(csv, recorded);
        EXPECT_EQ(saidRemoved(started.err), before - rows.size()) << started.err;
    });
    std::signal(SIGPIPE, previous);
}

// A replay marked by @N, killed at a group's record with its raw rows kept (a kill) or lost (as a
// power cut takes them): the start cuts the recording back to where the lines end, and takes out
// of markers.csv, saying so, every marker the recording no longer holds; none is past its end.
TEST(MarkersRun, AReplayCutBackTakesItsMarkersBeyondTheCutOut) {
    if (!haveMne() || !testUtil::haveStrace()) {
        GTEST_SKIP() << "needs mne and pandas for " << python << ", and /usr/bin/strace";
    }
    const std::string input = simulate({"--records", "200000"});
    std::string markerLines;
    for (int n = 0; n < 200000; n += 5000) {
        markerLines += "@" + std::to_string(n) + " at " + std::to_string(n) + "\n";
    }
    for (const bool rowsLost : {false, true}) {
        SCOPED_TRACE(rowsLost ? "raw rows lost" : "raw rows kept");
        Layout layout;
        ASSERT_EQ(testUtil::runPipe(layout, "").status, 0); // the state file is there
        const fs::path recording = layout.path / "recording.bin";
        testUtil::writeFile(recording, input);
        testUtil::writeFile(layout.work / "m.txt", markerLines);
        RunOptions options;
        options.cwd = layout.work;
        options.environment.push_back("ASAN_OPTIONS=detect_leaks=0:halt_on_error=1");
        const auto killed = run({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P",
                                 (layout.raw / ".captorpipe-state").string(), "-e",
                                 "inject=pwrite64:signal=KILL:when=2", CAPTORPIPE_BIN, "--bdf",
                                 "a.bdf", "--markers", "m.txt", recording.string()},
                                options);
        ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
        if (rowsLost) {
            for (const std::string& name : testUtil::listFiles(layout.raw)) {
                fs::resize_file(layout.raw / name, 0);
            }
        }
        const std::size_t before = csvMarkers(layout.work).size();
        const auto started = run({CAPTORPIPE_BIN}, options);
        ASSERT_EQ(started.status, 0) << started.err;
        const std::vector<CsvMarker> rows = csvMarkers(layout.work);
        std::vector<Marker> csv = markersOf(rows);
        std::vector<Marker> recorded = recordingMarkers(layout.work / "a.bdf", "at ");
        std::sort(csv.begin(), csv.end());
        std::sort(recorded.begin(), recorded.end());
        EXPECT_EQ(csv, recorded);
        const std::size_t samples = lines(readFile(layout.work / "powerData.csv")).size() * 500;
        for (const Marker& marker : csv) {
            EXPECT_LT(marker.sample, samples);
            EXPECT_EQ(marker.text, "at " + std::to_string(marker.sample)); // each at its sample
        }
        const std::size_t said = saidRemoved(started.err);
        EXPECT_EQ(said, before - rows.size()) << started.err;
        testing::Test::RecordProperty(rowsLost ? "removedRowsLost" : "removedRowsKept",
                                      std::to_string(said));
    }
}

// A FIFO nobody writes, and one whose writer leaves a line unended and a huge line: the run ends
// with its input, and each line is a marker, the huge one cut and said.
TEST(MarkersRun, AFifoNobodyWritesOrOneWithAHugeLine) {
    if (!haveMne()) {
        GTEST_SKIP() << python
                     << " cannot import mne and pandas: install python3-mne python3-pandas";
    }
    for (const bool written : {false, true}) {
        SCOPED_TRACE(written ? "a huge line" : "nobody writes");
        Layout layout;
        const fs::path fifo = layout.work / "m.fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        RunOptions options = liveFeed(layout, 250 * 3);
        testUtil::RunResult result;
        std::thread pipeline([&] {
            result = run({CAPTORPIPE_BIN, "--bdf", "r.bdf", "--markers", fifo.string()}, options);
        });
        waitFor(layout.work / "r.bdf");
        if (written) {
            EXPECT_TRUE(writeOnce(fifo, std::string(60000, 'x') + "\nlast, unended"));
        }
        pipeline.join();
        ASSERT_EQ(result.status, 0) << result.err;
        const std::vector<CsvMarker> rows = csvMarkers(layout.work);
        if (!written) {
            EXPECT_TRUE(rows.empty());
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(readFile(layout.work / "markers.csv"), markerFileHeader);
            continue;
        }
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].marker.text, std::string(bdfMaxAnnotationText, 'x'));
        EXPECT_EQ(rows[1].marker.text, "last, unended");
        EXPECT_NE(result.err.find("line 1: longer than 4096 bytes; the rest of it is left out"),
                  std::string::npos)
            << result.err;
    }
}

// Refused before any input is read, with the reason.
TEST(MarkersRun, AMarkersPathThatIsNoFifoOrFileIsRefused) {
    Layout layout;
    fs::create_directory(layout.work / "dir");
    testUtil::writeFile(layout.work / "markers.csv", markerFileHeader);
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {"missing", "captorpipe: missing: No such file or directory\n"},
        {"dir", "captorpipe: dir: a directory; --markers reads a FIFO or a regular file\n"},
        {"/dev/null",
         "captorpipe: /dev/null: not a FIFO or a regular file, which --markers reads\n"},
        {"./markers.csv",
         "captorpipe: ./markers.csv: the file markers are written to; --markers reads another\n"},
    };
    for (const Case& c : cases) {
        RunOptions options;
        options.cwd = layout.work;
        options.input = simulate({"--records", "600"});
        const auto result = run({CAPTORPIPE_BIN, "--bdf", "r.bdf", "--markers", c.path}, options);
        EXPECT_EQ(result.status, 66);
        EXPECT_EQ(result.err, c.message);
        EXPECT_FALSE(fs::exists(layout.work / "r.bdf"));
        EXPECT_EQ(readFile(layout.work / "markers.csv"), markerFileHeader);
        EXPECT_TRUE(testUtil::listFiles(layout.raw).empty());
    }
}

} // namespace

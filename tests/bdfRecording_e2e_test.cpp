// The --bdf recording of the built captorpipe, read as a user reads it: with MNE-Python
// (mne.io.read_raw_bdf, by the system's Python) for the samples and the annotations, and with
// EDFlib's reader for the start to the millisecond, which MNE rounds down to the second. The
// samples are compared with the raw rows: a result file that is a directory keeps every block in
// RawDataFiles, unanalysed.
#include "bdfRecording.hpp"
#include "commandLine.hpp"
#include "recordLayout.hpp"
#include "testUtil.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <edflib.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <termios.h>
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
using testUtil::split;

const std::string python = "/usr/bin/python3";

bool haveMne() {
    return run({python, "-c", "import mne"}, {}).status == 0;
}

// Reads argv[1] with MNE, writes its samples (captor-major, int32) to argv[2], and prints the
// number of samples, the start as MNE has it, then one line per annotation: its sample and text.
const char* const mneScript = R"(
import sys
import numpy as np
import mne
raw = mne.io.read_raw_bdf(sys.argv[1], preload=True, verbose="error")
data = raw.get_data()
assert raw.ch_names == ["captor %d" % k for k in range(1, 9)], raw.ch_names
exact = np.rint(data)
assert np.array_equal(exact, data), "a sample is no whole number"
exact.astype(np.int32).tofile(sys.argv[2])
print(raw.n_times)
print(int(raw.info["meas_date"].timestamp()))
for a in raw.annotations:
    print("%d %s" % (round(a["onset"] * raw.info["sfreq"]), a["description"]))
)";

struct Annotation {
    long sample;
    std::string text;
    bool operator==(const Annotation&) const = default;
};

void PrintTo(const Annotation& a, std::ostream* out) {
    *out << "{" << a.sample << ", \"" << a.text << "\"}";
}

struct MneRead {
    long samples = 0;
    std::int64_t startSecond = 0;
    /// values[captor][sample]
    std::vector<std::vector<std::int32_t>> values;
    std::vector<Annotation> annotations;
};

// Whether an annotation is the live clock's: the estimate of the start, or a clock.
bool clockAnnotation(const std::string& text) {
    return text.starts_with(bdfTextClock) || text == bdfTextStartEstimated ||
           text == bdfTextStartBacklog;
}

// The clock's annotations, which depend on the timing of the reads, are left out unless asked.
MneRead readWithMne(const fs::path& bdf, bool withClock = false) {
    MneRead read;
    const fs::path samples = bdf.parent_path() / "samples.i32";
    const auto result = run({python, "-c", mneScript, bdf.string(), samples.string()}, {});
    EXPECT_EQ(result.status, 0) << result.err;
    const auto output = lines(result.out);
    if (result.status != 0 || output.size() < 2) {
        return read;
    }
    read.samples = std::stol(output[0]);
    read.startSecond = std::stoll(output[1]);
    for (std::size_t i = 2; i < output.size(); ++i) {
        const std::size_t space = output[i].find(' ');
        Annotation one{std::stol(output[i].substr(0, space)), output[i].substr(space + 1)};
        if (withClock || !clockAnnotation(one.text)) {
            read.annotations.push_back(std::move(one));
        }
    }
    const std::string bytes = readFile(samples);
    EXPECT_EQ(bytes.size(), static_cast<std::size_t>(read.samples) * 8 * 4);
    read.values.assign(8, std::vector<std::int32_t>(static_cast<std::size_t>(read.samples)));
    for (std::size_t captor = 0; captor < 8; ++captor) {
        std::memcpy(read.values[captor].data(),
                    bytes.data() + captor * static_cast<std::size_t>(read.samples) * 4,
                    static_cast<std::size_t>(read.samples) * 4);
    }
    return read;
}

struct Row {
    std::int64_t stamp;
    std::array<std::int32_t, 8> values;
};

// Every whole row of the raw data files in RawDataFiles, in the order of their numbers.
std::vector<Row> rawRows(const Layout& layout) {
    std::vector<Row> rows;
    for (int number = 1; fs::exists(layout.raw / ("RawData" + std::to_string(number) + ".csv"));
         ++number) {
        const std::string text =
            readFile(layout.raw / ("RawData" + std::to_string(number) + ".csv"));
        for (const std::string& line : lines(text)) {
            const auto fields = split(line, ',');
            if (fields.size() != 9) {
                continue; // a row cut by the kill
            }
            Row row{std::stoll(fields[0]), {}};
            for (std::size_t k = 0; k < 8; ++k) {
                row.values[k] = std::stoi(fields[k + 1]);
            }
            rows.push_back(row);
        }
    }
    return rows;
}

// The first rows.size() samples are the rows, captor for captor, and the rest zeros.
void expectSamplesAreRows(const MneRead& read, const std::vector<Row>& rows) {
    ASSERT_GE(static_cast<std::size_t>(read.samples), rows.size());
    ASSERT_EQ(read.values.size(), 8u);
    for (std::size_t i = 0; i < static_cast<std::size_t>(read.samples); ++i) {
        for (std::size_t k = 0; k < 8; ++k) {
            const std::int32_t want = i < rows.size() ? rows[i].values[k] : 0;
            ASSERT_EQ(read.values[k][i], want) << "sample " << i << " captor " << k + 1;
        }
    }
}

// The start as EDFlib reads it, in milliseconds since the epoch, and the recording field's end.
struct EdfStart {
    std::int64_t millis = 0;
    std::string additional;
};

EdfStart readStart(const fs::path& bdf) {
    auto header = std::make_unique<edf_hdr_struct>();
    EdfStart start;
    if (edfopen_file_readonly(bdf.c_str(), header.get(), EDFLIB_DO_NOT_READ_ANNOTATIONS) != 0) {
        ADD_FAILURE() << "EDFlib error " << header->filetype;
        return start;
    }
    std::tm day{};
    day.tm_year = header->startdate_year - 1900;
    day.tm_mon = header->startdate_month - 1;
    day.tm_mday = header->startdate_day;
    day.tm_hour = header->starttime_hour;
    day.tm_min = header->starttime_minute;
    day.tm_sec = header->starttime_second;
    start.millis = std::int64_t{::timegm(&day)} * 1000 + header->starttime_subsecond / 10000;
    start.additional = header->recording_additional;
    start.additional.erase(start.additional.find_last_not_of(' ') + 1);
    edfclose_file(header->handle);
    return start;
}

// Keeps every block in RawDataFiles: the power line of the first cannot be written.
void keepBlocks(const Layout& layout) {
    fs::create_directory(layout.work / "powerData.csv");
}

TEST(BdfRecordingRun, TenMinuteReplayReadByMne) {
    if (!haveMne()) {
        GTEST_SKIP() << python << " cannot import mne: install python3-mne";
    }
    Layout layout;
    keepBlocks(layout);
    // Ten minutes and a part of a second, with sync markers.
    constexpr long records = 150000 + 110;
    testUtil::writeFile(layout.work / "in.bin",
                        simulate({"--records", std::to_string(records), "--sync-every", "250"}));
    RunOptions options;
    options.cwd = layout.work;
    const auto result = run({CAPTORPIPE_BIN, "--bdf", "run.bdf", "in.bin"}, options);
    EXPECT_EQ(result.status, 74) << result.err; // the blocks kept on purpose
    const auto rows = rawRows(layout);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(records));
    const MneRead read = readWithMne(layout.work / "run.bdf");
    EXPECT_EQ(read.samples, 601 * 250);
    expectSamplesAreRows(read, rows);
    const std::vector<Annotation> expected = {{records, std::string(bdfTextPadding)}};
    EXPECT_EQ(read.annotations, expected);
    const EdfStart start = readStart(layout.work / "run.bdf");
    EXPECT_EQ(start.millis, rows[0].stamp);
    EXPECT_EQ(read.startSecond, rows[0].stamp / 1000);
    EXPECT_EQ(start.additional, "replay of in.bin");
}

// Reads argv[1] with MNE and the counts of argv[2] (captor-major, int32), and prints the units
// MNE found and the largest difference of get_data() from counts x argv[3] / argv[4] / (2^23 - 1)
// volts, in counts.
const char* const mneUnitsScript = R"(
import sys
import numpy as np
import mne
raw = mne.io.read_raw_bdf(sys.argv[1], preload=True, verbose="error")
data = raw.get_data()
factor = float(sys.argv[3]) / float(sys.argv[4]) / 8388607
counts = np.fromfile(sys.argv[2], dtype=np.int32).reshape(8, -1).astype(np.float64)
n = counts.shape[1]
assert data.shape[1] >= n, (data.shape, n)
print(" ".join(sorted(set(raw._orig_units.values()))))
print("%.6f" % (np.abs(data[:, :n] - counts * factor).max() / factor))
)";

// With --vref 4.5 --gain 24 MNE reads every sample as its count times 4.5 / 24 / (2^23 - 1)
// volts, within half a count's value, the extreme counts included; the raw rows keep counts.
TEST(BdfRecordingRun, FrontEndUnitsReadByMneAsCountsTimesTheFactor) {
    if (!haveMne()) {
        GTEST_SKIP() << python << " cannot import mne: install python3-mne";
    }
    Layout layout;
    keepBlocks(layout);
    // The simulated signal, then records that go through the extreme counts of every captor.
    std::string input = simulate({"--records", "1000"});
    const std::int32_t extremes[] = {-8388608, 8388607, -8388607, 8388606, 0,
                                     -1,       1,       -4194304, 4194304, -65536};
    for (int i = 0; i < 500; ++i) {
        unsigned char record[rawRecordSize] = {};
        for (int captor = 1; captor <= captorCount; ++captor) {
            encodeCaptor(record, captor, extremes[(i + captor) % std::size(extremes)]);
        }
        input.append(reinterpret_cast<const char*>(record), rawRecordSize);
    }
    testUtil::writeFile(layout.work / "in.bin", input);
    RunOptions options;
    options.cwd = layout.work;
    const auto result = run(
        {CAPTORPIPE_BIN, "--bdf", "run.bdf", "--vref", "4.5", "--gain", "24", "in.bin"}, options);
    EXPECT_EQ(result.status, 74) << result.err; // the blocks kept on purpose
    const auto rows = rawRows(layout);
    ASSERT_EQ(rows.size(), 1500u);
    std::string counts;
    bool lowest = false;
    bool highest = false;
    for (std::size_t k = 0; k < 8; ++k) {
        for (const Row& row : rows) {
            counts.append(reinterpret_cast<const char*>(&row.values[k]), sizeof(std::int32_t));
            lowest = lowest || row.values[k] == -8388608;
            highest = highest || row.values[k] == 8388607;
        }
    }
    ASSERT_TRUE(lowest && highest) << "the rows keep the counts, the extremes among them";
    testUtil::writeFile(layout.work / "counts.i32", counts);
    const auto read = run({python, "-c", mneUnitsScript, (layout.work / "run.bdf").string(),
                           (layout.work / "counts.i32").string(), "4.5", "24"},
                          {});
    ASSERT_EQ(read.status, 0) << read.err;
    const auto said = lines(read.out);
    ASSERT_EQ(said.size(), 2u) << read.out;
    EXPECT_EQ(said[0], "\xc2\xb5V"); // uV, as MNE names it
    EXPECT_LE(std::stod(said[1]), 0.5) << said[1] << " counts off at worst";
}

TEST(BdfRecordingRun, ResyncAndOutOfStepAnnotatedAtTheirSamples) {
    if (!haveMne()) {
        GTEST_SKIP() << python << " cannot import mne: install python3-mne";
    }
    // captorsim puts a marker before every 10th record: before records 9, 19, 29, ... counted
    // from 0 (and one before record 0, left out here: a capture that starts mid-stream). Cut 7
    // bytes off record 0, and one byte out of record 1238, the last before a marker, so that the
    // marker cuts into it.
    const std::string clean =
        simulate({"--records", "3000", "--sync-every", "10"}).substr(syncMarker.size());
    auto recordAt = [](std::size_t index) { return 26 * index + 18 * ((index + 1) / 10); };
    ASSERT_EQ(clean.compare(recordAt(9) - 18, 18, syncMarker), 0);
    std::string damaged = clean;
    damaged.erase(recordAt(1238) + 5, 1);
    damaged.erase(0, 7);
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string input;
    };
    const Case cases[] = {
        {"resync", {"--resync"}, damaged},
        // Without it, the same stream is read out of step from the first record on.
        {"out of step", {}, clean.substr(3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout layout;
        keepBlocks(layout);
        std::vector<std::string> argv = {CAPTORPIPE_BIN, "--bdf", "run.bdf"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        RunOptions options;
        options.cwd = layout.work;
        options.input = c.input;
        const auto result = run(argv, options);
        EXPECT_EQ(result.status, 74) << result.err;
        const auto rows = rawRows(layout);
        const MneRead read = readWithMne(layout.work / "run.bdf");
        expectSamplesAreRows(read, rows);
        EXPECT_EQ(read.samples % 250, 0);
        if (c.options.empty()) {
            // The message names the record, counted from 1; the annotation is at its sample.
            // Shifted by 3 bytes, the marker before record 9 falls in the 9th record read.
            const std::string said = "standard input: record ";
            const std::size_t at = result.err.find(said);
            ASSERT_NE(at, std::string::npos) << result.err;
            const long named = std::stol(result.err.substr(at + said.size()));
            EXPECT_EQ(named, 9);
            const std::vector<Annotation> expected = {
                {named - 1, std::string(bdfTextOutOfStep)},
                {static_cast<long>(rows.size()), std::string(bdfTextPadding)}};
            EXPECT_EQ(read.annotations, expected);
            continue;
        }
        // Records 0 to 8 come before the first marker; record 1238 is cut by the next one, and
        // the records since the marker before it are in doubt.
        ASSERT_EQ(rows.size(), 3000u - 9 - 1);
        const std::vector<Annotation> expected = {
            {0, "resync: 227 bytes dropped"},
            {1229 - 9, std::string(bdfTextResyncSpan)},
            {1238 - 9, "resync: 25 bytes dropped; 1 byte lost, 1 sample lost"},
            {static_cast<long>(rows.size()), std::string(bdfTextPadding)}};
        EXPECT_EQ(read.annotations, expected);
        EXPECT_NE(result.err.find("252 bytes dropped to keep in step"), std::string::npos)
            << result.err;
        // The sample at the second drop is record 1239, the one after the record cut.
        const std::string after(clean, recordAt(1239), 26);
        const auto* bytes = reinterpret_cast<const unsigned char*>(after.data());
        for (int captor = 1; captor <= 8; ++captor) {
            EXPECT_EQ(rows[1238 - 9].values[static_cast<std::size_t>(captor - 1)],
                      decodeCaptor(bytes, captor));
        }
    }
}

// An annotation with its duration, both in samples.
struct Span {
    long sample;
    long duration;
    std::string text;
    auto operator<=>(const Span&) const = default;
};

void PrintTo(const Span& a, std::ostream* out) {
    *out << "{" << a.sample << ", " << a.duration << ", \"" << a.text << "\"}";
}

// Every annotation of the recording at bdf as EDFlib reads it, in the file's order.
std::vector<Span> edflibSpans(const fs::path& bdf) {
    auto header = std::make_unique<edf_hdr_struct>();
    std::vector<Span> spans;
    if (edfopen_file_readonly(bdf.c_str(), header.get(), EDFLIB_READ_ALL_ANNOTATIONS) != 0) {
        ADD_FAILURE() << "EDFlib error " << header->filetype;
        return spans;
    }
    for (long long i = 0; i < header->annotations_in_file; ++i) {
        edf_annotation_struct a{};
        edf_get_annotation(header->handle, static_cast<int>(i), &a);
        // 100 ns units, 40000 a sample; a duration of -1 s is none.
        spans.push_back({static_cast<long>(a.onset / 40000),
                         a.duration_l < 0 ? 0 : static_cast<long>(a.duration_l / 40000),
                         a.annotation});
    }
    edfclose_file(header->handle);
    return spans;
}

// Reads argv[1] with MNE and prints its annotations (onset and duration in samples, description),
// then the ranges of samples that reject_by_annotation keeps, as "kept FROM TO" (TO excluded).
const char* const mneRejectScript = R"(
import sys
import numpy as np
import mne
mne.set_log_level("error")
raw = mne.io.read_raw_bdf(sys.argv[1])
sfreq = raw.info["sfreq"]
for a in raw.annotations:
    print("%d %d %s" % (round(a["onset"] * sfreq), round(a["duration"] * sfreq), a["description"]))
_, times = raw.get_data(reject_by_annotation="omit", return_times=True)
kept = np.rint(times * sfreq).astype(int)
breaks = np.flatnonzero(np.diff(kept) != 1)
starts = np.concatenate(([0], breaks + 1))
ends = np.concatenate((breaks, [len(kept) - 1]))
for a, b in zip(starts, ends):
    print("kept %d %d" % (kept[a], kept[b] + 1))
)";

// Damaged streams read with --resync: every drop is said at the sample where the stream was
// realigned, what it lost or gained as the markers' spacing tells, and the samples read since the
// marker before it, out of step or not known to be in step, as BAD_resync; with the padding's
// BAD_padding, MNE's reject_by_annotation leaves out exactly those, and every sample it keeps is
// a record of the undamaged stream.
TEST(BdfRecordingRun, ResyncDamageMarkedWithItsSpan) {
    if (!haveMne()) {
        GTEST_SKIP() << python << " cannot import mne: install python3-mne";
    }
    const std::string span(bdfTextResyncSpan);
    const std::string padding(bdfTextPadding);
    // A byte count to take out (positive) or put in (negative) at byte 5 of a record, counted
    // from 0 in the undamaged stream.
    struct Damage {
        std::size_t record;
        int bytes;
    };
    struct Case {
        const char* name;
        int syncEvery;
        int records;
        std::vector<Damage> damage;
        std::vector<Span> expected;
    };
    // captorsim puts a marker before record 0 and before every syncEvery-th record after it,
    // counted from 1: with --sync-every 10 before records 9, 19, ..., counted from 0.
    const Case cases[] = {
        {"a loss inside a record",
         10,
         3000,
         {{1234, 3}},
         {{1229, 9, span},
          {1238, 0, "resync: 23 bytes dropped; 3 bytes lost, 1 sample lost"},
          {2999, 1, padding}}},
        {"bytes inserted",
         10,
         3000,
         {{1234, -3}},
         {{1229, 10, span},
          {1239, 0, "resync: 3 bytes dropped; 3 bytes inserted, no sample lost"}}},
        // The second drop's span starts at the marker that realigned the stream after the first.
        {"two drops in one data record",
         10,
         3000,
         {{1204, 1}, {1234, 1}},
         {{1199, 9, span},
          {1208, 0, "resync: 25 bytes dropped; 1 byte lost, 1 sample lost"},
          {1228, 9, span},
          {1237, 0, "resync: 25 bytes dropped; 1 byte lost, 1 sample lost"},
          {2998, 2, padding}}},
        // 3 bytes lost in record 805: the 194 records read from there to the next marker are out
        // of step, and those since the marker before it are not known to be in step.
        {"a long misread span",
         250,
         2000,
         {{805, 3}},
         {{749, 249, span},
          {998, 0, "resync: 23 bytes dropped; 3 bytes lost, 1 sample lost"},
          {1999, 1, padding}}},
        {"bytes inserted, a record more read",
         250,
         2000,
         {{805, -40}},
         {{749, 251, span},
          {1000, 0, "resync: 14 bytes dropped; 40 bytes inserted, 1 sample extra"},
          {2001, 249, padding}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string clean = simulate(
            {"--records", std::to_string(c.records), "--sync-every", std::to_string(c.syncEvery)});
        const auto every = static_cast<std::size_t>(c.syncEvery);
        auto recordAt = [every](std::size_t index) {
            return 26 * index + 18 * (1 + (index + 1) / every);
        };
        ASSERT_EQ(clean.compare(recordAt(every - 1) - 18, 18, syncMarker), 0);
        std::set<std::array<std::int32_t, 8>> cleanValues;
        for (std::size_t i = 0; i < static_cast<std::size_t>(c.records); ++i) {
            std::array<std::int32_t, 8> values{};
            const auto* bytes = reinterpret_cast<const unsigned char*>(clean.data() + recordAt(i));
            for (int captor = 1; captor <= 8; ++captor) {
                values[static_cast<std::size_t>(captor - 1)] = decodeCaptor(bytes, captor);
            }
            cleanValues.insert(values);
        }
        std::string damaged = clean;
        for (auto d = c.damage.rbegin(); d != c.damage.rend(); ++d) {
            const std::size_t at = recordAt(d->record) + 5;
            if (d->bytes > 0) {
                damaged.erase(at, static_cast<std::size_t>(d->bytes));
            } else {
                damaged.insert(at, static_cast<std::size_t>(-d->bytes), 'x');
            }
        }
        Layout layout;
        keepBlocks(layout);
        RunOptions options;
        options.cwd = layout.work;
        options.input = damaged;
        const auto result = run({CAPTORPIPE_BIN, "--bdf", "run.bdf", "--resync"}, options);
        EXPECT_EQ(result.status, 74) << result.err;
        const fs::path bdf = layout.work / "run.bdf";
        // The live clock's annotations depend on the timing of the reads: left out.
        const auto withoutClock = [](std::vector<Span> spans) {
            std::erase_if(spans, [](const Span& span) { return clockAnnotation(span.text); });
            return spans;
        };
        EXPECT_EQ(withoutClock(edflibSpans(bdf)), c.expected);

        const auto read = run({python, "-c", mneRejectScript, bdf.string()}, {});
        ASSERT_EQ(read.status, 0) << read.err;
        std::vector<Span> mneSpans;
        std::vector<std::pair<long, long>> kept;
        for (const std::string& line : lines(read.out)) {
            const auto fields = split(line, ' ');
            if (fields[0] == "kept") {
                kept.emplace_back(std::stol(fields[1]), std::stol(fields[2]));
                continue;
            }
            mneSpans.push_back({std::stol(fields[0]), std::stol(fields[1]),
                                line.substr(line.find(' ', fields[0].size() + 1) + 1)});
        }
        std::vector<Span> sorted = c.expected;
        std::sort(sorted.begin(), sorted.end());
        std::sort(mneSpans.begin(), mneSpans.end());
        EXPECT_EQ(withoutClock(mneSpans), sorted);
        // Kept: every sample of the recording outside the BAD spans.
        const auto rows = rawRows(layout);
        const long samples = static_cast<long>((rows.size() + 249) / 250 * 250);
        std::vector<std::pair<long, long>> expectedKept;
        long from = 0;
        for (const Span& s : c.expected) {
            if (s.text.starts_with("BAD")) {
                if (s.sample > from) {
                    expectedKept.emplace_back(from, s.sample);
                }
                from = s.sample + s.duration;
            }
        }
        if (from < samples) {
            expectedKept.emplace_back(from, samples);
        }
        EXPECT_EQ(kept, expectedKept);
        for (const auto& [begin, end] : kept) {
            for (long i = begin; i < end; ++i) {
                if (static_cast<std::size_t>(i) >= rows.size()) {
                    ADD_FAILURE() << "sample " << i << " is padding, and kept";
                    break;
                }
                EXPECT_TRUE(cleanValues.contains(rows[static_cast<std::size_t>(i)].values))
                    << "sample " << i << " is no record of the undamaged stream";
            }
        }
    }
}

TEST(BdfRecordingRun, StopAndRefusals) {
    Layout layout;
    // A stop on a whole second: a second of padding holds its annotation.
    RunOptions options;
    options.cwd = layout.work;
    options.input = simulate({"--records", "500"});
    options.holdOpen = true;
    options.stopSignal = SIGTERM;
    options.stopAfterFile = layout.work / "run.bdf";
    options.stopAfterMillis = 700;
    const auto stopped = run({CAPTORPIPE_BIN, "--bdf", "run.bdf"}, options);
    EXPECT_EQ(stopped.status, 128 + SIGTERM) << stopped.err;
    std::string err;
    EXPECT_TRUE(bdfRecordingReadable((layout.work / "run.bdf").string(), &err)) << err;
    if (haveMne()) {
        const MneRead read = readWithMne(layout.work / "run.bdf");
        EXPECT_EQ(read.samples, 750);
        const std::vector<Annotation> expected = {{500, std::string(bdfTextStopped)},
                                                  {500, std::string(bdfTextPadding)}};
        EXPECT_EQ(read.annotations, expected);
    }

    // An existing recording is refused before anything is read or written.
    const std::string before = readFile(layout.work / "run.bdf");
    const auto rawBefore = testUtil::listFiles(layout.raw);
    for (const std::string name : {"run.bdf", "dangling.bdf"}) {
        fs::create_symlink("nowhere.bdf", layout.work / "dangling.bdf");
        RunOptions again;
        again.cwd = layout.work;
        again.input = simulate({"--records", "1000"});
        const auto refused = run({CAPTORPIPE_BIN, "--bdf", name}, again);
        EXPECT_EQ(refused.status, 73);
        EXPECT_EQ(refused.err, "captorpipe: " + name +
                                   ": exists; a recording is never written over, so give --bdf a "
                                   "new name\n");
        fs::remove(layout.work / "dangling.bdf");
    }
    EXPECT_EQ(readFile(layout.work / "run.bdf"), before);
    EXPECT_FALSE(fs::exists(layout.work / "nowhere.bdf"));
    EXPECT_EQ(testUtil::listFiles(layout.raw), rawBefore);
    EXPECT_EQ(lines(readFile(layout.work / "powerData.csv")).size(), 1u);

    // Bad command lines.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {CAPTORPIPE_BIN, "--bdf"},
             {CAPTORPIPE_BIN, "--bdf", "a.bdf", "--bdf", "b.bdf"},
             {CAPTORPIPE_BIN, "--start", "2026-12-24T09:30Z"},
             {CAPTORPIPE_BIN, "--bdf", "a.bdf", "--start", "yesterday"}}) {
        SCOPED_TRACE(::testing::PrintToString(argv));
        RunOptions plain;
        plain.cwd = layout.work;
        const auto refused = run(argv, plain);
        EXPECT_EQ(refused.status, 64);
        EXPECT_NE(refused.err.find("usage: captorpipe"), std::string::npos) << refused.err;
        EXPECT_FALSE(fs::exists(layout.work / "a.bdf"));
    }

    // No record at all: no recording, and it says so.
    RunOptions empty;
    empty.cwd = layout.work;
    const auto nothing = run({CAPTORPIPE_BIN, "--bdf", "empty.bdf"}, empty);
    EXPECT_EQ(nothing.status, 0);
    EXPECT_EQ(nothing.err, "captorpipe: empty.bdf: no record came, so no recording was made\n");
    EXPECT_FALSE(fs::exists(layout.work / "empty.bdf"));

    // --start gives the start.
    RunOptions dated;
    dated.cwd = layout.work;
    dated.input = simulate({"--records", "300"});
    ASSERT_EQ(
        run({CAPTORPIPE_BIN, "--bdf", "dated.bdf", "--start", "2025-07-01T10:15:02.250+02:00"},
            dated)
            .status,
        0);
    EXPECT_EQ(readStart(layout.work / "dated.bdf").millis, 1751357702250);

    // After 2084 too, as EDF+ holds it: EDFlib's reader takes no such start, MNE reads it from
    // the recording field. A start out of EDF+'s range is refused, and the range named.
    RunOptions later = dated;
    const auto after2084 =
        run({CAPTORPIPE_BIN, "--bdf", "later.bdf", "--start", "2085-01-01T00:00:00Z"}, later);
    ASSERT_EQ(after2084.status, 0) << after2084.err;
    EXPECT_EQ(readFile(layout.work / "later.bdf").substr(168, 8), "01.01.yy");
    if (haveMne()) {
        EXPECT_EQ(readWithMne(layout.work / "later.bdf").startSecond, 3629145600);
    }
    RunOptions plain;
    plain.cwd = layout.work;
    const auto early =
        run({CAPTORPIPE_BIN, "--bdf", "early.bdf", "--start", "1984-12-31T23:59:59Z"}, plain);
    EXPECT_EQ(early.status, 64);
    EXPECT_EQ(early.err, "captorpipe: --start: 1984-12-31T23:59:59Z is out of the range a "
                         "recording holds, 1985-01-01T00:00:00Z to 9999-12-31T23:59:59.999Z\n" +
                             std::string(commandLineUsage));
    EXPECT_FALSE(fs::exists(layout.work / "early.bdf"));
}

// However a run ends before its first record, it leaves no recording: neither when it ends on
// its own or by a stop, with notes that would have been said at its first sample, nor when a kill
// leaves the recording to the next start's repair.
TEST(BdfRecordingRun, ARunWithNoRecordLeavesNoRecording) {
    const std::string none = "run.bdf: no record came, so no recording was made\n";
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string input;
        /// A stop signal while the input stays open with nothing more to read.
        int stopSignal;
        /// Blocks an earlier run left, which this one finishes first.
        bool leftovers;
        int status;
        std::string said;
    };
    const Case cases[] = {
        {"an empty input", {}, "", 0, false, 0, none},
        {"a stop before any record", {}, "", SIGTERM, false, 128 + SIGTERM, none},
        {"a stop in a record's first bytes",
         {},
         std::string(10, '\x01'),
         SIGINT,
         false,
         128 + SIGINT,
         none},
        {"a resync that found no marker",
         {"--resync"},
         simulate({"--records", "100"}),
         0,
         false,
         0,
         none},
        {"an empty input after a recovery", {}, "", 0, true, 0, none},
        {"a kill before any record", {}, "", SIGKILL, false, 128 + SIGKILL, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout layout;
        if (c.leftovers) {
            keepBlocks(layout);
            ASSERT_EQ(testUtil::runPipe(layout, simulate({"--records", "1100"})).status, 74);
            fs::remove(layout.work / "powerData.csv");
        }
        RunOptions options;
        options.cwd = layout.work;
        options.input = c.input;
        if (c.stopSignal != 0) {
            options.holdOpen = true;
            options.stopSignal = c.stopSignal;
            options.stopAfterFile = layout.work / "run.bdf";
            options.stopAfterMillis = 300;
        }
        std::vector<std::string> argv = {CAPTORPIPE_BIN, "--bdf", "run.bdf"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        const auto result = run(argv, options);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
        if (c.leftovers) {
            EXPECT_EQ(lines(readFile(layout.work / "powerData.csv")).size(), 2u);
        }
        if (c.stopSignal == SIGKILL) {
            // Left to the next start, which removes it before it reads anything.
            ASSERT_TRUE(fs::exists(layout.work / "run.bdf"));
            RunOptions next;
            next.cwd = layout.work;
            const auto started = run({CAPTORPIPE_BIN}, next);
            EXPECT_EQ(started.status, 0) << started.err;
            EXPECT_EQ(
                started.err,
                "captorpipe: " + fs::absolute(layout.work / "run.bdf").lexically_normal().string() +
                    ": the recording was cut short before its first sample; "
                    "removed, as a run with no record leaves none\n");
        }
        EXPECT_FALSE(fs::exists(layout.work / "run.bdf"));
    }
}

// kill -9 while recording, then what the next start does with it: the state record will name the
// recording and the start repair it; until it does, the test repairs it the same way.
TEST(BdfRecordingRun, KilledRecordingRepaired) {
    if (!haveMne()) {
        GTEST_SKIP() << python << " cannot import mne: install python3-mne";
    }
    // A marker before records 9, 19, ... (the one before record 0 left out: a capture that
    // starts mid-stream); one byte out of record 1108, the last before a marker, in the second
    // the kill cuts.
    const std::string clean =
        simulate({"--records", "1130", "--sync-every", "10"}).substr(syncMarker.size());
    std::string damaged = clean;
    damaged.erase(26 * 1108 + 18 * (1109 / 10) + 3, 1);
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string input;
        std::vector<Annotation> beforeCut;
    };
    const Case cases[] = {
        {"mid-recording", {}, simulate({"--records", "1130"}), {}},
        // The records before the first marker are dropped; the last one waits for the bytes
        // after it, which never come.
        {"just after a resync",
         {"--resync"},
         damaged,
         {{0, "resync: 234 bytes dropped"},
          {1099 - 9, std::string(bdfTextResyncSpan)},
          {1108 - 9, "resync: 25 bytes dropped; 1 byte lost, 1 sample lost"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout layout;
        keepBlocks(layout);
        RunOptions options;
        options.cwd = layout.work;
        options.input = c.input;
        options.holdOpen = true; // the device goes on, but sends nothing more before the kill
        options.stopSignal = SIGKILL;
        options.stopAfterFile = layout.work / "run.bdf";
        options.stopAfterMillis = 1000;
        std::vector<std::string> argv = {CAPTORPIPE_BIN, "--bdf", "run.bdf"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        const auto killed = run(argv, options);
        EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
        const auto rows = rawRows(layout);
        // Every whole second before the kill is there, and the rows of the last part.
        ASSERT_GE(rows.size(), 1000u);
        const fs::path bdf = layout.work / "run.bdf";
        std::string err;
        EXPECT_FALSE(bdfRecordingReadable(bdf.string(), &err));
        // A start on empty input repairs it before it reads anything, as the state file names it.
        fs::remove(layout.work / "powerData.csv");
        RunOptions next;
        next.cwd = layout.work;
        const auto started = run({CAPTORPIPE_BIN}, next);
        EXPECT_EQ(started.status, 0) << started.err;
        EXPECT_NE(started.err.find(fs::absolute(bdf).lexically_normal().string() +
                                   ": the recording was cut short; repaired"),
                  std::string::npos)
            << started.err;
        EXPECT_TRUE(bdfRecordingReadable(bdf.string(), &err)) << err;
        const MneRead read = readWithMne(bdf);
        expectSamplesAreRows(read, rows);
        EXPECT_EQ(read.samples, 1250);
        std::vector<Annotation> expected = c.beforeCut;
        const long cut = static_cast<long>(rows.size());
        // MNE orders the annotations of one onset by their duration: the padding comes last.
        expected.push_back({cut, std::string(bdfTextCut)});
        expected.push_back({cut, std::string(bdfTextPadding)});
        EXPECT_EQ(read.annotations, expected);
    }
}

// A run that starts by finishing an earlier run's blocks says so at its first sample.
TEST(BdfRecordingRun, AStartAfterARecoveryIsAnnotated) {
    if (!haveMne()) {
        GTEST_SKIP() << python << " cannot import mne: install python3-mne";
    }
    Layout layout;
    keepBlocks(layout);
    ASSERT_EQ(testUtil::runPipe(layout, simulate({"--records", "1100"})).status, 74);
    fs::remove(layout.work / "powerData.csv");
    RunOptions options;
    options.cwd = layout.work;
    options.input = simulate({"--records", "300"});
    const auto result = run({CAPTORPIPE_BIN, "--bdf", "run.bdf"}, options);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(lines(readFile(layout.work / "powerData.csv")).size(), 2u); // the kept blocks
    const MneRead read = readWithMne(layout.work / "run.bdf");
    ASSERT_FALSE(read.annotations.empty());
    EXPECT_EQ(read.annotations.front(), (Annotation{0, std::string(bdfTextRecovered)}));
}

// A replay killed with a recording: after the start the recording holds exactly a block's samples
// for each result line, and the recording of the run that goes on from the place the start names
// continues it with no sample missing or twice. Killed at a group's record, with its raw rows
// kept (a kill) or lost (as a power cut takes them), so that the start finishes leftovers, or
// cuts the recording back.
TEST(BdfRecordingRun, AKilledReplaysRecordingEndsWhereItsLinesEnd) {
    if (!haveMne() || !testUtil::haveStrace()) {
        GTEST_SKIP() << "needs mne for " << python << ", and /usr/bin/strace";
    }
    const std::string input = simulate({"--records", "200000"});
    Layout whole;
    testUtil::writeFile(whole.path / "recording.bin", input);
    RunOptions plain;
    plain.cwd = whole.work;
    ASSERT_EQ(
        run({CAPTORPIPE_BIN, "--bdf", "all.bdf", (whole.path / "recording.bin").string()}, plain)
            .status,
        0);
    const MneRead reference = readWithMne(whole.work / "all.bdf");
    ASSERT_EQ(reference.samples, 200000);
    for (const bool rowsLost : {false, true}) {
        SCOPED_TRACE(rowsLost ? "raw rows lost" : "raw rows kept");
        Layout layout;
        ASSERT_EQ(testUtil::runPipe(layout, "").status, 0); // the state file is there
        const fs::path recording = layout.path / "recording.bin";
        testUtil::writeFile(recording, input);
        RunOptions options;
        options.cwd = layout.work;
        options.environment.push_back("ASAN_OPTIONS=detect_leaks=0:halt_on_error=1");
        const auto killed = run({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P",
                                 (layout.raw / ".captorpipe-state").string(), "-e",
                                 "inject=pwrite64:signal=KILL:when=2", CAPTORPIPE_BIN, "--bdf",
                                 "a.bdf", recording.string()},
                                options);
        ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
        if (rowsLost) {
            for (const std::string& name : testUtil::listFiles(layout.raw)) {
                fs::resize_file(layout.raw / name, 0);
            }
        }
        const auto started = run({CAPTORPIPE_BIN}, options);
        ASSERT_EQ(started.status, 0) << started.err;
        const std::string marker = "; go on with:\ntail -c +";
        const std::size_t at = started.err.find(marker);
        ASSERT_NE(at, std::string::npos) << started.err;
        const std::size_t from = std::stoul(started.err.substr(at + marker.size()));
        // The samples of the blocks whose rows went are past the lines' end: cut back. With the
        // rows kept, only those of a block that was not complete yet may be.
        if (rowsLost) {
            EXPECT_NE(started.err.find(", where the result lines end ("), std::string::npos)
                << started.err;
        }
        const auto resultLines = lines(readFile(layout.work / "powerData.csv")).size();
        EXPECT_EQ((from - 1) % (500 * 26), 0u);
        EXPECT_EQ((from - 1) / 26, resultLines * 500);
        const MneRead first = readWithMne(layout.work / "a.bdf");
        EXPECT_EQ(static_cast<std::size_t>(first.samples), resultLines * 500);
        RunOptions goOn = options;
        goOn.input = input.substr(from - 1);
        const auto rest = run({CAPTORPIPE_BIN, "--bdf", "b.bdf"}, goOn);
        ASSERT_EQ(rest.status, 0) << rest.err;
        const MneRead second = readWithMne(layout.work / "b.bdf");
        ASSERT_EQ(first.samples + second.samples, reference.samples);
        for (std::size_t captor = 0; captor < 8; ++captor) {
            std::vector<std::int32_t> joined = first.values[captor];
            joined.insert(joined.end(), second.values[captor].begin(), second.values[captor].end());
            ASSERT_EQ(joined, reference.values[captor]) << "captor " << captor + 1;
        }
    }
}

// A start that cannot repair the earlier run's recording (a file size limit below it) leaves it
// to the next start, which repairs it and brings it to the lines.
TEST(BdfRecordingRun, ARecordingAStartCouldNotRepairIsRepairedByTheNext) {
    if (!haveMne() || !testUtil::haveStrace()) {
        GTEST_SKIP() << "needs mne for " << python << ", and /usr/bin/strace";
    }
    Layout layout;
    ASSERT_EQ(testUtil::runPipe(layout, "").status, 0);
    const fs::path recording = layout.path / "recording.bin";
    testUtil::writeFile(recording, simulate({"--records", "200000"}));
    RunOptions options;
    options.cwd = layout.work;
    options.environment.push_back("ASAN_OPTIONS=detect_leaks=0:halt_on_error=1");
    const auto killed = run({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P",
                             (layout.raw / ".captorpipe-state").string(), "-e",
                             "inject=pwrite64:signal=KILL:when=2", CAPTORPIPE_BIN, "--bdf", "a.bdf",
                             recording.string()},
                            options);
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    // Room for the result files, not for the recording's repair.
    const auto limited =
        run({"/bin/sh", "-c", "ulimit -f 1000 && exec \"$0\"", CAPTORPIPE_BIN}, options);
    EXPECT_EQ(limited.status, 0) << limited.err;
    EXPECT_NE(limited.err.find("a.bdf: cannot be repaired: File too large\n"), std::string::npos)
        << limited.err;
    const auto next = run({CAPTORPIPE_BIN}, options);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.err.find("a.bdf: the recording was cut short; repaired"), std::string::npos)
        << next.err;
    const MneRead read = readWithMne(layout.work / "a.bdf");
    EXPECT_EQ(static_cast<std::size_t>(read.samples),
              lines(readFile(layout.work / "powerData.csv")).size() * 500);
}

// A device line that hangs up: the annotation is at the sample after the last one read.
TEST(BdfRecordingRun, HangUpAnnotated) {
    if (!haveMne()) {
        GTEST_SKIP() << python << " cannot import mne: install python3-mne";
    }
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    FileDescriptor masterSide(master);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    Layout layout;
    ProcessSetup setup;
    setup.argv = {CAPTORPIPE_BIN, "--bdf", "run.bdf", slave};
    setup.cwd = layout.work;
    setup.newSession = true; // the line is only a device
    setup.in = processStream(StreamKind::null);
    setup.out = processStream(StreamKind::null);
    setup.err = processStream(StreamKind::capture);
    Process child;
    processStart(child, setup);
    auto waitFor = [](auto ready) {
        for (int i = 0; i < 1000 && !ready(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return ready();
    };
    // Written only once the line is raw, or the terminal would edit and echo the bytes.
    ASSERT_TRUE(waitFor([&] {
        termios during{};
        return ::tcgetattr(master, &during) == 0 && (during.c_lflag & (ECHO | ICANON)) == 0;
    }));
    ASSERT_TRUE(writeAll(master, simulate({"--records", "1130"})));
    const fs::path last = layout.raw / "RawData3.csv";
    ASSERT_TRUE(waitFor([&] { return lines(readFile(last)).size() == 130; }));
    masterSide.close();
    EXPECT_EQ(testUtil::waitExit(child), 74);
    EXPECT_EQ(processOutput(child, 2), "captorpipe: " + slave + ": the line hung up\n");
    const MneRead read = readWithMne(layout.work / "run.bdf");
    EXPECT_EQ(read.samples, 1250);
    const std::vector<Annotation> expected = {{1130, std::string(bdfTextHungUp)},
                                              {1130, std::string(bdfTextPadding)}};
    EXPECT_EQ(read.annotations, expected);
    EXPECT_EQ(readStart(layout.work / "run.bdf").additional, ""); // no replay
}

// The README's recipe for the drift, as a user copies it: its first Python block that reads the
// clock annotations.
std::string driftRecipe() {
    const std::string readme = readFile(fs::path(CAPTORPIPE_SOURCE_DIR) / "README.md");
    for (std::size_t at = readme.find("```python\n"); at != std::string::npos;
         at = readme.find("```python\n", at + 1)) {
        const std::size_t from = at + std::string_view("```python\n").size();
        const std::string block = readme.substr(from, readme.find("```", from) - from);
        if (block.find("\"clock \"") != std::string::npos) {
            return block;
        }
    }
    return {};
}

// A live run paced at 300 records a second, 20% faster than its 250 Hz, with a clock every
// second. Each clock is at the last sample of its read: the raw row of that sample has the
// clock's time, and the next row a later one. The clocks are on a grid of a second from the
// first read; the start is the first read's time less its other rows at 4 ms each; and the
// README's recipe finds the feeder's rate, within a bound loose enough for a busy machine.
TEST(BdfRecordingRun, LiveClockAtTheLastSampleOfEachRead) {
    if (!haveMne()) {
        GTEST_SKIP() << python << " cannot import mne: install python3-mne";
    }
    const std::string recipe = driftRecipe();
    ASSERT_NE(recipe, "") << "no recipe in the README";
    Layout layout;
    keepBlocks(layout);
    RunOptions options;
    options.cwd = layout.work;
    const auto result = run(
        {"/bin/sh", "-c", "\"$0\" --rate 300 --records 1650 | \"$1\" --bdf run.bdf --clock-every 1",
         CAPTORSIM_BIN, CAPTORPIPE_BIN},
        options);
    ASSERT_EQ(result.status, 74) << result.err; // the first power line cannot be written
    const auto rows = rawRows(layout);
    ASSERT_EQ(rows.size(), 1650u);
    const fs::path bdf = layout.work / "run.bdf";
    const MneRead read = readWithMne(bdf, true);
    expectSamplesAreRows(read, rows);
    std::vector<std::int64_t> times;
    for (const Annotation& a : read.annotations) {
        if (a.text == bdfTextStartEstimated) {
            EXPECT_EQ(a.sample, 0);
            continue;
        }
        if (!a.text.starts_with(bdfTextClock)) {
            continue;
        }
        SCOPED_TRACE(a.text + " at sample " + std::to_string(a.sample));
        std::int64_t millis = 0;
        ASSERT_TRUE(commandLineParseTime(a.text.substr(bdfTextClock.size()), millis));
        EXPECT_EQ(bdfClockText(millis), a.text); // one form only
        ASSERT_LT(static_cast<std::size_t>(a.sample), rows.size());
        const auto sample = static_cast<std::size_t>(a.sample);
        EXPECT_EQ(rows[sample].stamp, millis);
        if (sample + 1 < rows.size()) {
            EXPECT_NE(rows[sample + 1].stamp, rows[sample].stamp);
        }
        if (!times.empty()) {
            EXPECT_GE(millis - times.front(), 1000 * static_cast<std::int64_t>(times.size()));
        }
        times.push_back(millis);
    }
    // 5.5 s of records: a clock at the first read and at each second after it that a read
    // reached, 0 to 5 s.
    EXPECT_GE(times.size(), 5u);
    EXPECT_LE(times.size(), 6u);
    ASSERT_FALSE(times.empty());
    EXPECT_EQ(read.annotations.front(), (Annotation{0, std::string(bdfTextStartEstimated)}));
    std::size_t firstRead = 0;
    while (firstRead < rows.size() && rows[firstRead].stamp == rows[0].stamp) {
        ++firstRead;
    }
    EXPECT_EQ(readStart(bdf).millis, rows[0].stamp - 4 * static_cast<std::int64_t>(firstRead - 1));
    EXPECT_EQ(times.front(), rows[firstRead - 1].stamp);

    const auto drift = run({python, "-c", recipe, bdf.string()}, {});
    ASSERT_EQ(drift.status, 0) << drift.err;
    const std::string said = " clock annotations, drift ";
    const std::size_t at = drift.out.find(said);
    ASSERT_NE(at, std::string::npos) << drift.out;
    EXPECT_EQ(std::stoul(drift.out.substr(0, at)), times.size());
    const long ppm = std::stol(drift.out.substr(at + said.size()));
    // The feeder is 200000 ppm fast; a clock's error is a few milliseconds of the 5 s.
    EXPECT_GT(ppm, 100000) << drift.out;
    EXPECT_LT(ppm, 300000) << drift.out;
}

} // namespace

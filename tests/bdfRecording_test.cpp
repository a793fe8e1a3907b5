// The recording as EDFlib's reader sees it: after a finish, and after the repair of one that a
// crash left open, which a test makes by dropping the recording without finishing it.
#include "bdfRecording.hpp"

#include "recordLayout.hpp"
#include "testUtil.hpp"

#include <array>
#include <ctime>
#include <edflib.h>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testUtil::readFile;
using testUtil::TempDir;
using testUtil::writeFile;

// 2026-12-24T09:30:00.123Z
constexpr std::int64_t startMillis = 1798104600123;

struct Annotation {
    /// Samples after the first one: the onset in 100 ns units, 4 ms a sample.
    double sample;
    std::string text;
    /// In samples too; 0 for none.
    double duration = 0;
    bool operator==(const Annotation&) const = default;
};

void PrintTo(const Annotation& a, std::ostream* out) {
    *out << "{" << a.sample << ", \"" << a.text << "\", " << a.duration << "}";
}

struct Read {
    edf_hdr_struct header{};
    std::vector<std::vector<int>> samples; // per captor
    std::vector<Annotation> annotations;
};

// Reads path with EDFlib, every annotation and every sample; fails the test when it cannot.
std::unique_ptr<Read> readRecording(const std::string& path) {
    auto read = std::make_unique<Read>();
    if (edfopen_file_readonly(path.c_str(), &read->header, EDFLIB_READ_ALL_ANNOTATIONS) != 0) {
        ADD_FAILURE() << path << ": EDFlib error " << read->header.filetype;
        return nullptr;
    }
    const int handle = read->header.handle;
    for (long long i = 0; i < read->header.annotations_in_file; ++i) {
        edf_annotation_struct a{};
        edf_get_annotation(handle, static_cast<int>(i), &a);
        read->annotations.push_back(
            {static_cast<double>(a.onset) / 40000.0, a.annotation,
             a.duration_l < 0 ? 0 : static_cast<double>(a.duration_l) / 40000.0});
    }
    const auto count = static_cast<int>(read->header.datarecords_in_file * 250);
    for (int signal = 0; signal < read->header.edfsignals; ++signal) {
        std::vector<int> values(static_cast<std::size_t>(count));
        EXPECT_EQ(edfread_digital_samples(handle, signal, count, values.data()), count);
        read->samples.push_back(std::move(values));
    }
    edfclose_file(handle);
    return read;
}

// A record whose captors hold distinct values for each index, the extremes among them.
std::array<std::int32_t, captorCount> valuesOf(int index) {
    std::array<std::int32_t, captorCount> values{};
    for (int captor = 1; captor <= 7; ++captor) {
        values[static_cast<std::size_t>(captor - 1)] =
            (index * 7919 + captor * 104729) % 16777216 - 8388608;
    }
    values[0] = index % 3 == 0 ? -8388608 : index % 3 == 1 ? 8388607 : values[0];
    values[7] = ((index % 256) - 128) * 65536; // only its high byte is carried
    return values;
}

// Adds records from to to; dropped is the input's count of bytes dropped so far, which rises by
// dropBytes at sample dropAt when it is given.
void addRecords(BdfRecording& recording, int from, int to, std::uint64_t dropped = 0,
                int dropAt = -1, std::uint64_t dropBytes = 0) {
    for (int i = from; i < to; ++i) {
        const std::string raw = testUtil::record(valuesOf(i));
        bdfRecordingAdd(recording, reinterpret_cast<const unsigned char*>(raw.data()),
                        startMillis + 4 * i + 7,
                        dropped + (dropAt >= 0 && i >= dropAt ? dropBytes : 0));
    }
}

// The values the recording holds for samples from to to.
void expectSamples(const Read& read, int from, int to) {
    for (int i = from; i < to; ++i) {
        const auto values = valuesOf(i);
        for (int captor = 0; captor < captorCount; ++captor) {
            ASSERT_EQ(read.samples[static_cast<std::size_t>(captor)][static_cast<std::size_t>(i)],
                      values[static_cast<std::size_t>(captor)])
                << "sample " << i << " captor " << captor + 1;
        }
    }
}

void expectZeros(const Read& read, int from) {
    for (const auto& signal : read.samples) {
        for (std::size_t i = static_cast<std::size_t>(from); i < signal.size(); ++i) {
            ASSERT_EQ(signal[i], 0) << "sample " << i;
        }
    }
}

BdfRecordingSetup setupAt(const TempDir& dir, std::string replayOf = "") {
    BdfRecordingSetup setup;
    setup.path = (dir.path / "run.bdf").string();
    setup.replayOf = std::move(replayOf);
    return setup;
}

TEST(BdfRecording, HeaderAsReadersExpectIt) {
    TempDir dir;
    BdfRecording recording;
    ASSERT_TRUE(bdfRecordingCreate(recording, setupAt(dir, "../caps/recording 7 \xc3\xa9.bin"),
                                   startMillis - 60000));
    addRecords(recording, 0, 500);
    ASSERT_TRUE(bdfRecordingFinish(recording));
    const auto read = readRecording(recording.path);
    ASSERT_TRUE(read);
    const edf_hdr_struct& h = read->header;
    EXPECT_EQ(h.filetype, 3); // BDF+
    EXPECT_EQ(h.edfsignals, 8);
    EXPECT_EQ(h.datarecords_in_file, 2);
    EXPECT_EQ(h.datarecord_duration, 10000000); // one second
    // The first record's timestamp, to the millisecond, not the time of creation.
    EXPECT_EQ(h.startdate_year, 2026);
    EXPECT_EQ(h.startdate_month, 12);
    EXPECT_EQ(h.startdate_day, 24);
    EXPECT_EQ(h.starttime_hour, 9);
    EXPECT_EQ(h.starttime_minute, 30);
    EXPECT_EQ(h.starttime_second, 0);
    EXPECT_EQ(h.starttime_subsecond, 1300000); // .130: startMillis + 7
    EXPECT_STREQ(h.equipment, "captorpipe");
    // Printable ASCII only, as a header must be, and the name one subfield.
    EXPECT_EQ(std::string(h.recording_additional).rfind("replay of ../caps/recording_7___.bin", 0),
              0u)
        << h.recording_additional;
    for (int signal = 0; signal < 8; ++signal) {
        const edf_param_struct& p = h.signalparam[signal];
        EXPECT_EQ(std::string(p.label), "captor " + std::to_string(signal + 1) + "        ");
        EXPECT_EQ(std::string(p.physdimension), "counts  ");
        EXPECT_EQ(p.smp_in_datarecord, 250);
        EXPECT_EQ(p.dig_min, -8388608);
        EXPECT_EQ(p.dig_max, 8388607);
        EXPECT_EQ(p.phys_min, -8388608.0);
        EXPECT_EQ(p.phys_max, 8388607.0);
    }
    expectSamples(*read, 0, 500);
    EXPECT_TRUE(read->annotations.empty()); // a whole number of seconds needs no padding
}

// Every start EDF+ holds is written as it prescribes: the date with a two-digit year from 1985 to
// 2084, "yy" after, when only the recording field's Startdate gives the year. EDFlib's reader
// opens the first kind only (it takes no start after 2084); the repair of a recording cut short
// checks the others no less.
TEST(BdfRecording, EveryStartEdfPlusHoldsIsWrittenAsItSays) {
    struct Case {
        std::int64_t millis;
        const char* dateField;
        const char* startdate;
        const char* timeField;
        int milli;
    };
    const Case cases[] = {
        {bdfEarliestStartMillis, "01.01.85", "01-JAN-1985", "00.00.00", 0},
        {3629145599000, "31.12.84", "31-DEC-2084", "23.59.59", 0},
        {3629145600000, "01.01.yy", "01-JAN-2085", "00.00.00", 0},
        {4102444800250, "01.01.yy", "01-JAN-2100", "00.00.00", 250},
        {bdfLatestStartMillis, "31.12.yy", "31-DEC-9999", "23.59.59", 999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.startdate);
        TempDir dir;
        BdfRecordingSetup setup = setupAt(dir);
        setup.startGiven = true;
        setup.startMillis = c.millis;
        {
            BdfRecording recording;
            ASSERT_TRUE(bdfRecordingCreate(recording, setup, startMillis));
            addRecords(recording, 0, 300);
            ASSERT_TRUE(bdfRecordingFlush(recording));
        } // dropped unfinished, as a kill leaves it
        testUtil::StderrCapture capture;
        EXPECT_TRUE(bdfRecordingRecover(setup.path));
        EXPECT_EQ(capture.release(), "captorpipe: " + setup.path +
                                         ": the recording was cut short; repaired, 300 samples "
                                         "(1.20 s) kept\n");
        const std::string header = readFile(setup.path).substr(0, 256);
        EXPECT_EQ(header.substr(88, 36),
                  std::string("Startdate ") + c.startdate + " X X captorpipe");
        EXPECT_EQ(header.substr(168, 8), c.dateField);
        EXPECT_EQ(header.substr(176, 8), c.timeField);
        if (std::string(c.dateField).find("yy") != std::string::npos) {
            continue;
        }
        const auto read = readRecording(setup.path);
        ASSERT_TRUE(read);
        const edf_hdr_struct& h = read->header;
        EXPECT_EQ(h.startdate_year, std::stoi(std::string(c.startdate).substr(7)));
        EXPECT_EQ(h.starttime_subsecond, c.milli * 10000);
    }
}

// EDF+ separates the recording field's subfields by spaces: a replay's name is one of them, its
// spaces and what is not printable ASCII as "_", and a long one keeps its end.
TEST(BdfRecording, AReplaysNameIsOneSubfield) {
    struct Case {
        std::string name;
        std::string subfield;
    };
    const Case cases[] = {
        {"recording 7.bin", "recording_7.bin"},
        {" two  spaces\tand a tab ", "_two__spaces_and_a_tab_"},
        {"caf\xc3\xa9 \xff.bin", "caf____.bin"},
        {"/data/captures of the night/" + std::string(40, 'x') + " last.bin",
         "..." + std::string(21, 'x') + "_last.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        BdfRecording recording;
        ASSERT_TRUE(bdfRecordingCreate(recording, setupAt(dir, c.name), startMillis));
        addRecords(recording, 0, 250);
        ASSERT_TRUE(bdfRecordingFinish(recording));
        const auto read = readRecording(recording.path);
        ASSERT_TRUE(read);
        EXPECT_STREQ(read->header.equipment, "captorpipe");
        std::string additional = read->header.recording_additional;
        additional.erase(additional.find_last_not_of(' ') + 1);
        EXPECT_EQ(additional, "replay of " + c.subfield);
    }
}

TEST(BdfRecording, AnnotationsAtTheirSamples) {
    struct Case {
        const char* name;
        int records;
        bool stopped;
        int dataRecords;
        std::vector<Annotation> expected; // after those of the run below
    };
    const Case cases[] = {
        {"a partial second padded", 737, false, 3, {{737, std::string(bdfTextPadding), 13}}},
        {"a stop on a whole second: a second of padding holds it",
         750,
         true,
         4,
         {{750, std::string(bdfTextStopped)}, {750, std::string(bdfTextPadding), 250}}},
        {"a stop in a partial second",
         600,
         true,
         3,
         {{600, std::string(bdfTextStopped)}, {600, std::string(bdfTextPadding), 150}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        BdfRecording recording;
        ASSERT_TRUE(bdfRecordingCreate(recording, setupAt(dir), startMillis));
        bdfRecordingNote(recording, "started after a repair");
        addRecords(recording, 0, 100);
        // Each drop at its own sample, three of them in one second.
        addRecords(recording, 100, 101, 40);
        addRecords(recording, 101, 200, 40);
        addRecords(recording, 200, 201, 45);
        addRecords(recording, 201, 240, 100);
        addRecords(recording, 240, 300, 100);
        bdfRecordingNoteAt(recording, 120, bdfTextOutOfStep);
        addRecords(recording, 300, 301, 126);
        addRecords(recording, 301, c.records, 126);
        if (c.stopped) {
            bdfRecordingNote(recording, bdfTextStopped);
        }
        ASSERT_TRUE(bdfRecordingFinish(recording));
        const auto read = readRecording(recording.path);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->header.datarecords_in_file, c.dataRecords);
        std::vector<Annotation> expected = {
            {0, "started after a repair"},        {100, "resync: 40 bytes dropped"},
            {200, "resync: 5 bytes dropped"},     {201, "resync: 55 bytes dropped"},
            {120, std::string(bdfTextOutOfStep)}, {300, "resync: 26 bytes dropped"},
        };
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(read->annotations, expected);
        expectSamples(*read, 0, c.records);
        expectZeros(*read, c.records);
    }
}

TEST(BdfRecording, MoreAnnotationsThanARecordHoldsGoInLaterOnes) {
    TempDir dir;
    BdfRecording recording;
    ASSERT_TRUE(bdfRecordingCreate(recording, setupAt(dir), startMillis));
    std::vector<Annotation> expected;
    for (int i = 0; i < 12; ++i) {
        const std::string text = "event " + std::to_string(i) + std::string(40, '.');
        bdfRecordingNoteAt(recording, static_cast<std::uint64_t>(i), text);
        expected.push_back({static_cast<double>(i), text});
    }
    addRecords(recording, 0, 260);
    ASSERT_TRUE(bdfRecordingFinish(recording));
    const auto read = readRecording(recording.path);
    ASSERT_TRUE(read);
    // The padding lasts to the end of the last data record, however many the events took.
    expected.push_back({260, std::string(bdfTextPadding),
                        static_cast<double>(read->header.datarecords_in_file * 250 - 260)});
    EXPECT_EQ(read->annotations, expected);
    EXPECT_GE(read->header.datarecords_in_file, 2);
    expectSamples(*read, 0, 260);
}

ResyncDrop resyncDrop(std::uint64_t bytes, std::uint64_t places, std::uint64_t suspect,
                      bool spacingKnown = false, std::int64_t bytesLost = 0,
                      std::int64_t recordsLost = 0) {
    ResyncDrop drop;
    drop.bytes = bytes;
    drop.places = places;
    drop.suspect = suspect;
    drop.spacingKnown = spacingKnown;
    drop.bytesLost = bytesLost;
    drop.recordsLost = recordsLost;
    return drop;
}

// A resync drop is said at the sample after it with what the markers told of it, and the samples
// before it that it puts in doubt are marked BAD_resync, with their duration.
TEST(BdfRecording, ResyncDropsSaidWithTheSamplesTheyPutInDoubt) {
    const std::string span(bdfTextResyncSpan);
    struct Case {
        const char* name;
        int at;
        ResyncDrop drop;
        std::vector<Annotation> expected;
    };
    const Case cases[] = {
        {"the first marker: no sample before it",
         0,
         resyncDrop(227, 1, 0),
         {{0, "resync: 227 bytes dropped"}}},
        {"bytes lost, the spacing unknown",
         300,
         resyncDrop(23, 1, 9),
         {{291, span, 9}, {300, "resync: 23 bytes dropped"}}},
        {"bytes lost",
         998,
         resyncDrop(23, 1, 249, true, 3, 1),
         {{749, span, 249}, {998, "resync: 23 bytes dropped; 3 bytes lost, 1 sample lost"}}},
        {"bytes inserted",
         999,
         resyncDrop(3, 1, 250, true, -3, 0),
         {{749, span, 250}, {999, "resync: 3 bytes dropped; 3 bytes inserted, no sample lost"}}},
        {"bytes inserted, a record more read",
         300,
         resyncDrop(14, 1, 11, true, -40, -1),
         {{289, span, 11}, {300, "resync: 14 bytes dropped; 40 bytes inserted, 1 sample extra"}}},
        {"two places, too long to say the bytes",
         300,
         resyncDrop(49, 2, 9, true, 1234567, 2),
         {{291, span, 9}, {300, "resync: 49 bytes dropped in 2 places; 2 samples lost"}}},
        {"more in doubt than written",
         5,
         resyncDrop(23, 1, 40, true, 3, 1),
         {{0, span, 5}, {5, "resync: 23 bytes dropped; 3 bytes lost, 1 sample lost"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        BdfRecording recording;
        ASSERT_TRUE(bdfRecordingCreate(recording, setupAt(dir), startMillis));
        addRecords(recording, 0, c.at);
        bdfRecordingResync(recording, c.drop);
        addRecords(recording, c.at, 1250, c.drop.bytes);
        ASSERT_TRUE(bdfRecordingFinish(recording));
        const auto read = readRecording(recording.path);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->annotations, c.expected);
        EXPECT_EQ(read->header.datarecords_in_file, 5);
        expectSamples(*read, 0, 1250);
    }
}

// Drops one sample apart: each is said at its sample, none merged into another, and those that
// find no room in their data record go in the records after it, each whole.
TEST(BdfRecording, ManyDropsInOneDataRecordAreEachSaid) {
    TempDir dir;
    BdfRecording recording;
    ASSERT_TRUE(bdfRecordingCreate(recording, setupAt(dir), startMillis));
    std::vector<Annotation> expected;
    std::uint64_t dropped = 0;
    addRecords(recording, 0, 250);
    for (int i = 250; i < 280; ++i) {
        const ResyncDrop drop = resyncDrop(25, 1, 1, true, 1, 1);
        bdfRecordingResync(recording, drop);
        dropped += drop.bytes;
        addRecords(recording, i, i + 1, dropped);
        expected.push_back({static_cast<double>(i - 1), std::string(bdfTextResyncSpan), 1});
        expected.push_back(
            {static_cast<double>(i), "resync: 25 bytes dropped; 1 byte lost, 1 sample lost"});
    }
    addRecords(recording, 280, 5000, dropped);
    ASSERT_TRUE(bdfRecordingFinish(recording));
    const auto read = readRecording(recording.path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->header.datarecords_in_file, 20);
    EXPECT_EQ(read->annotations, expected);
    expectSamples(*read, 0, 5000);
}

// The header's start as EDFlib reads it, in milliseconds since the epoch (UTC).
std::int64_t startOf(const edf_hdr_struct& h) {
    std::tm day{};
    day.tm_year = h.startdate_year - 1900;
    day.tm_mon = h.startdate_month - 1;
    day.tm_mday = h.startdate_day;
    day.tm_hour = h.starttime_hour;
    day.tm_min = h.starttime_minute;
    day.tm_sec = h.starttime_second;
    return std::int64_t{::timegm(&day)} * 1000 + h.starttime_subsecond / 10000;
}

TEST(BdfRecording, ClockTextIsUtcToTheMillisecond) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {startMillis, "clock 2026-12-24T09:30:00.123Z"},
        {0, "clock 1970-01-01T00:00:00.000Z"},
        {951782400005, "clock 2000-02-29T00:00:00.005Z"}, // a leap day
        {951782399990, "clock 2000-02-28T23:59:59.990Z"},
        {bdfLatestStartMillis, "clock 9999-12-31T23:59:59.999Z"},
    };
    for (const auto& [millis, text] : cases) {
        EXPECT_EQ(bdfClockText(millis), text) << millis;
    }
}

// The live start's bound is a sample period, at this build's rate (4 ms at 250 records a second)
// or any other.
TEST(BdfRecording, TheStartsBoundIsASamplePeriod) {
    EXPECT_EQ(bdfTextStartEstimated, "start: the first sample came 4 ms before to 1 ms after");
    const std::pair<int, const char*> cases[] = {
        {1, "start: the first sample came 1 ms before to 1 ms after"},
        {2, "start: the first sample came 2 ms before to 1 ms after"},
        {10, "start: the first sample came 10 ms before to 1 ms after"},
        {1000, "start: the first sample came 1000 ms before to 1 ms after"},
    };
    for (const auto& [millis, text] : cases) {
        const bdfDetail::StartText made = bdfDetail::startEstimatedText(millis);
        EXPECT_EQ(std::string_view(made.text, made.size), text) << millis;
    }
}

// A live recording fed read by read: each read's records share its time. The clock goes at the
// last sample of a read, at the first read and every clockEvery after it, and the start is the
// first read's time less its other samples at 4 ms each.
TEST(BdfRecording, ClockAtTheLastSampleOfItsRead) {
    struct Read {
        int records;
        std::int64_t after; // the read's time, after startMillis
    };
    struct Case {
        const char* name;
        bool live;
        bool startGiven;
        std::int64_t clockEvery;
        std::vector<Read> reads;
        std::int64_t start; // after startMillis
        std::vector<Annotation> expected;
    };
    auto clockAt = [](double sample, std::int64_t after) {
        return Annotation{sample, bdfClockText(startMillis + after)};
    };
    const std::string estimated(bdfTextStartEstimated);
    const std::string padding(bdfTextPadding);
    // The padding lasts to the end of its data record.
    auto paddingAt = [&padding](int sample) {
        return Annotation{static_cast<double>(sample), padding, 250.0 - sample % 250};
    };
    const Case cases[] = {
        {"every second on a grid from the first read, none from the last read",
         true,
         false,
         1000,
         {{5, 0}, {10, 40}, {10, 1000}, {10, 1040}, {10, 2100}, {3, 3999}, {2, 5000}},
         -16,
         {{0, estimated},
          clockAt(4, 0),
          clockAt(24, 1000),
          clockAt(44, 2100),
          clockAt(47, 3999),
          paddingAt(50)}},
        {"a read that ends a data record: its clock is said in the next one",
         true,
         false,
         1000,
         {{5, 0}, {245, 1000}, {3, 1050}},
         -16,
         {{0, estimated}, clockAt(4, 0), clockAt(249, 1000), paddingAt(253)}},
        {"a read of a second or more is a backlog: no clock from it, nor a bound on the start",
         true,
         false,
         1000,
         {{300, 0}, {10, 50}, {10, 90}},
         -249 * 4,
         {{0, std::string(bdfTextStartBacklog)}, clockAt(309, 50), paddingAt(320)}},
        {"no clock: the start is estimated all the same",
         true,
         false,
         0,
         {{5, 0}, {10, 40}, {10, 2000}},
         -16,
         {{0, estimated}, paddingAt(25)}},
        {"a start given: the clock, no estimate",
         true,
         true,
         1000,
         {{5, 0}, {10, 40}},
         -60000,
         {clockAt(4, 0), paddingAt(15)}},
        {"a replay: its reads say nothing of the samples' times",
         false,
         false,
         1000,
         {{5, 0}, {10, 40}, {10, 2000}},
         0,
         {paddingAt(25)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        BdfRecordingSetup setup = setupAt(dir);
        setup.live = c.live;
        setup.clockEveryMillis = c.clockEvery;
        setup.startGiven = c.startGiven;
        setup.startMillis = startMillis - 60000;
        BdfRecording recording;
        ASSERT_TRUE(bdfRecordingCreate(recording, setup, startMillis - 5000));
        int sample = 0;
        for (const Read& read : c.reads) {
            for (int i = 0; i < read.records; ++i, ++sample) {
                const std::string raw = testUtil::record(valuesOf(sample));
                bdfRecordingAdd(recording, reinterpret_cast<const unsigned char*>(raw.data()),
                                startMillis + read.after, 0);
            }
        }
        ASSERT_TRUE(bdfRecordingFinish(recording));
        const auto read = readRecording(recording.path);
        ASSERT_TRUE(read);
        EXPECT_EQ(startOf(read->header), startMillis + c.start);
        EXPECT_EQ(read->annotations, c.expected);
        expectSamples(*read, 0, sample);
    }
}

// A clock said once its read is over comes before a note said meanwhile at a later sample, as a
// marker or a resync at the sample after the read would be.
TEST(BdfRecording, AClockSaidLateKeepsTheSamplesInOrder) {
    TempDir dir;
    BdfRecordingSetup setup = setupAt(dir);
    setup.live = true;
    setup.clockEveryMillis = 1000;
    BdfRecording recording;
    ASSERT_TRUE(bdfRecordingCreate(recording, setup, startMillis));
    for (int i = 0; i < 10; ++i) {
        if (i == 7) {
            bdfRecordingNoteAt(recording, 8, "event");
        }
        const std::string raw = testUtil::record(valuesOf(i));
        bdfRecordingAdd(recording, reinterpret_cast<const unsigned char*>(raw.data()),
                        startMillis + (i < 7 ? 0 : 40), 0);
    }
    ASSERT_TRUE(bdfRecordingFinish(recording));
    const auto read = readRecording(recording.path);
    ASSERT_TRUE(read);
    const std::vector<Annotation> expected = {{0, std::string(bdfTextStartEstimated)},
                                              {6, bdfClockText(startMillis)},
                                              {8, "event"},
                                              {10, std::string(bdfTextPadding), 240}};
    EXPECT_EQ(read->annotations, expected);
}

TEST(BdfRecording, NamedAbsolutelyForTheNextStart) {
    TempDir dir;
    std::filesystem::create_directory(dir.path / "work");
    const testUtil::ScopedChdir inWork(dir.path / "work");
    BdfRecording recording;
    BdfRecordingSetup setup;
    setup.path = "./../work/run.bdf";
    ASSERT_TRUE(bdfRecordingCreate(recording, setup, startMillis));
    EXPECT_EQ(recording.absolutePath, (dir.path / "work" / "run.bdf").string());
}

TEST(BdfRecording, ExistingFileIsLeftAlone) {
    TempDir dir;
    const BdfRecordingSetup setup = setupAt(dir);
    writeFile(setup.path, "an earlier recording");
    BdfRecording recording;
    EXPECT_FALSE(bdfRecordingCreate(recording, setup, startMillis));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(readFile(setup.path), "an earlier recording");
    // Nor through a link.
    const std::string link = (dir.path / "link.bdf").string();
    ASSERT_EQ(::symlink((dir.path / "elsewhere.bdf").c_str(), link.c_str()), 0);
    BdfRecordingSetup linked = setup;
    linked.path = link;
    EXPECT_FALSE(bdfRecordingCreate(recording, linked, startMillis));
    EXPECT_FALSE(std::filesystem::exists(dir.path / "elsewhere.bdf"));
}

// A recording left open after from records and the flushes asked for, as a kill leaves it.
struct Crash {
    const char* name;
    int records;
    /// Records after which bdfRecordingFlush() runs, as the raw rows' flushes do.
    std::vector<int> flushes;
    /// Bytes cut off the end, as a power cut may tear the last write.
    std::size_t torn;
    /// Samples the repair keeps, and the data records of the repaired file.
    int kept;
    int dataRecords;
};

TEST(BdfRecording, RepairKeepsWhatWasWritten) {
    const Crash crashes[] = {
        {"cut in a second written as far as it went", 1130, {1000, 1100}, 0, 1100, 5},
        // On a whole second, no padding follows: the last second says where it was cut.
        {"cut after a flush on a whole second", 1130, {1000}, 0, 1000, 4},
        {"cut in the first second", 120, {80}, 0, 80, 1},
        // Whole records reach the file 16 at a time without a flush.
        {"cut on a whole second", 4000, {}, 0, 4000, 16},
        {"cut after a batch and a flush", 4130, {4100}, 0, 4100, 17},
        {"the last record torn", 1130, {1100}, 100, 1000, 4},
        {"the last whole record torn", 4000, {}, 7, 3750, 15},
    };
    for (const Crash& c : crashes) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path;
        {
            BdfRecording recording;
            ASSERT_TRUE(bdfRecordingCreate(recording, setupAt(dir), startMillis));
            path = recording.path;
            bdfRecordingNoteAt(recording, 0, "first");
            int done = 0;
            for (int flushAt : c.flushes) {
                addRecords(recording, done, flushAt, 0, 60, 30);
                ASSERT_TRUE(bdfRecordingFlush(recording));
                done = flushAt;
            }
            addRecords(recording, done, c.records, 0, 60, 30);
            ASSERT_EQ(recording.error, 0);
        } // dropped unfinished, as a kill leaves it
        // While open, the header says -1 data records, and EDFlib's reader refuses the file.
        EXPECT_EQ(readFile(path).substr(236, 8), "-1      ");
        edf_hdr_struct refused{};
        EXPECT_NE(edfopen_file_readonly(path.c_str(), &refused, EDFLIB_READ_ALL_ANNOTATIONS), 0);
        if (c.torn > 0) {
            std::filesystem::resize_file(path, std::filesystem::file_size(path) - c.torn);
        }
        std::string err;
        ASSERT_TRUE(bdfRecordingRepair(path, &err)) << err;
        const std::string repaired = readFile(path);
        EXPECT_EQ(repaired.size(),
                  bdfHeaderBytes() + static_cast<std::size_t>(c.dataRecords) * bdfRecordBytes());
        const auto read = readRecording(path);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->header.datarecords_in_file, c.dataRecords);
        std::vector<Annotation> expected = {{0, "first"}};
        if (c.kept > 60) {
            expected.push_back({60, "resync: 30 bytes dropped"});
        }
        if (c.kept == 0 || c.kept % 250 != 0) {
            expected.push_back({static_cast<double>(c.kept), std::string(bdfTextPadding),
                                static_cast<double>(250 - c.kept % 250)});
        }
        expected.push_back({static_cast<double>(c.kept), std::string(bdfTextCut)});
        EXPECT_EQ(read->annotations, expected);
        expectSamples(*read, 0, c.kept);
        expectZeros(*read, c.kept);
        // A second repair finds a finished recording and leaves it as it is.
        ASSERT_TRUE(bdfRecordingRepair(path, &err)) << err;
        EXPECT_EQ(readFile(path), repaired);
    }
}

// A recording left open with no sample in it (killed before its first record, or before any
// reached the disk) is removed: a run with no record leaves no recording. When blocks of its run
// have result lines, it is repaired all the same, and says what it lacks.
TEST(BdfRecording, AnOpenRecordingWithNoSampleIsRemoved) {
    struct Case {
        const char* name;
        int records;
        /// Flushed after the records, as the raw rows' flushes do.
        bool flushed;
        std::size_t torn;
        std::int64_t lines;
        std::string said;
    };
    const std::string removed =
        "the recording was cut short before its first sample; removed, as a run with no record "
        "leaves none";
    const Case cases[] = {
        {"killed before the first record", 0, false, 0, -1, removed},
        {"a note written, no sample", 0, true, 0, -1, removed},
        {"no block of its run has lines", 0, true, 0, 0, removed},
        {"records not written yet", 120, false, 0, -1, removed},
        {"its only record torn", 120, true, 100, -1, removed},
        {"blocks with lines, their samples lost", 0, true, 0, 500,
         "the recording was cut short; repaired, 0 samples (0.00 s) kept; it holds 500 samples "
         "fewer than the blocks that have result lines"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path;
        {
            BdfRecording recording;
            ASSERT_TRUE(bdfRecordingCreate(recording, setupAt(dir), startMillis));
            path = recording.path;
            bdfRecordingNoteAt(recording, 0, bdfTextRecovered);
            addRecords(recording, 0, c.records);
            if (c.flushed) {
                ASSERT_TRUE(bdfRecordingFlush(recording));
            }
        } // dropped unfinished, as a kill leaves it
        if (c.torn > 0) {
            std::filesystem::resize_file(path, std::filesystem::file_size(path) - c.torn);
        }
        testUtil::StderrCapture capture;
        EXPECT_TRUE(bdfRecordingRecover(path, -1, c.lines));
        EXPECT_EQ(capture.release(), "captorpipe: " + path + ": " + c.said + "\n");
        std::string err;
        EXPECT_EQ(std::filesystem::exists(path), c.lines > 0);
        EXPECT_EQ(bdfRecordingReadable(path, &err), c.lines > 0) << err;
    }
    // So does the repair on its own.
    TempDir dir;
    const std::string path = setupAt(dir).path;
    {
        BdfRecording recording;
        ASSERT_TRUE(bdfRecordingCreate(recording, setupAt(dir), startMillis));
    }
    std::string err;
    EXPECT_TRUE(bdfRecordingRepair(path, &err)) << err;
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A replay's recording goes back to where its result lines end, open or finished: the samples
// before the cut and their annotations stay, what comes after goes, and a cut on a whole second
// is said by the last second with no padding after it. One that holds fewer samples than the
// lines says by how many.
TEST(BdfRecording, ARecordingIsCutBackToTheSamplesAsked) {
    struct Case {
        const char* name;
        int records;
        bool finished;
        std::int64_t keep;
        std::int64_t lines;
        int kept;
        int dataRecords;
        std::string said;
    };
    const Case cases[] = {
        {"open, on a whole second", 1130, false, 1000, 1000, 1000, 4,
         "the recording was cut short; repaired, 1000 samples (4.00 s) kept, where the result "
         "lines end (130 later samples dropped: the replay goes on from there)"},
        {"open, in a second", 1130, false, 520, 520, 520, 3,
         "the recording was cut short; repaired, 520 samples (2.08 s) kept, where the result "
         "lines end (610 later samples dropped: the replay goes on from there)"},
        {"finished", 1130, true, 500, 500, 500, 2,
         "cut back, 500 samples (2.00 s) kept, where the result lines end (750 later samples "
         "dropped: the replay goes on from there)"},
        {"open, shorter than the lines", 1130, false, -1, 1500, 1130, 5,
         "the recording was cut short; repaired, 1130 samples (4.52 s) kept; it holds 370 "
         "samples fewer than the blocks that have result lines"},
        {"finished, nothing to cut", 1000, true, 1000, 1000, 1000, 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path;
        {
            BdfRecording recording;
            ASSERT_TRUE(bdfRecordingCreate(recording, setupAt(dir), startMillis));
            path = recording.path;
            bdfRecordingNoteAt(recording, 0, "first");
            addRecords(recording, 0, 700);
            bdfRecordingNote(recording, "late");
            addRecords(recording, 700, c.records);
            ASSERT_TRUE(bdfRecordingFlush(recording));
            if (c.finished) {
                ASSERT_TRUE(bdfRecordingFinish(recording));
            }
        }
        testUtil::StderrCapture capture;
        EXPECT_TRUE(bdfRecordingRecover(path, c.keep, c.lines));
        EXPECT_EQ(capture.release(),
                  c.said.empty() ? "" : "captorpipe: " + path + ": " + c.said + "\n");
        // Every byte of it its header's count: a flush on a whole second leaves none after.
        EXPECT_EQ(std::filesystem::file_size(path),
                  bdfHeaderBytes() + static_cast<std::size_t>(c.dataRecords) * bdfRecordBytes());
        const auto read = readRecording(path);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->header.datarecords_in_file, c.dataRecords);
        expectSamples(*read, 0, c.kept);
        expectZeros(*read, c.kept);
        ASSERT_FALSE(read->annotations.empty());
        EXPECT_EQ(read->annotations.front(), (Annotation{0, "first"}));
        const bool lateKept = std::any_of(read->annotations.begin(), read->annotations.end(),
                                          [](const Annotation& a) { return a.text == "late"; });
        EXPECT_EQ(lateKept, c.kept > 700);
        if (c.keep >= 0 && c.keep < c.records) {
            EXPECT_EQ(read->annotations.back(),
                      (Annotation{static_cast<double>(c.kept), std::string(bdfTextCutBack)}));
        }
    }
}

TEST(BdfRecording, RepairRefusesWhatIsNoOpenRecording) {
    TempDir dir;
    const std::string path = (dir.path / "other.bdf").string();
    struct Case {
        std::string content;
        std::string reason;
    };
    std::string header(2560, ' ');
    header[0] = '\xff';
    const Case cases[] = {
        {"", "too short for the header of a recording"},
        {header, "not a recording of this program"},
    };
    for (const Case& c : cases) {
        writeFile(path, c.content);
        std::string err;
        EXPECT_FALSE(bdfRecordingRepair(path, &err));
        EXPECT_EQ(err, c.reason);
        EXPECT_EQ(readFile(path), c.content);
    }
    std::string err;
    EXPECT_FALSE(bdfRecordingRepair((dir.path / "missing.bdf").string(), &err));
    EXPECT_EQ(err, "No such file or directory");
    // At start, a missing recording is no failure, and a repaired one is said.
    EXPECT_TRUE(bdfRecordingRecover((dir.path / "missing.bdf").string()));
    {
        BdfRecording recording;
        ASSERT_TRUE(bdfRecordingCreate(recording, setupAt(dir), startMillis));
        addRecords(recording, 0, 300);
        ASSERT_TRUE(bdfRecordingFlush(recording));
    }
    testUtil::StderrCapture captured;
    EXPECT_TRUE(bdfRecordingRecover(setupAt(dir).path));
    EXPECT_NE(captured.release().find("run.bdf: the recording was cut short; repaired, 300 "
                                      "samples (1.20 s) kept"),
              std::string::npos);
    EXPECT_TRUE(bdfRecordingReadable(setupAt(dir).path, &err)) << err;
}

TEST(BdfRecording, SyncFromAnotherThreadWhileWriting) {
    TempDir dir;
    BdfRecording recording;
    ASSERT_TRUE(bdfRecordingCreate(recording, setupAt(dir), startMillis));
    bool synced = true;
    std::thread syncer([&recording, &synced] {
        for (int i = 0; i < 20; ++i) {
            synced = bdfRecordingSync(recording) && synced;
        }
    });
    addRecords(recording, 0, 5000);
    syncer.join();
    EXPECT_TRUE(synced);
    ASSERT_TRUE(bdfRecordingFinish(recording));
    const auto read = readRecording(recording.path);
    ASSERT_TRUE(read);
    expectSamples(*read, 0, 5000);
}

TEST(BdfRecording, WriteFailureIsKept) {
    TempDir dir;
    BdfRecording recording;
    BdfRecordingSetup setup = setupAt(dir);
    setup.path = "/dev/full";
    // /dev/full exists, so creation refuses it; a recording that cannot be written is made by
    // taking its descriptor away.
    ASSERT_FALSE(bdfRecordingCreate(recording, setup, startMillis));
    ASSERT_TRUE(bdfRecordingCreate(recording, setupAt(dir), startMillis));
    recording.descriptor = FileDescriptor(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    addRecords(recording, 0, 300);
    EXPECT_EQ(recording.error, ENOSPC);
    EXPECT_FALSE(bdfRecordingFinish(recording));
    EXPECT_EQ(errno, ENOSPC);
}

} // namespace

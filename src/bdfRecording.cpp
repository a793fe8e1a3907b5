#include "bdfRecording.hpp"

#include "errorOutput.hpp"
#include "liveStatus.hpp"
#include "recordLayout.hpp"
#include "settings.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <edflib.h>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int samplesPerRecord = recordsPerSecond;
constexpr int signalCount = captorCount + 1; // the captors, then the annotation signal
constexpr std::size_t sampleBytes = 3;
constexpr std::size_t signalBytes = sampleBytes * samplesPerRecord;
constexpr std::size_t annotationOffset = signalBytes * captorCount;
constexpr std::size_t annotationBytes = sampleBytes * bdfAnnotationSamples;
constexpr std::size_t recordBytes = annotationOffset + annotationBytes;
constexpr std::size_t headerBytes = 256 * (signalCount + 1);
constexpr std::size_t dateFieldOffset = 168;
constexpr std::size_t recordsFieldOffset = 236;
constexpr std::size_t recordsFieldWidth = 8;
constexpr std::int64_t millisPerSample = bdfSampleMillis;
static_assert(1000 % samplesPerRecord == 0, "a sample's onset is a whole millisecond");

// "+" and up to 19 digits of seconds, "." and three digits.
constexpr std::size_t maxOnsetText = 1 + 19 + 1 + 3;
// An annotation's TAL: its onset, 0x15 and a duration (an onset's digits without the sign),
// 0x14, the text, 0x14 and 0x00.
constexpr std::size_t maxTal = maxOnsetText + maxOnsetText + 1 + bdfMaxAnnotationText + 2;
// The repair adds a padding TAL and a cut TAL; the TAL of a record in progress takes one of
// those places while it stands.
constexpr std::size_t repairRoom = 2 * maxTal;
// The three bytes after the onset are 0x14, 0x14 and 0x00: a TAL with an empty text.
constexpr std::size_t timeKeepingRoom = maxOnsetText + 3;
// This also keeps bdfRecordingFinish from looping forever: even the longest event fits in an
// otherwise empty record, so each record it completes takes at least one event off the list.
static_assert(annotationBytes >= timeKeepingRoom + repairRoom + maxTal,
              "a data record holds at least one annotation of the run and the repair's two");
// The 20 spare characters hold the sample count after the marker. Without them tal() could cut
// digits off, and the repair would keep the wrong number of samples.
static_assert(bdfTextInProgress.size() + 20 <= bdfMaxAnnotationText);

// Fixed English names, as the format requires whatever the locale; indexed by month - 1.
const char* const monthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                  "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// Division rounding down rather than towards zero, so that times before 1970 fall in the right
// second: floorDiv(-1, 1000) is -1, where plain division gives 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

// Appends exactly width characters, cutting a longer value and filling a shorter one with spaces.
// Header fields are found by position alone, so one of the wrong length would shift all that
// follow.
void appendPadded(std::string& out, std::string_view value, std::size_t width) {
    out.append(value.substr(0, width));
    out.append(width - std::min(width, value.size()), ' ');
}

// Keeps the last two decimal digits, with a leading zero: 7 gives "07" and 107 gives "07".
std::string twoDigits(unsigned value) {
    return {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

// One subfield of the recording field: printable ASCII, as a header field must be, and no space,
// which separates the subfields.
std::string headerSafe(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) > 0x7e) {
            c = '_';
        }
    }
    return out;
}

// The fixed part and the signal fields; the start from startMillis (UTC), the number of data
// records as records says.
std::string headerText(const BdfRecordingSetup& setup, std::int64_t startMillis,
                       std::string_view records) {
    using namespace std::chrono;
    const std::int64_t seconds = floorDiv(startMillis, 1000);
    const sys_seconds start{std::chrono::seconds{seconds}};
    const sys_days day = floor<days>(start);
    const year_month_day date{day};
    const hh_mm_ss<std::chrono::seconds> time{start - day};
    const unsigned dayOfMonth = static_cast<unsigned>(date.day());
    const unsigned month = static_cast<unsigned>(date.month());
    const int fullYear = static_cast<int>(date.year());

    std::string recordingField = "Startdate " + twoDigits(dayOfMonth) + "-" +
                                 monthNames[month - 1] + "-" + std::to_string(fullYear) +
                                 " X X captorpipe";
    if (!setup.replayOf.empty()) {
        std::string name = headerSafe(setup.replayOf);
        const std::size_t room =
            80 - recordingField.size() - std::string_view(" replay of ").size();
        if (name.size() > room) {
            name = "..." + name.substr(name.size() - (room - 3));
        }
        recordingField += " replay of " + name;
    }

    std::string h;
    h.reserve(headerBytes);
    h.push_back('\xff');
    appendPadded(h, "BIOSEMI", 7);
    appendPadded(h, "X X X X", 80);
    appendPadded(h, recordingField, 80);
    // Years 1985 to 2084 as two digits; after 2084 EDF+ has "yy" there, and only the recording
    // field's Startdate gives the year.
    appendPadded(h,
                 twoDigits(dayOfMonth) + "." + twoDigits(month) + "." +
                     (fullYear > 2084 ? std::string("yy")
                                      : twoDigits(static_cast<unsigned>(fullYear % 100))),
                 8);
    appendPadded(h,
                 twoDigits(static_cast<unsigned>(time.hours().count())) + "." +
                     twoDigits(static_cast<unsigned>(time.minutes().count())) + "." +
                     twoDigits(static_cast<unsigned>(time.seconds().count())),
                 8);
    appendPadded(h, std::to_string(headerBytes), 8);
    appendPadded(h, "BDF+C", 44);
    appendPadded(h, records, recordsFieldWidth);
    appendPadded(h, "1", 8);
    appendPadded(h, std::to_string(signalCount), 4);
    auto eachSignal = [&h](auto captorValue, std::string_view annotationValue, std::size_t width) {
        for (int captor = 1; captor <= captorCount; ++captor) {
            appendPadded(h, captorValue(captor), width);
        }
        appendPadded(h, annotationValue, width);
    };
    auto same = [](std::string_view value) { return [value](int) { return std::string(value); }; };
    eachSignal([](int captor) { return "captor " + std::to_string(captor); }, "BDF Annotations",
               16);
    eachSignal(same(""), "", 80); // transducer
    // Checked when the recording was created.
    PhysicalRange range;
    std::string unused;
    physicalRangeFor(setup.scale, range, unused);
    eachSignal(same(range.dimension), "", 8);                              // physical dimension
    eachSignal(same(range.physicalMinimum), "-1", 8);                      // physical minimum
    eachSignal(same(range.physicalMaximum), "1", 8);                       // physical maximum
    eachSignal(same(std::to_string(range.digitalMinimum)), "-8388608", 8); // digital minimum
    eachSignal(same(std::to_string(range.digitalMaximum)), "8388607", 8);  // digital maximum
    eachSignal(same(""), "", 80);                                          // prefiltering
    eachSignal(same(std::to_string(samplesPerRecord)), std::to_string(bdfAnnotationSamples), 8);
    eachSignal(same(""), "", 32); // reserved
    return h;
}

// Writes all of size bytes at offset, going on after a short write or an interruption; false with
// errno set on an error. The descriptor's own position plays no part, so header and data records
// can be written in any order.
bool writeAt(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t wrote = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += wrote;
        size -= static_cast<std::size_t>(wrote);
        offset += static_cast<std::uint64_t>(wrote);
    }
    return true;
}

bool readAt(int fd, void* data, std::size_t size, std::uint64_t offset) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // The file ended early, which pread does not report as an error; EIO gives callers an
            // errno they can put into words.
            if (got == 0) {
                errno = EIO;
            }
            return false;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

std::uint64_t recordOffset(std::uint64_t index) {
    return headerBytes + index * recordBytes;
}

// "+S.mmm": onsetMillis after the header's start second.
std::string onsetText(std::int64_t onsetMillis) {
    char text[maxOnsetText + 1] = {};
    char* out = text;
    *out++ = onsetMillis < 0 ? '-' : '+';
    // The sign is written separately, so -1500 becomes "-1.500", and 234 becomes "+0.234" with its
    // zeros kept.
    const std::int64_t magnitude = onsetMillis < 0 ? -onsetMillis : onsetMillis;
    out = std::to_chars(out, text + sizeof text, magnitude / 1000).ptr;
    *out++ = '.';
    const auto millis = static_cast<int>(magnitude % 1000);
    *out++ = static_cast<char>('0' + millis / 100);
    *out++ = static_cast<char>('0' + millis / 10 % 10);
    *out++ = static_cast<char>('0' + millis % 10);
    return std::string(text, out);
}

// durationMillis 0: none.
std::string tal(std::int64_t onsetMillis, std::string_view text, std::int64_t durationMillis = 0) {
    std::string out = onsetText(onsetMillis);
    if (durationMillis > 0) {
        out += '\x15';
        out += onsetText(durationMillis).substr(1);
    }
    out += '\x14';
    out.append(text.substr(0, bdfMaxAnnotationText));
    out += '\x14';
    out += '\0';
    return out;
}

// The explicit length 3 is needed: the literal holds a zero byte, where a plain C string would
// end.
std::string timeKeepingTal(std::int64_t onsetMillis) {
    return onsetText(onsetMillis) + std::string("\x14\x14\0", 3);
}

// Parses "+S.mmm" (or "+S", "+S.m") at text into milliseconds; false when it is no onset.
bool parseOnset(std::string_view text, std::int64_t& millis) {
    if (text.empty() || (text[0] != '+' && text[0] != '-')) {
        return false;
    }
    const bool negative = text[0] == '-';
    std::size_t at = 1;
    std::int64_t seconds = 0;
    const auto [end, err] = std::from_chars(text.data() + at, text.data() + text.size(), seconds);
    if (err != std::errc() || end == text.data() + at) {
        return false;
    }
    at = static_cast<std::size_t>(end - text.data());
    std::int64_t fraction = 0;
    // Digits past the third are dropped and missing ones count as zero: "+2.5" gives 2500 and
    // "+2.3456" gives 2345. What follows the number is ignored, so a whole TAL can be passed in.
    if (at < text.size() && text[at] == '.') {
        int digits = 0;
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
            if (digits < 3) {
                fraction = fraction * 10 + (text[at] - '0');
            }
        }
        for (; digits < 3; ++digits) {
            fraction *= 10;
        }
    }
    millis = (seconds * 1000 + fraction) * (negative ? -1 : 1);
    return true;
}

// "resync: 23 bytes dropped; 3 bytes lost, 1 sample lost": what was dropped, and what the
// markers' spacing tells when it is known. A text too long for an annotation keeps the samples.
std::string resyncText(const ResyncDrop& drop) {
    std::string text = "resync: " + countText(drop.bytes, "byte") + " dropped";
    if (drop.places > 1) {
        text += " in " + std::to_string(drop.places) + " places";
    }
    if (!drop.spacingKnown) {
        return text;
    }
    const auto magnitude = [](std::int64_t value) {
        return static_cast<std::uint64_t>(value < 0 ? -value : value);
    };
    const std::string samples = drop.recordsLost == 0
                                    ? std::string("no sample lost")
                                    : countText(magnitude(drop.recordsLost), "sample") +
                                          (drop.recordsLost > 0 ? " lost" : " extra");
    if (drop.bytesLost == 0) {
        return text + "; " + samples;
    }
    const std::string bytes = countText(magnitude(drop.bytesLost), "byte") +
                              (drop.bytesLost > 0 ? " lost, " : " inserted, ");
    const std::string full = text + "; " + bytes + samples;
    return full.size() <= bdfMaxAnnotationText ? full : text + "; " + samples;
}

// The onset of a sample, counted from the header's whole second. With startMillis 1234 the header
// says second 1, and sample 0 has onset 234. The fraction lies between 0 and 999 for negative
// start times too.
std::int64_t sampleOnset(const BdfRecording& recording, std::uint64_t sample) {
    const std::int64_t fraction =
        recording.startMillis - floorDiv(recording.startMillis, 1000) * 1000;
    return fraction + static_cast<std::int64_t>(sample) * millisPerSample;
}

// Says text at sample, after the events waiting for a sample up to it: the list stays in the
// order of the samples where it was.
void noteInOrder(BdfRecording& recording, std::uint64_t sample, std::string text) {
    BdfEvent event;
    event.sample = sample;
    event.text = std::move(text);
    auto at = recording.pending.end();
    while (at != recording.pending.begin() && std::prev(at)->sample > sample) {
        --at;
    }
    recording.pending.insert(at, std::move(event));
    recording.dirty = true;
}

bool writeHeader(BdfRecording& recording, std::string_view records);

// A live recording's start, once the first read is over or a data record is to be closed: the
// first read's time less its samples before its last, at the nominal rate. Its last sample came
// at most a sample period before the read, and its time is the read's to the millisecond below:
// the first sample came from millisPerSample before the estimate to a millisecond after, unless
// the read is not known to be over because it holds a whole second already (a backlog).
void estimateStart(BdfRecording& recording) {
    if (!recording.startToEstimate || recording.readSamples == 0) {
        return;
    }
    recording.startToEstimate = false;
    const std::int64_t start =
        recording.readStamp -
        static_cast<std::int64_t>(recording.readSamples - 1) * millisPerSample;
    noteInOrder(recording, 0,
                std::string(recording.readSamples < samplesPerRecord ? bdfTextStartEstimated
                                                                     : bdfTextStartBacklog));
    if (start != recording.startMillis) {
        recording.startMillis = start;
        writeHeader(recording, "-1");
    }
}

// The read being followed is over, as a sample with another time came: its last sample, the
// latest one added, gets its clock annotation when one is due. A read of a second or more holds a
// backlog, and gives none. The last read of the run gives none either: the clock marks time
// within the run, and the run's end is marked already.
void endRead(BdfRecording& recording) {
    estimateStart(recording);
    const std::int64_t every = recording.setup.clockEveryMillis;
    const std::int64_t stamp = recording.readStamp;
    if (every > 0 && recording.readSamples < samplesPerRecord &&
        (recording.clockDue == 0 || stamp >= recording.clockDue)) {
        noteInOrder(recording, recording.samples() - 1, bdfClockText(stamp));
        // Due every clockEveryMillis from the first: a late read does not put the next ones off.
        if (recording.clockDue == 0) {
            recording.clockDue = stamp;
        }
        recording.clockDue += (stamp - recording.clockDue) / every * every + every;
    }
    recording.readSamples = 0;
}

// A sample read at stamp is about to be added: when its time is not that of the read followed,
// that read is over, and this one begins.
void followRead(BdfRecording& recording, std::int64_t stamp) {
    if (recording.readSamples > 0 && stamp != recording.readStamp) {
        endRead(recording);
    }
    recording.readStamp = stamp;
    ++recording.readSamples;
}

// Data records collect in memory, and reach the file this many at a time, or sooner at a flush.
constexpr std::size_t batchRecords = 16;

// The record being filled lies right behind the held complete ones. Its address changes whenever
// held does, so take the pointer anew after completeRecord or writeHeld.
unsigned char* current(BdfRecording& recording) {
    return recording.record.data() + recording.held * recordBytes;
}

// The samples of the record being filled from its filled-th on read as zeros.
void zeroRest(BdfRecording& recording) {
    // Buffer places are used again after each batch, so without this the tail would show samples
    // of an older record.
    const auto from = static_cast<std::size_t>(recording.filled);
    for (std::size_t captor = 0; captor < captorCount; ++captor) {
        std::memset(current(recording) + signalBytes * captor + sampleBytes * from, 0,
                    sampleBytes * (samplesPerRecord - from));
    }
}

// The annotation signal of the record being filled: its time-keeping TAL, then the events
// waiting that fit, and while it is in progress the TAL that counts its samples. A complete
// record takes the events it holds off the list.
void closeAnnotations(BdfRecording& recording, bool complete) {
    estimateStart(recording);
    unsigned char* area = current(recording) + annotationOffset;
    std::memset(area, 0, annotationBytes);
    std::string text = timeKeepingTal(sampleOnset(recording, recording.records * samplesPerRecord));
    std::size_t taken = 0;
    for (const BdfEvent& event : recording.pending) {
        const std::uint64_t end = event.toEnd ? (recording.records + 1) * samplesPerRecord
                                              : event.sample + event.duration;
        const std::string one =
            tal(sampleOnset(recording, event.sample), event.text,
                static_cast<std::int64_t>(end - event.sample) * millisPerSample);
        if (text.size() + one.size() > annotationBytes - repairRoom) {
            break;
        }
        text += one;
        ++taken;
    }
    if (!complete) {
        text += tal(sampleOnset(recording, recording.records * samplesPerRecord),
                    std::string(bdfTextInProgress) + std::to_string(recording.filled));
    }
    std::memcpy(area, text.data(), text.size());
    if (complete) {
        recording.pending.erase(recording.pending.begin(),
                                recording.pending.begin() + static_cast<std::ptrdiff_t>(taken));
    }
}

// Writes the complete records held, and the one being filled when withCurrent, at their place;
// the record being filled then starts the buffer again.
bool writeHeld(BdfRecording& recording, bool withCurrent) {
    // The held records are the last ones counted in records. With records 10 and held 3, the write
    // starts at index 7; withCurrent adds the one being filled, index 10, and that one then moves
    // to the front. Without withCurrent the record being filled must be empty, as its contents are
    // not moved. On failure nothing is reset and the error is kept.
    const std::size_t count = recording.held + (withCurrent ? 1 : 0);
    if (count > 0 && !writeAt(recording.descriptor.fd, recording.record.data(), count * recordBytes,
                              recordOffset(recording.records - recording.held))) {
        recording.error = errno;
        return false;
    }
    if (withCurrent && recording.held > 0) {
        std::memmove(recording.record.data(), current(recording), recordBytes);
    }
    recording.held = 0;
    recording.dirty = false;
    return true;
}

// The record being filled is complete: its annotations, and on to the next one.
bool completeRecord(BdfRecording& recording) {
    // The annotations come first: they take the record's onset from records and its place from
    // held, both of which move on next.
    closeAnnotations(recording, true);
    ++recording.records;
    ++recording.held;
    recording.filled = 0;
    return recording.held < batchRecords || writeHeld(recording, false);
}

bool writeHeader(BdfRecording& recording, std::string_view records) {
    const std::string header = headerText(recording.setup, recording.startMillis, records);
    if (!writeAt(recording.descriptor.fd, header.data(), header.size(), 0)) {
        recording.error = errno;
        return false;
    }
    return true;
}

// The bytes dropped since those seen, at sample, all at one place: nothing tells more of them.
void noteDroppedAt(BdfRecording& recording, std::uint64_t sample, std::uint64_t dropped) {
    ResyncDrop drop;
    drop.bytes = dropped - recording.droppedSeen;
    drop.places = 1;
    recording.droppedSeen = dropped;
    bdfRecordingNoteAt(recording, sample, resyncText(drop));
}

} // namespace

std::string bdfClockText(std::int64_t millis) {
    using namespace std::chrono;
    const sys_time<milliseconds> time{milliseconds{millis}};
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> clock{time - day};
    const int year = static_cast<int>(date.year());
    std::string text(bdfTextClock);
    text += std::to_string(year / 1000 % 10) + std::to_string(year / 100 % 10) +
            twoDigits(static_cast<unsigned>(year % 100));
    text += "-" + twoDigits(static_cast<unsigned>(date.month())) + "-" +
            twoDigits(static_cast<unsigned>(date.day())) + "T" +
            twoDigits(static_cast<unsigned>(clock.hours().count())) + ":" +
            twoDigits(static_cast<unsigned>(clock.minutes().count())) + ":" +
            twoDigits(static_cast<unsigned>(clock.seconds().count())) + ".";
    const auto fraction = static_cast<unsigned>(clock.subseconds().count());
    text += std::to_string(fraction / 100) + twoDigits(fraction % 100) + "Z";
    return text;
}

// Also the index of the next sample to come, which is why notes about the present moment use it.
std::uint64_t BdfRecording::samples() const {
    return records * samplesPerRecord + static_cast<std::uint64_t>(filled);
}

std::size_t bdfRecordBytes() {
    return recordBytes;
}

std::size_t bdfHeaderBytes() {
    return headerBytes;
}

bool bdfRecordingCreate(BdfRecording& recording, const BdfRecordingSetup& setup, std::int64_t now) {
    recording = BdfRecording();
    PhysicalRange range;
    std::string unused;
    if (!physicalRangeFor(setup.scale, range, unused)) {
        errno = EINVAL;
        return false;
    }
    recording.path = setup.path;
    std::error_code ignored;
    recording.absolutePath = std::filesystem::absolute(setup.path, ignored).lexically_normal();
    recording.setup = setup;
    recording.started = setup.startGiven;
    recording.startMillis = setup.startGiven ? setup.startMillis : now;
    recording.startToEstimate = setup.live && !setup.startGiven;
    // The batch, and room for the record being filled after it.
    recording.record.assign((batchRecords + 1) * recordBytes, 0);
    recording.descriptor = FileDescriptor(
        ::open(setup.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (recording.descriptor.fd < 0) {
        return false;
    }
    if (!writeHeader(recording, "-1")) {
        errno = recording.error;
        return false;
    }
    return true;
}

void bdfRecordingAdd(BdfRecording& recording, const unsigned char* rawRecord, std::int64_t stamp,
                     std::uint64_t dropped) {
    if (recording.error != 0) {
        return;
    }
    if (!recording.started) {
        recording.started = true;
        recording.startMillis = stamp;
        if (!writeHeader(recording, "-1")) {
            return;
        }
    }
    if (recording.setup.live) {
        followRead(recording, stamp);
    }
    if (dropped != recording.droppedSeen) {
        noteDroppedAt(recording, recording.samples(), dropped);
    }
    // Little-endian 24-bit two's complement, the value the raw row holds.
    unsigned char* sample = current(recording) + sampleBytes * recording.filled;
    for (int captor = 1; captor <= captorCount; ++captor, sample += signalBytes) {
        const auto bits = static_cast<std::uint32_t>(decodeCaptor(rawRecord, captor));
        sample[0] = static_cast<unsigned char>(bits);
        sample[1] = static_cast<unsigned char>(bits >> 8);
        sample[2] = static_cast<unsigned char>(bits >> 16);
    }
    recording.dirty = true;
    if (++recording.filled == samplesPerRecord) {
        completeRecord(recording);
    }
}

// sample may lie in the past; the note then goes into the record being filled, with its true
// onset. It reaches the file only with that record's next write.
void bdfRecordingNoteAt(BdfRecording& recording, std::uint64_t sample, std::string_view text) {
    BdfEvent event;
    event.sample = sample;
    event.text = std::string(text.substr(0, bdfMaxAnnotationText));
    recording.pending.push_back(std::move(event));
    recording.dirty = true;
}

void bdfRecordingNote(BdfRecording& recording, std::string_view text) {
    bdfRecordingNoteAt(recording, recording.samples(), text);
}

void bdfRecordingNoteDropped(BdfRecording& recording, std::uint64_t dropped) {
    if (dropped != recording.droppedSeen) {
        noteDroppedAt(recording, recording.samples(), dropped);
    }
}

void bdfRecordingResync(BdfRecording& recording, const ResyncDrop& drop) {
    const std::uint64_t at = recording.samples();
    const std::uint64_t suspect = std::min(drop.suspect, at);
    if (suspect > 0) {
        BdfEvent span;
        span.sample = at - suspect;
        span.text = std::string(bdfTextResyncSpan);
        span.duration = suspect;
        recording.pending.push_back(std::move(span));
    }
    recording.droppedSeen += drop.bytes;
    bdfRecordingNoteAt(recording, at, resyncText(drop));
}

// Brings the file up to the latest sample without ending the record being filled, which goes on in
// memory and is written again at the same place. Does nothing when nothing changed since the last
// write.
bool bdfRecordingFlush(BdfRecording& recording) {
    if (recording.error != 0) {
        errno = recording.error;
        return false;
    }
    if (!recording.dirty || recording.finished) {
        return true;
    }
    // The samples still to come read as zeros, not as those of the second before.
    zeroRest(recording);
    closeAnnotations(recording, false);
    return writeHeld(recording, true);
}

// A flush only hands data to the system; this waits until it is on the disk. Call it after
// bdfRecordingFlush, as it does not write what is still in memory.
bool bdfRecordingSync(const BdfRecording& recording) {
    return ::fdatasync(recording.descriptor.fd) == 0;
}

bool bdfRecordingFinish(BdfRecording& recording) {
    if (recording.finished) {
        return true;
    }
    recording.finished = true;
    if (recording.error != 0) {
        errno = recording.error;
        return false;
    }
    estimateStart(recording); // a run of one read
    if (recording.filled > 0 || !recording.pending.empty()) {
        // The padding lasts to the end of the last record: it is the last annotation waiting, so
        // the record that carries it is the last one.
        BdfEvent padding;
        padding.sample = recording.samples();
        padding.text = std::string(bdfTextPadding);
        padding.toEnd = true;
        recording.pending.push_back(std::move(padding));
        recording.dirty = true;
    }
    while (recording.filled > 0 || !recording.pending.empty()) {
        zeroRest(recording);
        if (!completeRecord(recording)) {
            errno = recording.error;
            return false;
        }
    }
    if (!writeHeld(recording, false)) {
        errno = recording.error;
        return false;
    }
    // A flush on a whole second wrote the next record as far as it went, with no sample in it.
    if (::ftruncate(recording.descriptor.fd, static_cast<off_t>(recordOffset(recording.records))) !=
        0) {
        return false;
    }
    const std::string count = std::to_string(recording.records);
    if (!writeHeader(recording, count) || ::fdatasync(recording.descriptor.fd) != 0) {
        return false;
    }
    return true;
}

namespace {

struct RepairDone {
    bool wasOpen = false;
    /// Open with no sample in it: removed.
    bool removed = false;
    /// Its start is one that EDFlib's reader takes: not after 2084, when the header's date field
    /// says "yy".
    bool edflibStart = true;
    /// Cut back to the samples asked for.
    bool cutBack = false;
    std::uint64_t records = 0;
    std::uint64_t samplesKept = 0;
    /// The samples the file held before.
    std::uint64_t samplesHeld = 0;
};

// A header field without its trailing spaces. For a blank field find_last_not_of gives npos, and
// npos + 1 wraps to 0, so all of it is erased.
std::string fieldText(const std::string& header, std::size_t offset, std::size_t width) {
    std::string value = header.substr(offset, width);
    value.erase(value.find_last_not_of(' ') + 1);
    return value;
}

// A data record's annotations: the onset of its time-keeping TAL, its other TALs whole (those
// before cutOnset when one is given), and the samples an in-progress TAL counts
// (samplesPerRecord when there is none).
struct RecordAnnotations {
    std::int64_t start = 0;
    std::vector<std::string> tals;
    int filled = samplesPerRecord;
};

bool readAnnotations(const std::vector<unsigned char>& record, std::int64_t cutOnset,
                     RecordAnnotations& read) {
    const std::string_view area(reinterpret_cast<const char*>(record.data()) + annotationOffset,
                                annotationBytes);
    bool timeKept = false;
    std::size_t at = 0;
    read = RecordAnnotations{};
    while (at < area.size() && (area[at] == '+' || area[at] == '-')) {
        const std::size_t end = area.find(std::string_view("\x14\0", 2), at);
        if (end == std::string_view::npos) {
            break;
        }
        const std::string_view one = area.substr(at, end + 2 - at);
        at = end + 2;
        if (!timeKept) {
            if (!parseOnset(one, read.start)) {
                return false;
            }
            timeKept = true;
            read.tals.emplace_back(one);
            continue;
        }
        const std::size_t marker = one.find(bdfTextInProgress);
        if (marker != std::string_view::npos) {
            int count = 0;
            const char* digits = one.data() + marker + bdfTextInProgress.size();
            std::from_chars(digits, one.data() + one.size(), count);
            read.filled = std::clamp(count, 0, samplesPerRecord);
            continue;
        }
        std::int64_t onset = 0;
        if (cutOnset >= 0 && parseOnset(one, onset) && onset >= cutOnset) {
            continue; // of a sample that goes
        }
        read.tals.emplace_back(one);
    }
    return timeKept;
}

// Ends the recording with record as its data record number records (counted from 1), its
// annotation signal the TALs given, and writes the count in the header, all of it synced.
// Answers why it failed; empty when it did not.
std::string endWith(int fd, std::vector<unsigned char>& record,
                    const std::vector<std::string>& tals, std::uint64_t records) {
    std::string text;
    for (const std::string& one : tals) {
        text += one;
    }
    if (text.size() > annotationBytes) {
        return "no room left for the annotations of the cut";
    }
    std::memset(record.data() + annotationOffset, 0, annotationBytes);
    std::memcpy(record.data() + annotationOffset, text.data(), text.size());
    std::string count = std::to_string(records);
    count.resize(recordsFieldWidth, ' ');
    if (!writeAt(fd, record.data(), recordBytes, recordOffset(records - 1)) ||
        ::ftruncate(fd, static_cast<off_t>(recordOffset(records))) != 0 || ::fdatasync(fd) != 0 ||
        !writeAt(fd, count.data(), count.size(), recordsFieldOffset) || ::fdatasync(fd) != 0) {
        return std::strerror(errno);
    }
    return {};
}

// Ends the recording after its first records data records, the last of which gets the note of
// the cut (text) at its end, and writes their count in the header.
template <class Fail>
bool cutAfterRecord(int fd, std::uint64_t records, std::string_view note, RepairDone& done,
                    const Fail& fail) {
    std::vector<unsigned char> record(recordBytes, 0);
    RecordAnnotations annotations;
    if (!readAt(fd, record.data(), recordBytes, recordOffset(records - 1))) {
        return fail(std::strerror(errno));
    }
    if (!readAnnotations(record, -1, annotations)) {
        return fail("a data record has no time-keeping annotation");
    }
    annotations.tals.push_back(tal(annotations.start + 1000, note));
    if (std::string why = endWith(fd, record, annotations.tals, records); !why.empty()) {
        return fail(std::move(why));
    }
    done.records = records;
    done.samplesKept = records * samplesPerRecord;
    return true;
}

// Makes the recording at path valid (see bdfRecordingRepair), and when keep is not negative and
// it holds more samples than that, cuts it back to keep samples, finished or not. An open one
// with no sample is removed, unless lines says that blocks of its run have result lines.
bool repair(const std::string& path, std::string* err, RepairDone& done, std::int64_t keep,
            std::int64_t lines) {
    auto fail = [err](std::string why) {
        if (err != nullptr) {
            *err = std::move(why);
        }
        return false;
    };
    FileDescriptor file(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (file.fd < 0) {
        return fail(std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
        return fail(std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return fail("not a regular file");
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    std::string header(headerBytes, '\0');
    if (size < headerBytes || !readAt(file.fd, header.data(), headerBytes, 0)) {
        return fail("too short for the header of a recording");
    }
    if (header.compare(0, 8,
                       "\xff"
                       "BIOSEMI") != 0 ||
        fieldText(header, 192, 5) != "BDF+C" ||
        fieldText(header, 184, 8) != std::to_string(headerBytes) ||
        fieldText(header, 252, 4) != std::to_string(signalCount) ||
        fieldText(header, 256 + 16 * captorCount, 16) != "BDF Annotations") {
        return fail("not a recording of this program");
    }
    const std::string records = fieldText(header, recordsFieldOffset, recordsFieldWidth);
    std::uint64_t whole = (size - headerBytes) / recordBytes;
    std::vector<unsigned char> record(recordBytes, 0);
    RecordAnnotations last;
    done.wasOpen = records == "-1";
    done.edflibStart = fieldText(header, dateFieldOffset + 6, 2) != "yy";
    if (!done.wasOpen) {
        // Finished: its samples are its whole records, the padding of its end among them.
        std::uint64_t count = 0;
        const auto [end, error] =
            std::from_chars(records.data(), records.data() + records.size(), count);
        if (error != std::errc() || end != records.data() + records.size()) {
            return fail("its header's count of data records is no number");
        }
        whole = std::min(whole, count);
        done.samplesHeld = whole * samplesPerRecord;
        if (keep < 0 || static_cast<std::uint64_t>(keep) >= done.samplesHeld) {
            done.samplesKept = done.samplesHeld;
            return true;
        }
    } else if (whole > 0) {
        if (!readAt(file.fd, record.data(), recordBytes, recordOffset(whole - 1))) {
            return fail(std::strerror(errno));
        }
        if (!readAnnotations(record, -1, last)) {
            return fail("the last data record has no time-keeping annotation");
        }
        done.samplesHeld = (whole - 1) * samplesPerRecord + static_cast<std::uint64_t>(last.filled);
    }
    if (done.wasOpen && done.samplesHeld == 0 && lines <= 0) {
        // Its run got no record, or none that reached the disk: as a run that ends before its
        // first record, it leaves no recording, rather than a second of padding.
        if (::unlink(path.c_str()) != 0) {
            return fail(std::strerror(errno));
        }
        done.removed = true;
        return true;
    }
    std::int64_t recordStart = last.start;
    std::vector<std::string> tals = last.tals;
    int kept = last.filled;
    if (keep >= 0 && static_cast<std::uint64_t>(keep) < done.samplesHeld) {
        // Back to keep samples: the data record that holds the cut keeps its samples before it,
        // and its annotations of those, and every record after it goes.
        done.cutBack = true;
        const std::uint64_t at = static_cast<std::uint64_t>(keep) / samplesPerRecord;
        kept = static_cast<int>(static_cast<std::uint64_t>(keep) % samplesPerRecord);
        if (kept == 0 && at > 0) {
            // On a whole second: the record before the cut says it, in the room every record
            // keeps for the repair, and no padding follows.
            return cutAfterRecord(file.fd, at, bdfTextCutBack, done, fail);
        }
        if (!readAt(file.fd, record.data(), recordBytes, recordOffset(at))) {
            return fail(std::strerror(errno));
        }
        RecordAnnotations cutOne;
        if (!readAnnotations(record, -1, cutOne) ||
            !readAnnotations(record, cutOne.start + kept * millisPerSample, cutOne)) {
            return fail("a data record has no time-keeping annotation");
        }
        recordStart = cutOne.start;
        tals = kept == 0 ? std::vector<std::string>{timeKeepingTal(recordStart)} : cutOne.tals;
        whole = at + 1;
    } else if ((kept == 0 && whole > 1) || (kept == samplesPerRecord && whole > 0)) {
        // Cut on a whole second: no padding, the last second says it.
        return cutAfterRecord(file.fd, kept == 0 ? whole - 1 : whole, bdfTextCut, done, fail);
    } else if (whole == 0 || kept == samplesPerRecord) {
        // The cut falls on a whole second: a second of padding holds what says so.
        if (whole > 0) {
            recordStart += 1000;
        } else {
            recordStart = 0;
        }
        tals.assign(1, timeKeepingTal(recordStart));
        kept = 0;
        ++whole;
    }
    for (int captor = 0; captor < captorCount; ++captor) {
        std::memset(record.data() + signalBytes * static_cast<std::size_t>(captor) +
                        sampleBytes * static_cast<std::size_t>(kept),
                    0, sampleBytes * static_cast<std::size_t>(samplesPerRecord - kept));
    }
    const std::int64_t cutOnset = recordStart + kept * millisPerSample;
    tals.push_back(tal(cutOnset, bdfTextPadding, (samplesPerRecord - kept) * millisPerSample));
    tals.push_back(tal(cutOnset, done.cutBack ? bdfTextCutBack : bdfTextCut));
    if (std::string why = endWith(file.fd, record, tals, whole); !why.empty()) {
        return fail(std::move(why));
    }
    done.records = whole;
    done.samplesKept = (whole - 1) * samplesPerRecord + static_cast<std::uint64_t>(kept);
    return true;
}

} // namespace

bool bdfRecordingRepair(const std::string& path, std::string* err) {
    RepairDone done;
    return repair(path, err, done, -1, -1);
}

// Has EDFlib open the file with all its annotations, as an independent check of the format. A
// successful open leaves a handle that must be closed.
bool bdfRecordingReadable(const std::string& path, std::string* err) {
    const auto header = std::make_unique<edf_hdr_struct>();
    if (edfopen_file_readonly(path.c_str(), header.get(), EDFLIB_READ_ALL_ANNOTATIONS) != 0) {
        if (err != nullptr) {
            *err = "EDFlib cannot read it (error " + std::to_string(header->filetype) + ")";
        }
        return false;
    }
    edfclose_file(header->handle);
    return true;
}

bool bdfRecordingRecover(const std::string& path, std::int64_t keep, std::int64_t lines,
                         bool* changed) {
    if (changed != nullptr) {
        *changed = false;
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
        return true;
    }
    RepairDone done;
    std::string why;
    if (!repair(path, &why, done, keep, lines)) {
        reportFileError(path, "cannot be repaired: " + why);
        return false;
    }
    if (changed != nullptr) {
        *changed = done.wasOpen || done.cutBack || done.removed;
    }
    if (done.removed) {
        reportFileError(path, "the recording was cut short before its first sample; removed, as "
                              "a run with no record leaves none");
        return true;
    }
    const bool fewer = lines >= 0 && done.samplesKept < static_cast<std::uint64_t>(lines);
    if (!done.wasOpen && !done.cutBack && !fewer) {
        return true;
    }
    // EDFlib's reader refuses every start after 2084: for those, the check is left out.
    if ((done.wasOpen || done.cutBack) && done.edflibStart && !bdfRecordingReadable(path, &why)) {
        reportFileError(path, "repaired, but " + why);
        return false;
    }
    const std::uint64_t seconds = done.samplesKept / samplesPerRecord;
    const std::uint64_t rest = done.samplesKept % samplesPerRecord;
    std::string what = done.wasOpen ? "the recording was cut short; repaired, " : "";
    if (!done.wasOpen && done.cutBack) {
        what = "cut back, ";
    }
    what += countText(done.samplesKept, "sample") + " (" + std::to_string(seconds) + "." +
            twoDigits(static_cast<unsigned>(rest * 100 / samplesPerRecord)) + " s) kept";
    if (done.cutBack) {
        what += ", where the result lines end (" +
                countText(done.samplesHeld - done.samplesKept, "later sample") +
                " dropped: the replay goes on from there)";
    }
    if (fewer) {
        what += (what.empty() ? "" : "; ") + std::string("it holds ") +
                countText(static_cast<std::uint64_t>(lines) - done.samplesKept, "sample") +
                " fewer than the blocks that have result lines";
    }
    reportFileError(path, what);
    return true;
}

bool bdfRecordingAnnotations(const std::string& path, std::vector<BdfAnnotation>& out,
                             std::string* err) {
    auto fail = [err](std::string why) {
        if (err != nullptr) {
            *err = std::move(why);
        }
        return false;
    };
    out.clear();
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0) {
        return fail(std::strerror(errno));
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    std::string header(headerBytes, '\0');
    if (size < headerBytes || !readAt(file.fd, header.data(), headerBytes, 0)) {
        return fail("too short for the header of a recording");
    }
    std::uint64_t whole = (size - headerBytes) / recordBytes;
    const std::string records = fieldText(header, recordsFieldOffset, recordsFieldWidth);
    std::uint64_t count = 0;
    const auto [end, error] =
        std::from_chars(records.data(), records.data() + records.size(), count);
    if (error == std::errc() && end == records.data() + records.size()) {
        whole = std::min(whole, count);
    }
    std::vector<unsigned char> record(recordBytes, 0);
    std::int64_t first = 0;
    for (std::uint64_t index = 0; index < whole; ++index) {
        RecordAnnotations read;
        if (!readAt(file.fd, record.data() + annotationOffset, annotationBytes,
                    recordOffset(index) + annotationOffset)) {
            return fail(std::strerror(errno));
        }
        if (!readAnnotations(record, -1, read)) {
            return fail("a data record has no time-keeping annotation");
        }
        if (index == 0) {
            first = read.start;
        }
        for (std::size_t at = 1; at < read.tals.size(); ++at) {
            const std::string& one = read.tals[at];
            std::int64_t onset = 0;
            const std::size_t textAt = one.find('\x14');
            if (!parseOnset(one, onset) || textAt == std::string::npos || onset < first) {
                continue;
            }
            const std::size_t textEnd = one.find('\x14', textAt + 1);
            BdfAnnotation annotation;
            annotation.sample = static_cast<std::uint64_t>((onset - first) / millisPerSample);
            annotation.text = one.substr(textAt + 1, textEnd - textAt - 1);
            out.push_back(std::move(annotation));
        }
    }
    return true;
}

// The BDF+ recording: every record of the run, as it is read, in a 24-bit EDF+ file that signal
// viewers and analysis libraries open, with annotations at the samples where something happened
// to the stream; and the repair that makes a recording cut short by a crash valid again.
//
// DESIGN. The file is BDF+C (continuous): one-second data records of the eight captors at
// recordsPerSecond, then an annotation signal of bdfAnnotationSamples samples. Sample k of the
// file is the k-th record written, whatever the clock said when it came: a stall of the input
// shows nowhere, and bytes a resync dropped are not stood in for, so that the samples stay the
// raw rows one for one. Each drop is said by an annotation at the sample where the stream was
// realigned, with its bytes and places and, when the markers' spacing tells it, the bytes the
// stream lost or gained and the samples that makes; the samples after it are that many samples
// earlier than the true time. The samples since the marker in step before it, none of them known
// good, are marked BAD_resync with their duration, and the padding BAD_padding with its own, so
// that analysis leaves both out. Each data record carries its own annotations: its time-keeping
// TAL first, then the events of its second (a later one when there is no room, each whole), so
// that nothing waits for the close. Room is kept in every record for the two annotations a repair
// adds.
//
// While the file is open its header says -1 data records. Whole data records are written a batch
// at a time; at bdfRecordingFlush() those held are written, and the record being filled too, in
// place, zeros for the samples still to come and a TAL that counts the samples already in it.
// Acquisition flushes as often as it writes raw rows, so a kill loses no more of the recording
// than of the rows. The repair keeps those samples, pads the
// rest of the record, and says where the recording was cut; a record torn by a power cut is
// dropped. Nothing here syncs on its own but the close and the repair: a power cut loses what
// bdfRecordingSync() had not put on stable storage yet.
//
// The clock of a live recording: a read hands over the records that arrived since the one before,
// all with its time, so the last sample of a read is the one whose time is best known (it arrived
// at most a sample period before the read, when the input sends each record as it is sampled).
// The start is the first read's time less its other samples at the nominal rate, and every
// clockEveryMillis, from the first read on, a clock annotation gives the time of a read at its
// last sample: a fit of those against their samples gives the input's own rate. A read is known
// to be over only once a sample with another time comes, so its clock is said then, in the data
// record being filled; the last read of the run gives none. A read that brings a second of
// samples or more holds a backlog and gives no clock, as its last sample may have waited.
//
// Not guaranteed: the sample times after a resync drop (see above); the wall-clock time of any
// sample between the clock annotations, which the rate alone gives; the recording of captors
// that the settings leave out of the raw rows (all eight are recorded). Everything but
// bdfRecordingSync() belongs to one thread.
#pragma once

#include "fileDescriptor.hpp"
#include "physicalScale.hpp"
#include "rawInput.hpp"
#include "settings.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/// The starts a recording can hold, in milliseconds since the epoch (UTC): from 1985, where the
/// header's two-digit year begins, to the end of 9999, the recording field's four-digit year.
inline constexpr std::int64_t bdfEarliestStartMillis = 473385600000;  // 1985-01-01T00:00:00Z
inline constexpr std::int64_t bdfLatestStartMillis = 253402300799999; // 9999-12-31T23:59:59.999Z

/// Samples of the annotation signal in each data record: 3 bytes each.
inline constexpr int bdfAnnotationSamples = 160;
/// The longest text of an annotation this module writes.
inline constexpr std::size_t bdfMaxAnnotationText = 60;

/// What the recording is made with.
struct BdfRecordingSetup {
    std::string path;
    /// The time of the first sample, in milliseconds since the epoch (UTC), when the user knows
    /// it; otherwise the first record's timestamp, or for a live input its estimate (see live).
    bool startGiven = false;
    std::int64_t startMillis = 0;
    /// For a regular file read back: its name, which the header's recording field gives as
    /// "replay of NAME". Empty for a device line or a pipe.
    std::string replayOf;
    /// The unit of the captor signals: counts when it has no factor. One the header cannot
    /// hold (see physicalRangeFor) is refused.
    PhysicalScale scale;
    /// A live input, whose reads say when its samples came: the start is estimated from the
    /// first read (unless startGiven), and a clock annotation is said every clockEveryMillis
    /// (none when 0). A replay's reads say nothing of that, and get neither.
    bool live = false;
    std::int64_t clockEveryMillis = 0;
};

/// An annotation waiting for its data record.
struct BdfEvent {
    std::uint64_t sample = 0;
    std::string text;
    /// The samples it lasts, 0 for none; or, toEnd, up to the end of the data record that
    /// carries it (the padding, which the last record carries).
    std::uint64_t duration = 0;
    bool toEnd = false;
};

/// An open recording. Made by bdfRecordingCreate(), fed by one thread; the descriptor closes
/// with it.
struct BdfRecording {
    /// Open from bdfRecordingCreate() until the recording is destroyed: bdfRecordingFinish()
    /// leaves it open, so that bdfRecordingSync() from another thread never meets a closed one.
    FileDescriptor descriptor;
    /// As given, and made absolute at creation, for the state record that names the recording
    /// for the repair at the next start.
    std::string path;
    std::string absolutePath;
    BdfRecordingSetup setup;
    /// The time of sample 0, once known, and its millisecond within its second.
    bool started = false;
    std::int64_t startMillis = 0;
    /// Whole data records not written yet, laid out as on disk, then the record being filled.
    std::vector<unsigned char> record;
    std::size_t held = 0;
    /// The samples in the record being filled.
    int filled = 0;
    /// Whole data records, written or held.
    std::uint64_t records = 0;
    /// Changed since the last write.
    bool dirty = false;
    /// The input's dropped-byte count last seen.
    std::uint64_t droppedSeen = 0;
    std::vector<BdfEvent> pending;
    /// The live clock: the time of the read being followed and its samples so far; whether the
    /// start is still to be estimated from the first read; when the next clock annotation is
    /// due (0: at the first read that can give one).
    std::int64_t readStamp = 0;
    std::uint64_t readSamples = 0;
    bool startToEstimate = false;
    std::int64_t clockDue = 0;
    /// errno of the first write that failed; then nothing more is written.
    int error = 0;
    bool finished = false;

    /// The samples written or being filled.
    std::uint64_t samples() const;
};

/// Bytes of one data record, and of the header.
std::size_t bdfRecordBytes();
std::size_t bdfHeaderBytes();

/// Creates setup.path, which must not exist, and writes the header of an open recording (its
/// start for now the time of creation, now). False with errno set; an existing file gives EEXIST
/// and is left alone. Says nothing.
bool bdfRecordingCreate(BdfRecording& recording, const BdfRecordingSetup& setup, std::int64_t now);

/// Adds one raw record (rawRecordSize bytes) taken at stamp. Whole data records are written a
/// few at a time, and all of them at a flush. dropped is the input's running
/// count of bytes dropped to keep in step; a rise since the last call is said at this sample.
/// On a failed write, error is set and the rest is not written.
void bdfRecordingAdd(BdfRecording& recording, const unsigned char* rawRecord, std::int64_t stamp,
                     std::uint64_t dropped);

/// Says text at sample (bdfRecordingNote: at the next sample), at most bdfMaxAnnotationText
/// bytes of it.
void bdfRecordingNoteAt(BdfRecording& recording, std::uint64_t sample, std::string_view text);
void bdfRecordingNote(BdfRecording& recording, std::string_view text);
/// Says the bytes dropped since the last call (dropped is the running count), at the next sample.
void bdfRecordingNoteDropped(BdfRecording& recording, std::uint64_t dropped);
/// Says a resync drop at the next sample, with what the markers told of it, and marks the samples
/// before it that it puts in doubt BAD_resync; its bytes count as seen in the running count.
void bdfRecordingResync(BdfRecording& recording, const ResyncDrop& drop);

/// Writes the record being filled in place, as far as it goes, if anything changed. False with
/// errno set.
bool bdfRecordingFlush(BdfRecording& recording);

/// Puts the recording's writes on stable storage (fdatasync). May be called from any thread while
/// the recording is open. False with errno set.
bool bdfRecordingSync(const BdfRecording& recording);

/// Ends the recording: the last partial second padded with zeros from an annotation that says
/// so, the annotations still waiting written (in a second of padding of their own when the
/// samples end on a whole second), the number of data records in the header, and all of it
/// synced. False with errno set. The descriptor closes with the recording.
bool bdfRecordingFinish(BdfRecording& recording);

/// Makes a recording that was never finished valid: the data records torn by a power cut are
/// dropped, the samples of the record being filled are kept and the rest of it padded, an
/// annotation says where the recording was cut, and the header gets its number of data records.
/// One that holds no sample is removed, as a run that got no record leaves no recording. A
/// finished recording is left as it is. False with the reason in err.
bool bdfRecordingRepair(const std::string& path, std::string* err);

/// What a start does with the recording an earlier run left open: repairs it and checks that
/// EDFlib's reader opens it (unless it starts after 2084: that reader opens no such start). When
/// keep is not negative, a recording (finished or not) that holds more samples is cut back to
/// keep: a replay's, to where its result lines end, so that the run that goes on from there
/// continues it with no sample twice. lines, when not negative, is the samples of the blocks that
/// have result lines: a recording that holds fewer says by how many. An open one with no sample
/// is removed, as bdfRecordingRepair() does, unless lines is above 0: its run got records. A
/// missing file, or a finished one with nothing to cut, is left alone. Says what it did, or why
/// it failed, on standard error. changed, when given, tells whether a sample or an annotation of
/// it may have gone: it was open, cut back or removed.
bool bdfRecordingRecover(const std::string& path, std::int64_t keep = -1, std::int64_t lines = -1,
                         bool* changed = nullptr);

/// Whether the recording at path opens with EDFlib's reader; the reason in err when not.
bool bdfRecordingReadable(const std::string& path, std::string* err);

/// The texts of the annotations this module writes.
/// BAD_ makes analysis leave them out: the padding, and the samples a resync put in doubt.
inline constexpr std::string_view bdfTextPadding = "BAD_padding";
inline constexpr std::string_view bdfTextResyncSpan = "BAD_resync";
inline constexpr std::string_view bdfTextCut = "recording cut: the program did not end it";
inline constexpr std::string_view bdfTextCutBack =
    "recording cut back to where the result lines end";
inline constexpr std::string_view bdfTextHungUp = "the line hung up";
inline constexpr std::string_view bdfTextStopped = "stopped by a signal";
/// For a run that started by recovering what an earlier one left (its blocks, its recording).
inline constexpr std::string_view bdfTextRecovered = "started after recovering an earlier run";
inline constexpr std::string_view bdfTextOutOfStep =
    "a sync marker out of step, read as record bytes";
/// A clock annotation: this, then the time of the read that brought its sample (UTC, to the
/// millisecond), as bdfClockText() writes it: "clock 2027-01-03T18:40:00.123Z".
inline constexpr std::string_view bdfTextClock = "clock ";
std::string bdfClockText(std::int64_t millis);
/// A sample period, in milliseconds: a whole number, as every onset is a whole millisecond.
inline constexpr int bdfSampleMillis = 1000 / recordsPerSecond;
namespace bdfDetail {
struct StartText {
    char text[64] = {};
    std::size_t size = 0;
};
/// "start: the first sample came N ms before to 1 ms after": N, the sample period.
constexpr StartText startEstimatedText(int sampleMillis) {
    StartText out;
    const auto put = [&out](std::string_view part) {
        for (char c : part) {
            out.text[out.size++] = c;
        }
    };
    put("start: the first sample came ");
    char digits[12] = {};
    std::size_t count = 0;
    for (int rest = sampleMillis; count == 0 || rest > 0; rest /= 10) {
        digits[count++] = static_cast<char>('0' + rest % 10);
    }
    while (count > 0) {
        out.text[out.size++] = digits[--count];
    }
    put(" ms before to 1 ms after");
    return out;
}
inline constexpr StartText startEstimated = startEstimatedText(bdfSampleMillis);
} // namespace bdfDetail
/// At sample 0 of a live recording: how far the start estimated from the first read may be from
/// the time the first sample came (a sample period before it to a millisecond after); the second
/// when the first read held a backlog.
inline constexpr std::string_view bdfTextStartEstimated{bdfDetail::startEstimated.text,
                                                        bdfDetail::startEstimated.size};
inline constexpr std::string_view bdfTextStartBacklog =
    "start: the first read was a backlog; first sample sooner";
/// The record being filled, with the samples in it: only the repair reads it.
inline constexpr std::string_view bdfTextInProgress = "in progress, samples: ";

/// An annotation as the recording holds it: the sample at its onset and its text.
struct BdfAnnotation {
    std::uint64_t sample = 0;
    std::string text;
};
/// Reads every annotation of the recording at path (finished or repaired; an open one up to its
/// last whole data record), the time-keeping ones and that of a record in progress left out.
/// False with the reason in err. Says nothing.
bool bdfRecordingAnnotations(const std::string& path, std::vector<BdfAnnotation>& out,
                             std::string* err);

#include "acquisition.hpp"

#include "errorOutput.hpp"
#include "handoff.hpp"
#include "liveStatus.hpp"
#include "markerFile.hpp"
#include "markerInput.hpp"
#include "publishMessage.hpp"
#include "publisher.hpp"
#include "recordFraming.hpp"
#include "rowFormat.hpp"
#include "settings.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <unistd.h>

bool writeOneRawData(RawInput& input, RawDataFile& file) {
    const unsigned char* record = nullptr;
    std::int64_t stamp = 0;
    RawRead got = rawInputNext(input, record, stamp);
    if (got == RawRead::end) {
        return false;
    }
    if (got == RawRead::idle) {
        return true;
    }
    if (file.rows.size() - file.used < maxRowSize) {
        file.rows.resize(std::max(2 * file.rows.size(), file.used + maxRowSize));
    }
    if (file.used == 0) {
        file.pendingSince = stamp;
    }
    char* const start = file.rows.data() + file.used;
    if (got == RawRead::syncCut) {
        char* out = appendNumber(start, stamp);
        *out++ = ',';
        file.used += static_cast<std::size_t>(out - start);
        if (input.status != nullptr) {
            liveStatusMessage(*input.status, syncReadError); // kept clear of the status line
        } else {
            errorOutputWrite(syncReadError);
        }
        return true;
    }
    file.used += static_cast<std::size_t>(formatRow(file.format, start, stamp, record) - start);
    ++cptData;
    if (file.publish != nullptr) {
        PublishBatch& batch = *file.publish;
        if (batch.run == 0) {
            batch.run = stamp; // the run's first record
        }
        if (input.drop.places != 0) {
            // At the sample where the stream was realigned, as the recording says it.
            const std::uint64_t at = batch.next + batch.values.size() / captorCount;
            const PublishField fields[] = {
                {"sample", static_cast<std::int64_t>(at)},
                {"bytes", static_cast<std::int64_t>(input.drop.bytes)},
                {"suspect", static_cast<std::int64_t>(std::min(input.drop.suspect, at))}};
            batch.events.emplace_back(at, publishEventMessage(batch.run, "resync", fields));
        }
        publishDecodeRecord(record, batch.values);
    }
    if (file.recording != nullptr) {
        if (input.drop.places != 0) {
            bdfRecordingResync(*file.recording, input.drop);
        }
        bdfRecordingAdd(*file.recording, record, stamp, input.dropped);
    }
    input.drop = ResyncDrop{};
    return true;
}

bool writeRawData(RawInput& input, RawDataFile& file, int most) {
    const int before = cptData;
    const std::uint64_t outOfStepBefore = input.outOfStepRecord;
    if (!writeOneRawData(input, file)) {
        return false;
    }
    if (cptData != before + 1) {
        return true; // idle, or a record cut by a marker
    }
    // The rest of the records this read brought, in a tight loop, until one needs the general way,
    // or there is something to say: a marker newly out of step, a recording that failed.
    const auto room = static_cast<std::size_t>(std::max(most - 1, 0)) * maxRowSize;
    if (file.rows.size() - file.used < room) {
        file.rows.resize(file.used + room);
    }
    for (int written = 1; written < most; ++written) {
        if (input.outOfStepRecord != outOfStepBefore ||
            (file.recording != nullptr && file.recording->error != 0)) {
            break;
        }
        const unsigned char* const record = rawInputNextBuffered(input);
        if (record == nullptr) {
            break;
        }
        char* const start = file.rows.data() + file.used;
        file.used +=
            static_cast<std::size_t>(formatRow(file.format, start, input.stamp, record) - start);
        ++cptData;
        if (file.publish != nullptr) {
            publishDecodeRecord(record, file.publish->values);
        }
        if (file.recording != nullptr) {
            bdfRecordingAdd(*file.recording, record, input.stamp, input.dropped);
        }
    }
    return true;
}

namespace {

// The descriptors a replay leaves free above one it hands over: each block waiting for the
// consumer holds one, and as many again stay for everything else the run opens.
constexpr int handOverReserve = 2 * static_cast<int>(maxWaitingBlocks);

void reportOutOfStep(const AcqInput& source, const RawInput& input) {
    if (source.recording != nullptr) {
        bdfRecordingNoteAt(*source.recording, input.outOfStepRecord - 1, bdfTextOutOfStep);
    }
    reportFileError(source.name, "record " + std::to_string(input.outOfStepRecord) +
                                     ": a sync marker out of step with the records, read as "
                                     "record bytes; captorpipe --resync realigns on the markers");
}

void reportInStep(const AcqInput& source, const RawInput& input) {
    if (source.resync) {
        if (!input.aligned) {
            reportFileError(source.name, "no sync marker came, so nothing was written; " +
                                             countText(input.dropped, "byte") + " dropped");
        } else if (input.records == 0) {
            reportFileError(source.name, "sync markers came but no record, so nothing was "
                                         "written; " +
                                             countText(input.dropped, "byte") + " dropped");
        } else {
            reportFileError(source.name, countText(input.dropped, "byte") +
                                             " dropped to keep in step with "
                                             "the sync markers");
        }
    }
}

// The markers taken from their input, by the sample they mark, until that sample is read.
struct MarkerPlaces {
    std::multimap<std::uint64_t, MarkerRead> waiting;
    /// The run: UTC milliseconds of its first record, once read.
    std::int64_t run = 0;
    bool writeFailed = false;
    int pastEndSaid = 0;
};

std::string markerLineName(const MarkerInput& markers, const MarkerRead& read) {
    return markers.name() + ": line " + std::to_string(read.number);
}

// The one place a marker is accepted, its run, sample and text final: a line of markers.csv,
// then an annotation of the recording (in that order: see markerFile.hpp).
void acceptMarker(const AcqInput& source, MarkerPlaces& places, std::uint64_t sample,
                  const MarkerRead& read) {
    const std::string line =
        markerFileLine(places.run, sample, sample / static_cast<std::uint64_t>(nRow) + 1,
                       read.readMillis, read.line.text);
    if (!writeAll(source.markersFd, line)) {
        if (!places.writeFailed) {
            places.writeFailed = true;
            reportFileError(markerFileName, errno);
        }
        return; // not in the recording either: the two stay in step
    }
    bdfRecordingNoteAt(*source.recording, sample, read.line.text);
    if (source.publisher != nullptr) {
        source.publisher->marker(places.run, sample, read.line.text);
    }
}

// Takes the lines read since the last turn, says what is wrong with them, and accepts each
// marker whose sample has been read while fewer than markerBacklog annotations wait in the
// recording. Ending, the same for all that are left, those past the end at the last sample;
// those beyond the backlog, which would each make the padding longer, are left out and said.
void serveMarkers(const AcqInput& source, MarkerPlaces& places, std::int64_t firstStamp,
                  bool ending) {
    MarkerInput& markers = *source.markers;
    BdfRecording& recording = *source.recording;
    const std::uint64_t samples = recording.samples();
    markers.publishSamples(samples);
    if (places.run == 0 && samples > 0) {
        places.run = firstStamp;
    }
    if (markers.waiting() && (ending || places.waiting.size() < markerQueueLimit)) {
        std::vector<MarkerRead> taken;
        markers.take(taken, ending ? SIZE_MAX : markerQueueLimit);
        for (MarkerRead& read : taken) {
            if (read.overlong) {
                reportFileError(markerLineName(markers, read),
                                "longer than " + std::to_string(markerMaxLine) +
                                    " bytes; the rest of it is left out");
            }
            if (read.line.kind == MarkerLine::Kind::bad) {
                reportFileError(markerLineName(markers, read), read.line.why + "; left out");
                continue;
            }
            if (read.line.cut) {
                reportFileError(markerLineName(markers, read),
                                "a marker's text is cut to " +
                                    std::to_string(bdfMaxAnnotationText) + " bytes");
            }
            const std::uint64_t sample =
                read.line.kind == MarkerLine::Kind::atSample ? read.line.sample : read.samplesThen;
            places.waiting.emplace(sample, std::move(read));
        }
    }
    if (recording.error != 0) {
        return;
    }
    bool accepted = false;
    while (!places.waiting.empty() && places.waiting.begin()->first < samples &&
           recording.pending.size() < markerBacklog) {
        acceptMarker(source, places, places.waiting.begin()->first, places.waiting.begin()->second);
        places.waiting.erase(places.waiting.begin());
        accepted = true;
    }
    if (!ending) {
        // Their annotations in the file at once, where they fit: a kill then leaves markers.csv
        // and the recording with the same markers. A failure is said as the loop finds it.
        if (accepted) {
            bdfRecordingFlush(recording);
        }
        return;
    }
    // The rest go in the last data records, up to the backlog: each one more fills padding.
    std::uint64_t leftOut = 0;
    for (const auto& [sample, read] : places.waiting) {
        if (samples > 0 && recording.pending.size() >= markerBacklog) {
            ++leftOut;
            continue;
        }
        if (samples == 0) {
            reportFileError(markerLineName(markers, read),
                            "no record came, so its marker is in no recording");
            continue;
        }
        if (sample < samples) {
            acceptMarker(source, places, sample, read);
            continue;
        }
        if (++places.pastEndSaid <= 10) {
            reportFileError(markerLineName(markers, read),
                            "sample " + std::to_string(sample) + " is past the run's end (" +
                                countText(samples, "sample") + "); marked at its last sample, " +
                                std::to_string(samples - 1));
        }
        acceptMarker(source, places, samples - 1, read);
    }
    if (places.pastEndSaid > 10) {
        reportFileError(markers.name(), std::to_string(places.pastEndSaid - 10) +
                                            " more markers past the run's end, marked at its "
                                            "last sample");
    }
    places.waiting.clear();
    leftOut += markers.lost();
    if (leftOut > 0) {
        reportFileError(markers.name(),
                        countText(leftOut, "marker") +
                            " still waiting when the run ended, more than its last data records "
                            "carry (a writer faster than the recording takes markers); left out");
    }
}

// Says in the recording how the input ended, and ends it; false when it could not be written
// (said). A recording that got no record is removed, whatever it would have said: a second of
// padding would only hold the notes of a run with no sample.
bool finishRecording(const AcqInput& source, const RawInput& input) {
    BdfRecording& recording = *source.recording;
    if (recording.error != 0) {
        return false; // said when it happened; the file stays for the repair
    }
    if (recording.samples() == 0) {
        ::unlink(recording.path.c_str());
        reportFileError(recording.path, "no record came, so no recording was made");
        return true;
    }
    if (input.drop.places != 0) {
        bdfRecordingResync(recording, input.drop); // at the end: no record came after it
    }
    bdfRecordingNoteDropped(recording, input.dropped);
    if (input.hungUp) {
        bdfRecordingNote(recording, bdfTextHungUp);
    }
    if (input.stopped) {
        bdfRecordingNote(recording, bdfTextStopped);
    }
    if (!bdfRecordingFinish(recording)) {
        reportFileError(recording.path, errno);
        return false;
    }
    return true;
}

// Publishes the samples collected since the last call, and the events among them, in order.
void publishCollected(Publisher& publisher, PublishBatch& batch) {
    const std::span<const std::int32_t> values(batch.values);
    std::size_t from = 0;
    for (auto& [at, json] : batch.events) {
        const std::size_t upTo = static_cast<std::size_t>(at - batch.next) * captorCount;
        if (upTo > from) {
            publisher.samples(batch.run, batch.next + from / captorCount,
                              values.subspan(from, upTo - from));
            from = upTo;
        }
        publisher.event(std::move(json));
    }
    if (from < values.size()) {
        publisher.samples(batch.run, batch.next + from / captorCount, values.subspan(from));
    }
    batch.next += values.size() / captorCount;
    batch.values.clear();
    batch.events.clear();
}

} // namespace

AcqStatus acquire(const AcqInput& source, int stopFd, LiveStatus* liveStatus, AcqTotals* totals) {
    RawInput input = rawInputOpen(source.fd);
    input.stopFd = stopFd;
    input.status = liveStatus;
    input.deviceLine = source.deviceLine;
    input.resync = source.resync;
    input.noMarkerName = source.name;
    bool outOfStepSaid = false;
    const bool withMarkers = source.markers != nullptr && source.recording != nullptr;
    MarkerPlaces markerPlaces;
    RawDataFile file;
    file.recording = source.recording;
    PublishBatch published;
    if (source.publisher != nullptr) {
        published.values.reserve(static_cast<std::size_t>(nRow) * captorCount);
        file.publish = &published;
    }
    std::string name;
    AcqStatus status = AcqStatus::end;
    cptNumbersSkipped = 0;
    if (!openNextRawDataFile(file, name)) {
        status = AcqStatus::cantCreate;
    } else {
        // The last element appended: the next one goes right after it.
        QueueElement* tail = firstRawDataQueue;
        std::uint32_t appended = 0;
        const int handBelow = source.regularFile ? rawDataFileHandBelow(handOverReserve) : 0;
        for (;;) {
            input.wakeAt = file.used > 0 ? file.pendingSince + rowHoldMillis : 0;
            const bool more = writeRawData(input, file, nRow - cptData);
            // A message a read, sent before the next read can wait: once the bytes left buffered
            // may not hold a record and a marker, or a block's worth was collected.
            if (source.publisher != nullptr &&
                (!more || input.end - input.begin < rawRecordSize + syncMarker.size() ||
                 published.values.size() >= static_cast<std::size_t>(nRow) * captorCount)) {
                publishCollected(*source.publisher, published);
            }
            if (!more) {
                break;
            }
            if (withMarkers) {
                // The first block's first row is the run's first record.
                serveMarkers(source, markerPlaces, file.pendingSince, false);
            }
            if (file.recording != nullptr && file.recording->error != 0) {
                reportFileError(file.recording->path, file.recording->error);
                status = AcqStatus::writeError;
                break;
            }
            if (input.outOfStepRecord != 0 && !outOfStepSaid) {
                outOfStepSaid = true;
                reportOutOfStep(source, input);
            }
            // input.stamp, the time of the latest read, keeps this check off the clock.
            if (file.used > 0 &&
                (input.wentIdle || input.stamp - file.pendingSince >= rowHoldMillis) &&
                !rawDataFileFlush(file)) {
                reportFileError(name, errno);
                status = AcqStatus::writeError;
                break;
            }
            if (cptData != nRow) {
                continue;
            }
            // The block's samples are in the recording before its file is complete on disk (the
            // consumer syncs the recording with the block's lines), and the file is complete
            // before any wait for the consumer.
            if (file.recording != nullptr && !bdfRecordingFlush(*file.recording)) {
                reportFileError(file.recording->path, errno);
                status = AcqStatus::writeError;
                break;
            }
            // A replay's consumer reads the file back through the descriptor it was written on,
            // sparing an open by name a block; the queue closes it once the block is done, and
            // a failed close goes unseen: the lines come from what was written, and a replay can
            // be read again. Live (handBelow 0) it is closed here, so that a close that fails
            // (NFS) is this write's failure; it is synced by name before it is read.
            int handed = -1;
            if (!rawDataFileHandOver(file, handBelow, handed)) {
                reportFileError(name, errno);
                status = AcqStatus::writeError;
                break;
            }
            const bool stopped = !handoffWaitForBacklog(appended, stopFd, source.chore);
            cptData = 0;
            const std::uint64_t inputEnd = input.bytesRead - (input.end - input.begin);
            const std::uint64_t samples = file.recording != nullptr ? file.recording->samples() : 0;
            tail = handoffAppend(tail, name.c_str(), static_cast<int>(name.size()), cptFile,
                                 inputEnd, samples, handed, file.written);
            ++cptFile;
            ++appended;
            if (stopped) {
                break; // as at the end of the input, but with no file opened for nothing
            }
            if (!openNextRawDataFile(file, name)) {
                status = AcqStatus::writeError;
                break;
            }
        }
        if (input.error != 0) {
            reportFileError(source.name, input.error);
            status = AcqStatus::readError;
        }
        if (input.hungUp) {
            reportFileError(source.name, "the line hung up");
            status = AcqStatus::hungUp;
        }
        if (input.outOfStepRecord != 0 && !outOfStepSaid) {
            reportOutOfStep(source, input); // found in the final fragment
        }
        reportInStep(source, input);
        const bool leftOpen = file.descriptor.fd >= 0;
        if (leftOpen && source.regularFile && status != AcqStatus::end) {
            // A replay stopped by a failure goes on from the last block handed over: the one
            // being written, complete or not, is no block for a later start to analyse.
            file.used = 0;
            cptData = 0;
            if (::ftruncate(file.descriptor.fd, 0) != 0) {
                reportFileError(name, errno);
            }
        }
        if (leftOpen && !rawDataFileClose(file)) {
            reportFileError(name, errno);
            status = AcqStatus::writeError;
        }
        if (totals != nullptr && leftOpen) {
            totals->lastFile = name;
            totals->rowsLeft = cptData;
        }
    }
    if (withMarkers) {
        source.markers->stop();
        serveMarkers(source, markerPlaces, file.pendingSince, true);
    }
    if (source.recording != nullptr && !finishRecording(source, input)) {
        status = AcqStatus::writeError;
    }
    if (source.publisher != nullptr) {
        publishCollected(*source.publisher, published); // those of a loop left on an error
        const PublishField at[] = {{"sample", static_cast<std::int64_t>(published.next)}};
        if (input.drop.places != 0) {
            const PublishField fields[] = {at[0],
                                           {"bytes", static_cast<std::int64_t>(input.drop.bytes)},
                                           {"suspect", static_cast<std::int64_t>(std::min(
                                                           input.drop.suspect, published.next))}};
            source.publisher->event(publishEventMessage(published.run, "resync", fields));
        }
        if (input.hungUp) {
            source.publisher->event(publishEventMessage(published.run, "hangup", at));
        }
        if (input.stopped) {
            source.publisher->event(publishEventMessage(published.run, "stop", at));
        }
    }
    if (totals != nullptr) {
        totals->run = published.run;
        totals->samples = published.next;
    }
    if (totals != nullptr) {
        totals->records = input.records;
        totals->stoppedShort = status != AcqStatus::end;
    }
    handoffEnd();
    // The consumer still has the last blocks to analyse: the deletions it shares go meanwhile.
    while (source.chore && source.chore()) {
    }
    return status;
}

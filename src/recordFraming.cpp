#include "recordFraming.hpp"

#include "errorOutput.hpp"
#include "recordLayout.hpp"
#include "settings.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr unsigned char numberSign = '#';

// The offset, 1 to rawRecordSize - 1, at which a whole sync marker starts inside the record at
// record, with available bytes there from its start; 0 when none does. trailing gets the number
// signs at the end of the bytes where a marker could have started inside the record and runs on
// past them.
int markerInside(const unsigned char* record, std::size_t available, int& trailing) {
    trailing = 0;
    // The number signs of a marker starting at offset 1 to rawRecordSize - 1 cover a probe.
    if (std::none_of(markerProbes.begin(), markerProbes.end(),
                     [record](std::size_t probe) { return record[probe] == numberSign; })) {
        return 0;
    }
    for (std::size_t offset = 1; offset < rawRecordSize; ++offset) {
        const std::size_t length = std::min(available - offset, syncMarker.size());
        if (std::memcmp(record + offset, syncMarker.data(), length) == 0) {
            if (length == syncMarker.size()) {
                return static_cast<int>(offset);
            }
            trailing = static_cast<int>(length);
            return 0;
        }
    }
    return 0;
}

// Whether the bytes at next complete a marker that the latest record's trailing number signs
// began.
bool markerCompleted(const unsigned char* next, std::size_t available, int trailing) {
    std::size_t signs = 0;
    while (signs < syncMarkerSigns && signs < available && next[signs] == numberSign) {
        ++signs;
    }
    const int before = static_cast<int>(syncMarkerSigns - signs);
    return signs < syncMarkerSigns && signs < available && next[signs] == '\n' && before >= 1 &&
           before <= trailing;
}

// Without resync: notes the first marker out of step, in the record at record.
void checkInStep(RawInput& input, const unsigned char* record) {
    int trailing = 0;
    const std::size_t available =
        input.end - static_cast<std::size_t>(record - input.buffer.data());
    if (markerInside(record, available, trailing) != 0) {
        input.outOfStepRecord = input.records + 1;
    }
    // Only the signs inside the record: those after it are counted again from the next start.
    input.trailingHashes =
        trailing == 0 ? 0 : trailing - static_cast<int>(available - rawRecordSize);
}

// Where the byte at input.begin is in the input.
std::uint64_t inputAt(const RawInput& input) {
    return input.bytesRead - (input.end - input.begin);
}

// With resync: bytes dropped before the next record, at a new place unless they go on from those
// dropped just before.
void noteDrop(RawInput& input, std::uint64_t bytes, bool newPlace) {
    if (bytes == 0) {
        return;
    }
    input.dropped += bytes;
    input.drop.bytes += bytes;
    if (newPlace || input.drop.places == 0) {
        ++input.drop.places;
    }
}

// With resync: a marker where a record begins, at input.begin. It ends a gap, which tells the
// markers' spacing when it is the one before again; two markers in a row tell nothing of it.
void markerInStep(RawInput& input) {
    if (input.markerSeen) {
        const std::uint64_t gap = input.records - input.markerRecords;
        if (gap > 0) {
            if (gap == input.markerGap) {
                input.markerSpacing = gap;
            }
            input.markerGap = gap;
        }
    }
    input.markerSeen = true;
    input.markerAt = inputAt(input);
    input.markerRecords = input.records;
}

// With resync: a marker cut bytes past input.begin, inside the record there, which is dropped.
// The records read since the marker in step before are in doubt; with the spacing known, the
// distance between the two markers tells what the stream lost or gained. The marker it realigns
// on starts the next gap, whose records are no measure of the spacing.
void realign(RawInput& input, std::uint64_t cut) {
    const std::uint64_t since = input.records - input.markerRecords;
    ResyncDrop& drop = input.drop;
    const bool known = input.markerSeen && input.markerSpacing != 0;
    drop.spacingKnown = known && (drop.places == 0 || drop.spacingKnown);
    drop.suspect = std::max(drop.suspect, since);
    if (known) {
        const std::uint64_t period = syncMarker.size() + rawRecordSize * input.markerSpacing;
        const std::uint64_t gap = inputAt(input) + cut - input.markerAt;
        const std::uint64_t periods = std::max<std::uint64_t>(1, (gap + period / 2) / period);
        drop.bytesLost += static_cast<std::int64_t>(periods * period - gap);
        drop.recordsLost += static_cast<std::int64_t>(periods * input.markerSpacing) -
                            static_cast<std::int64_t>(since);
    }
    input.markerSeen = false;
    input.markerGap = 0;
    noteDrop(input, cut, true);
}

// With resync, a stream that has shown no marker in this many bytes (two blocks' worth, about
// 4 s) is said to, while it runs.
constexpr std::uint64_t noMarkerBytes = 2 * std::uint64_t{recordsPerBlock} * rawRecordSize;

// With resync: the records between the markers, and the bytes dropped to stay in step with them.
RawRead rawInputNextResync(RawInput& input, const unsigned char*& record, std::int64_t& stamp) {
    const std::string_view marker = syncMarker;
    for (;;) {
        if (!input.aligned) {
            const RawFill filled = rawInputFill(input, marker.size());
            if (filled == RawFill::idle) {
                input.wentIdle = true;
                return RawRead::idle;
            }
            const std::string_view held(
                reinterpret_cast<const char*>(input.buffer.data() + input.begin),
                input.end - input.begin);
            const std::size_t at = held.find(marker);
            if (at == std::string_view::npos) {
                // The last bytes may be the start of a marker.
                const std::size_t drop =
                    filled == RawFill::ended
                        ? held.size()
                        : held.size() - std::min(held.size(), marker.size() - 1);
                noteDrop(input, drop, false);
                input.begin += drop;
                if (filled == RawFill::ended) {
                    return RawRead::end;
                }
                if (!input.noMarkerSaid && !input.noMarkerName.empty() &&
                    input.dropped >= noMarkerBytes) {
                    input.noMarkerSaid = true;
                    reportFileError(input.noMarkerName,
                                    "no sync marker in the first " + std::to_string(noMarkerBytes) +
                                        " bytes, so nothing is written until one comes; a device "
                                        "that sends none is read without --resync");
                }
                continue;
            }
            noteDrop(input, at, false);
            input.begin += at;
            input.aligned = true;
        }
        RawFill filled = rawInputFill(input, rawRecordSize);
        if (filled == RawFill::idle) {
            input.wentIdle = true;
            return RawRead::idle;
        }
        if (filled == RawFill::ended) {
            // A final fragment is dropped, and counted: all of it but a whole marker it starts
            // with, which only keeps the stream in step.
            const std::string_view rest(
                reinterpret_cast<const char*>(input.buffer.data() + input.begin),
                input.end - input.begin);
            noteDrop(input,
                     rest.substr(0, marker.size()) == marker ? rest.size() - marker.size()
                                                             : rest.size(),
                     true);
            input.begin = input.end;
            input.stampHeld = false;
            return RawRead::end;
        }
        const unsigned char* here = input.buffer.data() + input.begin;
        if (std::memcmp(here, marker.data(), marker.size()) == 0) {
            markerInStep(input);
            input.begin += marker.size();
            continue;
        }
        if (!input.stampHeld) {
            input.heldStamp = input.stamp;
            input.stampHeld = true;
        }
        // A marker that starts inside this record or runs into the next shows within
        // syncMarkerSigns bytes past its end: the row waits for them.
        filled = rawInputFill(input, rawRecordSize + marker.size() - 1);
        if (filled == RawFill::idle) {
            input.wentIdle = true;
            return RawRead::idle;
        }
        input.stampHeld = false;
        here = input.buffer.data() + input.begin;
        int trailing = 0;
        const int cut = markerInside(here, input.end - input.begin, trailing);
        if (cut != 0) {
            // The record the marker cuts into is not written.
            realign(input, static_cast<std::uint64_t>(cut));
            input.begin += static_cast<std::size_t>(cut);
            continue;
        }
        stamp = input.heldStamp;
        record = here;
        input.begin += rawRecordSize;
        ++input.records;
        return RawRead::record;
    }
}

} // namespace

RawRead rawInputNext(RawInput& input, const unsigned char*& record, std::int64_t& stamp) {
    input.wentIdle = false;
    if (input.resync) {
        return rawInputNextResync(input, record, stamp);
    }
    RawFill filled = rawInputFill(input, rawRecordSize);
    if (filled == RawFill::idle) {
        input.wentIdle = true;
        return RawRead::idle;
    }
    const unsigned char* const here = input.buffer.data() + input.begin;
    if (input.trailingHashes != 0) {
        // The marker may end in a final fragment, too short for a record.
        if (markerCompleted(here, input.end - input.begin, input.trailingHashes)) {
            input.outOfStepRecord = input.records; // it began in the record before
        }
        input.trailingHashes = 0;
    }
    if (filled == RawFill::ended) {
        input.begin = input.end; // a final fragment is dropped
        input.stampHeld = false;
        return RawRead::end;
    }
    // Every buffered byte past a record's start came with the latest read, so that read is the
    // one that completed the record's rawRecordSize bytes. A record after a sync marker keeps that
    // time while the rest of it is awaited.
    if (!input.stampHeld) {
        input.heldStamp = input.stamp;
    }
    stamp = input.heldStamp;
    if (std::memcmp(here, syncMarker.data(), syncMarker.size()) == 0) {
        filled = rawInputFill(input, syncMarker.size() + rawRecordSize);
        if (filled == RawFill::idle) {
            input.stampHeld = true;
            input.wentIdle = true;
            return RawRead::idle;
        }
        input.stampHeld = false;
        if (filled == RawFill::ended) {
            input.begin = input.end;
            // A stop drops the partial record as it drops any other.
            return input.stopped ? RawRead::end : RawRead::syncCut;
        }
        // The rawRecordSize - syncMarker.size() bytes after the marker and the syncMarker.size()
        // that follow them: the record, in place.
        record = input.buffer.data() + input.begin + syncMarker.size();
        input.begin += syncMarker.size() + rawRecordSize;
        if (input.outOfStepRecord == 0) {
            checkInStep(input, record);
        }
        ++input.records;
        return RawRead::record;
    }
    input.stampHeld = false;
    record = here;
    input.begin += rawRecordSize;
    if (input.outOfStepRecord == 0) {
        checkInStep(input, record);
    }
    ++input.records;
    return RawRead::record;
}

bool rawInputRecordEnds(int fd, bool resync, std::uint64_t records, std::size_t count,
                        std::vector<std::uint64_t>& ends) {
    RawInput input = rawInputOpen(fd);
    input.resync = resync;
    input.aligned = true; // a block ends where a record does
    const unsigned char* record = nullptr;
    std::int64_t stamp = 0;
    for (std::size_t piece = 1; piece <= count; ++piece) {
        while (input.records < piece * records) {
            const RawRead got = rawInputNext(input, record, stamp);
            if (got == RawRead::end) {
                errno = input.error;
                return false;
            }
        }
        ends.push_back(input.bytesRead - (input.end - input.begin));
    }
    return true;
}

const unsigned char* rawInputNextBuffered(RawInput& input) {
    if (input.resync || input.trailingHashes != 0 || input.end - input.begin < rawRecordSize) {
        return nullptr;
    }
    const unsigned char* const here = input.buffer.data() + input.begin;
    if (std::memcmp(here, syncMarker.data(), syncMarker.size()) == 0) {
        return nullptr;
    }
    // No read since the record before: the time is that read's.
    input.heldStamp = input.stamp;
    input.begin += rawRecordSize;
    if (input.outOfStepRecord == 0) {
        checkInStep(input, here);
    }
    ++input.records;
    return here;
}

#include "simulateFlux.hpp"

#include "errorOutput.hpp"
#include "fileDescriptor.hpp"
#include "handoff.hpp"
#include "rawFolder.hpp"
#include "settings.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

int cptFile = 1;
int cptData = 0;

namespace {

constexpr std::size_t inputBufferSize = 128 * 1024;
// Rows are the owner's alone to write, whatever the umask: in a shared folder another user could
// otherwise cut a block short while it is written.
constexpr mode_t rawFileMode = 0644;

// File numbers passed over this run, since another user's file held them.
int cptNumbersSkipped = 0;

// The status line's counts: the blocks appended so far, and those the consumer is done with.
void statusTick(RawInput& input, std::int64_t now) {
    liveStatusTick(*input.status, input.records,
                   static_cast<std::uint32_t>(cptFile - 1 - cptNumbersSkipped),
                   cptBlocksDone.load(std::memory_order_relaxed), now);
}

// Bytes in batchWaitMillis that make a flood: about 80 records, eight times the live rate.
constexpr std::uint64_t batchBytes = 2048;

// ready: the input has bytes, or has ended; probe: the batch wait of a trickle is over, and
// whether bytes came is for the read to find out; again: call again; idle: wakeAt came.
enum class Wait { ready, probe, again, idle };

// The poll timeout that wakeAt leaves of limit (-1: none).
int timeoutUntilWake(const RawInput& input, int limit) {
    if (input.wakeAt == 0) {
        return limit;
    }
    const std::int64_t left = std::max<std::int64_t>(input.wakeAt - millis(), 0);
    return limit < 0 ? static_cast<int>(std::min<std::int64_t>(left, INT32_MAX))
                     : static_cast<int>(std::min<std::int64_t>(limit, left));
}

// Sleeps until the input has bytes, a stop is asked for, or wakeAt comes; while the input
// trickles, then lets a batch collect.
Wait rawInputWait(RawInput& input) {
    const bool batch = !input.flooding && !input.regularFile;
    if (!(batch && input.trickling)) {
        pollfd fds[2] = {{input.stopFd, POLLIN, 0}, {input.fd, POLLIN, 0}};
        const int ready = ::poll(
            fds, 2, timeoutUntilWake(input, input.status != nullptr ? liveStatusPeriodMillis : -1));
        if (ready == 0) {
            const std::int64_t now = millis();
            if (input.status != nullptr) {
                statusTick(input, now);
            }
            return input.wakeAt != 0 && now >= input.wakeAt ? Wait::idle : Wait::again;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                return Wait::again;
            }
            input.error = errno;
            input.ended = true;
            return Wait::ready;
        }
        if (fds[0].revents != 0) {
            // A stop ends acquisition as the end of the input would.
            input.ended = true;
            input.stopped = true;
            return Wait::ready;
        }
        if (!batch || (fds[1].revents & POLLIN) == 0) {
            return Wait::ready; // a flood, or an end or a hang-up, is read at once
        }
    }
    // The batch wait, on the stop pipe alone. Right after a batch it may go past wakeAt:
    // rowHoldMillis leaves room for one batch wait more, and a read, which writes the rows that
    // are due, follows. After anything else (a first byte, a read that found nothing, or one that
    // gave way to another reader) reads may have been further apart, and it stops at wakeAt.
    pollfd stop{input.stopFd, POLLIN, 0};
    const bool trickled = input.trickling;
    input.trickling = false;
    const int wait = trickled ? batchWaitMillis : timeoutUntilWake(input, batchWaitMillis);
    if (::poll(&stop, input.stopFd >= 0 ? 1 : 0, wait) > 0) {
        input.ended = true;
        input.stopped = true;
        return Wait::ready;
    }
    return trickled ? Wait::probe : Wait::ready; // an interrupted wait reads at once, too
}

// Books the got bytes of a read that had space for more: the time, the status line, and whether
// the input floods.
void rawInputTake(RawInput& input, std::size_t got, std::size_t space) {
    input.end += got;
    input.bytesRead += got;
    ++input.reads;
    input.stamp = millis();
    if (input.status != nullptr) {
        input.status->bytesRead = input.bytesRead;
        statusTick(input, input.stamp);
    }
    input.windowBytes += got;
    if (got == space) {
        input.flooding = true; // more may wait: read again at once
    } else if (input.stamp - input.windowStart >= batchWaitMillis) {
        input.flooding = input.windowBytes >= batchBytes;
        input.windowStart = input.stamp;
        input.windowBytes = 0;
    }
    // The next batch wait may begin at once only where a read can tell that nothing came.
    input.trickling = !input.flooding && (input.nonBlocking || input.countable);
}

// One read into the buffer, after a wait when the input is watched; probe: no byte may have
// come. Sets ended, error and hungUp as the read tells.
void rawInputRead(RawInput& input, bool watched, bool probe) {
    const std::size_t space = std::min(input.buffer.size() - input.end, input.readLimit);
    std::size_t room = space;
    unsigned char* const at = input.buffer.data() + input.end;
    ssize_t got = 0;
    if (!watched || input.nonBlocking || input.regularFile) {
        got = ::read(input.fd, at, room);
    } else {
        // Blocking, and maybe shared: no more than is there, and a read left waiting by another
        // reader is interrupted, to wait on the stop pipe again. Once the guard's reads fail at
        // once instead of waiting, a read takes what is there by itself: no count first.
        int count = 0;
        if (input.countable && !input.guard.failsAtOnce &&
            ::ioctl(input.fd, FIONREAD, &count) == 0) {
            if (count > 0) {
                room = std::min(room, static_cast<std::size_t>(count));
            } else if (probe) {
                return; // nothing came: wait for a first byte
            }
        }
        got = readGuardRead(input.guard, input.fd, at, room);
    }
    if (got > 0) {
        rawInputTake(input, static_cast<std::size_t>(got), space);
    } else if (got == 0) {
        // A raw line returns 0 only once it has hung up.
        input.hungUp = input.deviceLine;
        input.ended = true;
    } else if (errno == EIO && input.deviceLine) {
        input.hungUp = true;
        input.ended = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        input.trickling = false; // nothing there, or taken by another reader: wait again
    } else {
        input.error = errno;
        input.ended = true;
    }
}

enum class Fill { ok, ended, idle };

// Reads until at least need bytes are buffered or the input has ended.
Fill rawInputFill(RawInput& input, std::size_t need) {
    const bool watched = input.stopFd >= 0 || input.wakeAt != 0 || input.nonBlocking;
    while (input.end - input.begin < need) {
        if (input.ended) {
            return Fill::ended;
        }
        if (input.buffer.size() - input.begin < need) {
            std::memmove(input.buffer.data(), input.buffer.data() + input.begin,
                         input.end - input.begin);
            input.end -= input.begin;
            input.begin = 0;
        }
        bool probe = false;
        if (watched) {
            const Wait waited = rawInputWait(input);
            if (waited == Wait::idle) {
                return Fill::idle;
            }
            if (waited == Wait::again) {
                continue;
            }
            probe = waited == Wait::probe;
        }
        if (input.ended) {
            return Fill::ended;
        }
        rawInputRead(input, watched, probe);
    }
    return Fill::ok;
}

// The longest 64-bit number, "-9223372036854775808", and the comma after a timestamp fit.
static_assert(maxNumberText >= 20 + 1);

char* appendNumber(char* out, std::int64_t value) {
    return std::to_chars(out, out + maxNumberText, value).ptr;
}

// "0000", "0001", ... "9999": four digits at a time, the first in the lowest byte.
constexpr auto fourDigits = [] {
    std::array<std::uint32_t, 10000> table{};
    for (std::uint32_t i = 0; i < 10000; ++i) {
        const std::uint32_t digits[4] = {i / 1000, i / 100 % 10, i / 10 % 10, i % 10};
        for (unsigned k = 0; k < 4; ++k) {
            table[i] |= (digits[k] + '0') << (8 * k);
        }
    }
    return table;
}();

// The eight decimal digits of a value below 10^8, leading zeros included, as text in one word
// whose lowest byte holds the first digit.
std::uint64_t eightDigits(std::uint32_t value) {
    return fourDigits[value / 10000] | std::uint64_t{fourDigits[value % 10000]} << 32;
}

// The widest captor magnitude has seven digits: one word holds it.
static_assert(maxCaptorText == 8 && std::uint32_t{1} << (8 * sampleWidth - 1) < 100000000);

// A captor value in decimal, as to_chars writes it. The sign and the digits go without a
// branch: the sign is always stored and kept only when negative, and all eight bytes of the
// digits are stored, so that up to maxCaptorText + 1 bytes at out may change. The count of
// digits comes from the text itself: its leading zeros are the low bytes that hold '0', all but
// the last byte, which is the units.
char* appendCaptor(char* out, std::int32_t value) {
    const bool negative = value < 0;
    *out = '-';
    out += negative;
    const auto bits = static_cast<std::uint32_t>(value);
    const std::uint32_t magnitude = negative ? 0u - bits : bits;
    const std::uint64_t digits = eightDigits(magnitude);
    // Every byte is a digit, at least '0': less '0' each holds its value, with no borrow.
    constexpr std::uint64_t units = std::uint64_t{1} << 56;
    const unsigned zeroBits =
        static_cast<unsigned>(std::countr_zero((digits - 0x3030303030303030u) | units)) & ~7u;
    std::uint64_t text = digits >> zeroBits;
    if constexpr (std::endian::native == std::endian::big) {
        text = __builtin_bswap64(text);
    }
    std::memcpy(out, &text, sizeof text);
    return out + 8 - zeroBits / 8;
}

} // namespace

RawInput rawInputOpen(int fd) {
    RawInput input;
    input.fd = fd;
    input.buffer.resize(inputBufferSize);
    const int flags = ::fcntl(fd, F_GETFL);
    input.nonBlocking = flags >= 0 && (flags & O_NONBLOCK) != 0;
    struct stat info {};
    input.regularFile = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    int count = 0;
    input.countable = ::ioctl(fd, FIONREAD, &count) == 0;
    return input;
}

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

// With resync, a stream that has shown no marker in this many bytes (two blocks' worth, about
// 4 s at 250 records a second) is said to, while it runs.
constexpr std::uint64_t noMarkerBytes = 2 * 500 * rawRecordSize;

// With resync: the records between the markers, and the bytes dropped to stay in step with them.
RawRead rawInputNextResync(RawInput& input, const unsigned char*& record, std::int64_t& stamp) {
    const std::string_view marker = syncMarker;
    for (;;) {
        if (!input.aligned) {
            const Fill filled = rawInputFill(input, marker.size());
            if (filled == Fill::idle) {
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
                    filled == Fill::ended ? held.size()
                                          : held.size() - std::min(held.size(), marker.size() - 1);
                input.dropped += drop;
                input.begin += drop;
                if (filled == Fill::ended) {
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
            input.dropped += at;
            input.begin += at;
            input.aligned = true;
        }
        Fill filled = rawInputFill(input, rawRecordSize);
        if (filled == Fill::idle) {
            input.wentIdle = true;
            return RawRead::idle;
        }
        if (filled == Fill::ended) {
            // A final fragment is dropped, and counted: all of it but a whole marker it starts
            // with, which only keeps the stream in step.
            const std::string_view rest(
                reinterpret_cast<const char*>(input.buffer.data() + input.begin),
                input.end - input.begin);
            input.dropped +=
                rest.substr(0, marker.size()) == marker ? rest.size() - marker.size() : rest.size();
            input.begin = input.end;
            input.stampHeld = false;
            return RawRead::end;
        }
        const unsigned char* here = input.buffer.data() + input.begin;
        if (std::memcmp(here, marker.data(), marker.size()) == 0) {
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
        if (filled == Fill::idle) {
            input.wentIdle = true;
            return RawRead::idle;
        }
        input.stampHeld = false;
        here = input.buffer.data() + input.begin;
        int trailing = 0;
        const int cut = markerInside(here, input.end - input.begin, trailing);
        if (cut != 0) {
            // The record the marker cuts into is not written.
            input.dropped += static_cast<std::uint64_t>(cut);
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
    Fill filled = rawInputFill(input, rawRecordSize);
    if (filled == Fill::idle) {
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
    if (filled == Fill::ended) {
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
        if (filled == Fill::idle) {
            input.stampHeld = true;
            input.wentIdle = true;
            return RawRead::idle;
        }
        input.stampHeld = false;
        if (filled == Fill::ended) {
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

RowFormat rowFormatFromSettings() {
    RowFormat format;
    format.last = maxInArray(selectionCaptors.data(), sizeSelectionArray);
    for (int captor = 1; captor <= captorCount; ++captor) {
        if (intInArray(captor, selectionCaptors.data(), sizeSelectionArray) == 0) {
            format.captors[format.count++] = captor;
        }
    }
    format.everyCaptor = format.count == captorCount && format.last == captorCount;
    return format;
}

namespace {

// Captors captor to captorCount of a row of every captor, each followed by its separator.
template <int captor> char* appendEveryCaptor(char* out, const unsigned char* record) {
    out = appendCaptor(out, decodeCaptor(record, captor));
    if constexpr (captor == captorCount) {
        *out++ = '\n';
        return out;
    } else {
        *out++ = ',';
        return appendEveryCaptor<captor + 1>(out, record);
    }
}

} // namespace

char* formatRow(RowFormat& format, char* out, std::int64_t stamp, const unsigned char* record) {
    if (stamp != format.stamp || format.stampLength == 0) {
        char* end = appendNumber(format.stampText, stamp);
        *end++ = ',';
        format.stamp = stamp;
        format.stampLength = static_cast<unsigned>(end - format.stampText);
    }
    std::memcpy(out, format.stampText, sizeof format.stampText);
    out += format.stampLength;
    if (format.everyCaptor) {
        return appendEveryCaptor<1>(out, record);
    }
    for (int i = 0; i < format.count; ++i) {
        const int captor = format.captors[i];
        out = appendCaptor(out, decodeCaptor(record, captor));
        *out++ = captor == format.last ? '\n' : ',';
    }
    return out;
}

bool rawDataFileOpen(RawDataFile& file, const std::string& name, std::string* err) {
    // O_EXCL: never a file that is already there, and never through a link. Whatever is not a
    // regular file would never give its rows back for analysis.
    const RawFileAt raw = rawFolderEntry(name.c_str());
    file.descriptor.close();
    file.used = 0;
    file.format = rowFormatFromSettings();
    file.othersFile = false;
    file.replacedSize = -1;
    const auto refuse = [err](std::string reason) {
        if (err != nullptr) {
            *err = std::move(reason);
        }
        errno = EEXIST;
        return false;
    };
    // A few rounds, for an entry that comes or goes between the look and the creation.
    for (int round = 0; round < 4; ++round) {
        file.descriptor = FileDescriptor(::openat(
            raw.dirFd, raw.name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, rawFileMode));
        if (file.descriptor.fd >= 0) {
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
        struct stat info {};
        if (::fstatat(raw.dirFd, raw.name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            return false;
        }
        if (info.st_uid != ::geteuid()) {
            file.othersFile = true;
            return refuse("owned by another user (uid " + std::to_string(info.st_uid) + ")");
        }
        if (S_ISLNK(info.st_mode)) {
            return refuse("a symbolic link");
        }
        if (!S_ISREG(info.st_mode)) {
            return refuse("not a regular file");
        }
        if (::unlinkat(raw.dirFd, raw.name, 0) != 0 && errno != ENOENT) {
            return false;
        }
        file.replacedSize = static_cast<std::int64_t>(info.st_size);
    }
    return refuse("keeps changing");
}

bool rawDataFileFlush(RawDataFile& file) {
    const bool written =
        writeAll(file.descriptor.fd, std::string_view(file.rows.data(), file.used));
    file.used = 0;
    if (file.recording != nullptr) {
        bdfRecordingFlush(*file.recording);
    }
    return written;
}

bool rawDataFileClose(RawDataFile& file) {
    const bool written =
        writeAllAndClose(file.descriptor, std::string_view(file.rows.data(), file.used));
    file.used = 0;
    return written;
}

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
    if (file.recording != nullptr) {
        bdfRecordingAdd(*file.recording, record, stamp, input.dropped);
    }
    return true;
}

namespace {

// The next record when it is plainly one, already buffered: not after a marker's first signs,
// and not a marker itself. Takes it as rawInputNext would; nullptr, and nothing taken, when
// rawInputNext has more to do.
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

} // namespace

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
        if (file.recording != nullptr) {
            bdfRecordingAdd(*file.recording, record, input.stamp, input.dropped);
        }
    }
    return true;
}

AcqStatus simulateFlux(int inputFd, int stopFd, LiveStatus* liveStatus) {
    AcqInput source;
    source.fd = inputFd;
    return acquire(source, stopFd, liveStatus);
}

namespace {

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

// Opens the raw data file of cptFile, or of the next number free of another user's file, and
// names it; says why on standard error when it cannot.
bool openNextRawDataFile(RawDataFile& file, std::string& name) {
    for (;;) {
        name = createNewRawDataFileName();
        std::string why;
        if (rawDataFileOpen(file, name, &why)) {
            if (file.replacedSize > 0) {
                // The unfinished block an earlier run left, never analysed: said once, as it goes.
                reportFileError(
                    name, "replaces the unfinished block an earlier run left there (" +
                              countText(static_cast<std::uint64_t>(file.replacedSize), "byte") +
                              ", never analysed)");
            }
            return true;
        }
        if (!file.othersFile) {
            if (why.empty()) {
                why = std::strerror(errno);
            }
            reportFileError(name, why);
            return false;
        }
        // Left alone, and said once: the block goes to the next number, which the hand-off
        // carries to the consumer.
        const std::string_view entry = std::string_view(name).substr(name.rfind('/') + 1);
        if (rawFolderFirstMention(entry)) {
            reportFileError(name, why + "; left alone, the block goes to the next number");
        }
        ++cptFile;
        ++cptNumbersSkipped;
    }
}

// Says in the recording how the input ended, and ends it; false when it could not be written
// (said). A recording that got nothing is removed.
bool finishRecording(const AcqInput& source, const RawInput& input) {
    BdfRecording& recording = *source.recording;
    if (recording.error != 0) {
        return false; // said when it happened; the file stays for the repair
    }
    bdfRecordingNoteDropped(recording, input.dropped);
    if (input.hungUp) {
        bdfRecordingNote(recording, bdfTextHungUp);
    }
    if (input.stopped) {
        bdfRecordingNote(recording, bdfTextStopped);
    }
    if (recording.samples() == 0 && recording.pending.empty()) {
        ::unlink(recording.path.c_str());
        reportFileError(recording.path, "no record came, so no recording was made");
        return true;
    }
    if (!bdfRecordingFinish(recording)) {
        reportFileError(recording.path, errno);
        return false;
    }
    return true;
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
    RawDataFile file;
    file.recording = source.recording;
    std::string name;
    AcqStatus status = AcqStatus::end;
    cptNumbersSkipped = 0;
    if (!openNextRawDataFile(file, name)) {
        status = AcqStatus::cantCreate;
    } else {
        // The last element appended: the next one goes right after it.
        QueueElement* tail = firstRawDataQueue;
        std::uint32_t appended = 0;
        for (;;) {
            input.wakeAt = file.used > 0 ? file.pendingSince + rowHoldMillis : 0;
            if (!writeRawData(input, file, nRow - cptData)) {
                break;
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
            // The file is complete on disk before any wait for the consumer.
            if (!rawDataFileClose(file)) {
                reportFileError(name, errno);
                status = AcqStatus::writeError;
                break;
            }
            const bool stopped = !handoffWaitForBacklog(appended, stopFd, source.chore);
            cptData = 0;
            const std::uint64_t inputEnd = input.bytesRead - (input.end - input.begin);
            tail =
                handoffAppend(tail, name.c_str(), static_cast<int>(name.size()), cptFile, inputEnd);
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
        if (leftOpen && !rawDataFileClose(file)) {
            reportFileError(name, errno);
            status = AcqStatus::writeError;
        }
        if (totals != nullptr && leftOpen) {
            totals->lastFile = name;
            totals->rowsLeft = cptData;
        }
    }
    if (source.recording != nullptr && !finishRecording(source, input)) {
        status = AcqStatus::writeError;
    }
    if (totals != nullptr) {
        totals->records = input.records;
    }
    handoffEnd();
    // The consumer still has the last blocks to analyse: the deletions it shares go meanwhile.
    while (source.chore && source.chore()) {
    }
    return status;
}

std::string createNewRawDataFileName() {
    return rawDataFilePath(cptFile);
}

std::string convertIntegerToChar(int n) {
    int digits = n < 0 ? 0 : 1; // 0 is written "0"; a negative n, outside the domain, gives ""
    for (int rest = n / 10; rest > 0; rest /= 10) {
        ++digits;
    }
    std::string text(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, n /= 10) {
        text[static_cast<std::size_t>(i)] = static_cast<char>('0' + n % 10);
    }
    return text;
}

int intInArray(int value, const int* array, int length) {
    for (int i = 0; i < length; ++i) {
        if (array[i] == value) {
            return 0;
        }
    }
    return -1;
}

int maxInArray(const int* array, int length) {
    int largest = 0;
    for (int i = 0; i < length; ++i) {
        largest = std::max(largest, array[i]);
    }
    return largest;
}

std::int64_t millis() {
    std::timespec now{};
    std::timespec_get(&now, TIME_UTC);
    return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

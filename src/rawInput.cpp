#include "rawInput.hpp"

#include "handoff.hpp"
#include "liveStatus.hpp"
#include "rawDataFile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t inputBufferSize = 128 * 1024;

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

} // namespace

RawFill rawInputFill(RawInput& input, std::size_t need) {
    const bool watched = input.stopFd >= 0 || input.wakeAt != 0 || input.nonBlocking;
    while (input.end - input.begin < need) {
        if (input.ended) {
            return RawFill::ended;
        }
        // Each read has half the buffer at least: a live input is then drained by every read,
        // and a read's time is that of its last record, which the recording's clock relies on.
        if (input.begin > 0 && input.buffer.size() - input.end < input.buffer.size() / 2) {
            std::memmove(input.buffer.data(), input.buffer.data() + input.begin,
                         input.end - input.begin);
            input.end -= input.begin;
            input.begin = 0;
        }
        bool probe = false;
        if (watched) {
            const Wait waited = rawInputWait(input);
            if (waited == Wait::idle) {
                return RawFill::idle;
            }
            if (waited == Wait::again) {
                continue;
            }
            probe = waited == Wait::probe;
        }
        if (input.ended) {
            return RawFill::ended;
        }
        rawInputRead(input, watched, probe);
    }
    return RawFill::ok;
}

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

std::int64_t millis() {
    std::timespec now{};
    std::timespec_get(&now, TIME_UTC);
    return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

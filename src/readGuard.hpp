// Reads of a blocking descriptor shared with another reader: the bytes a wake-up announced may be
// gone by the time of the read, which would then wait for the next ones. The guard interrupts
// such a read after a short while, so that the caller can look at its stop pipe again.
//
// DESIGN: where the kernel can fail a read instead of letting it wait (a pipe read with
// RWF_NOWAIT), that read is used, and answers EAGAIN when the bytes are gone. Elsewhere (a
// terminal) the interruption is a signal from a timer aimed at the reading thread (Linux's
// SIGEV_THREAD_ID), caught by a handler that does nothing and does not restart the read. Where
// that timer cannot be made, reads go unguarded: a read left waiting then lasts until the next
// byte or the end of the input. The guard never interrupts a read that is bringing bytes.
#pragma once

#include <cstddef>
#include <ctime>
#include <sys/types.h>

/// How long a guarded read may wait before it is interrupted.
inline constexpr int readGuardMillis = 10;

/// The timer of one reading thread, made on its first guarded read.
struct ReadGuard {
    timer_t timer{};
    bool made = false;
    /// The timer could not be made: reads go unguarded.
    bool failed = false;
    /// The descriptor has no read that fails instead of waiting: reads go through the timer.
    bool waitingKind = false;
    /// A read of the descriptor has failed at once instead of waiting, or brought bytes without
    /// the timer: later reads need not be limited to what is there.
    bool failsAtOnce = false;

    ReadGuard() = default;
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ReadGuard(ReadGuard&& other) noexcept;
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ~ReadGuard();
};

/// read(2) of at most size bytes from fd that never waits long: -1 with EAGAIN when no byte is
/// there and fd can say so at once, else interrupted (-1, EINTR) once it has waited
/// readGuardMillis without a byte. Call it from one thread only: the timer aims at the thread
/// of the first call.
ssize_t readGuardRead(ReadGuard& guard, int fd, void* buffer, std::size_t size);

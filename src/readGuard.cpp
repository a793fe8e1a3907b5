/*
 * Reads a descriptor while cutting short a wait for bytes where the platform allows it.
 * readGuardRead first tries a read that fails instead of blocking; once that proves unsupported,
 * waitingKind sticks and later calls go straight to a read under a one-shot timer, made on first
 * use, whose signal breaks the wait with EINTR. If the timer cannot be made, failed sticks as well
 * and a plain read remains.
 */
#include "readGuard.hpp"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>

#if defined(__linux__) && defined(SIGEV_THREAD_ID)
#include <sys/syscall.h>
#define CAPTOR_READ_GUARD 1
#endif

namespace {

#ifdef CAPTOR_READ_GUARD
// A real-time signal no other part of the program uses.
int guardSignal() {
    return SIGRTMAX - 1;
}

// Empty, yet needed: an ignored signal would not interrupt a read, and the default action would
// end the process.
extern "C" void onGuardSignal(int) {}

// The handler, installed once for the process: no SA_RESTART, so that the read returns EINTR.
bool installHandler() {
    static std::once_flag once;
    static bool installed = false;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = onGuardSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        installed = ::sigaction(guardSignal(), &action, nullptr) == 0;
    });
    return installed;
}

bool makeTimer(ReadGuard& guard) {
    if (!installHandler()) {
        return false;
    }
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = guardSignal();
#ifdef sigev_notify_thread_id
    event.sigev_notify_thread_id = static_cast<pid_t>(::syscall(SYS_gettid));
#else
    event._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
#endif
    return ::timer_create(CLOCK_MONOTONIC, &event, &guard.timer) == 0;
}

// Zero nanoseconds disarms the timer; it_interval stays zero, so an armed timer fires once.
void setTimer(timer_t timer, long nanoseconds) {
    itimerspec when{};
    when.it_value.tv_nsec = nanoseconds;
    ::timer_settime(timer, 0, &when, nullptr);
}
#endif

} // namespace

// Clearing other.made leaves one owner, so the timer is deleted once.
ReadGuard::ReadGuard(ReadGuard&& other) noexcept
    : timer(other.timer), made(std::exchange(other.made, false)), failed(other.failed),
      waitingKind(other.waitingKind), failsAtOnce(other.failsAtOnce) {}

ReadGuard& ReadGuard::operator=(ReadGuard&& other) noexcept {
    if (this != &other) {
        // The timer held here before passes to other, whose destructor deletes it.
        std::swap(timer, other.timer);
        std::swap(made, other.made);
        std::swap(failed, other.failed);
        std::swap(waitingKind, other.waitingKind);
        std::swap(failsAtOnce, other.failsAtOnce);
    }
    return *this;
}

ReadGuard::~ReadGuard() {
#ifdef CAPTOR_READ_GUARD
    if (made) {
        ::timer_delete(timer);
    }
#endif
}

ssize_t readGuardRead(ReadGuard& guard, int fd, void* buffer, std::size_t size) {
#ifdef RWF_NOWAIT
    if (!guard.waitingKind) {
        // A read that the kernel lets fail instead of wait needs no timer.
        iovec span{buffer, size};
        // Offset -1 reads at the current position and advances it, as read does.
        const ssize_t got = ::preadv2(fd, &span, 1, -1, RWF_NOWAIT);
        if (got >= 0 || (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS)) {
            guard.failsAtOnce = guard.failsAtOnce || got >= 0 || errno == EAGAIN;
            return got;
        }
        guard.waitingKind = true;
    }
#endif
#ifdef CAPTOR_READ_GUARD
    if (!guard.made && !guard.failed) {
        guard.made = makeTimer(guard);
        guard.failed = !guard.made;
    }
    if (guard.made) {
        // tv_nsec must stay below one second: 10 ms gives 10000000.
        static_assert(readGuardMillis < 1000);
        setTimer(guard.timer, readGuardMillis * 1000000L);
        const ssize_t got = ::read(fd, buffer, size);
        // Disarming may overwrite errno, which the caller needs to tell EINTR from a real failure.
        const int err = errno;
        setTimer(guard.timer, 0);
        errno = err;
        return got;
    }
#endif
    return ::read(fd, buffer, size);
}

#include "errorOutput.hpp"

#include "fileDescriptor.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int errorFd = STDERR_FILENO;
bool errorTerminal = false;
// Set once by main, before the threads start, and only read after that.
std::string programName = "captorpipe";
MessageWait messageWait = MessageWait::bounded;
// Messages come from both threads; one at a time, so that they never interleave.
std::mutex errorLock;
// Set once a message was dropped for lack of room: later ones are not waited for either, until
// standard error takes one whole again.
bool errorStalled = false;

// The terminal's width, as the status line last read it; for the erasing on a dumb terminal.
std::atomic<int> terminalColumns{80};
bool terminalDumb = false;

void appendEscaped(std::string& out, unsigned char byte) {
    constexpr const char* digits = "0123456789abcdef";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0xf];
}

std::int64_t monotonicMillis() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// text with \xHH for each byte not part of a well-formed UTF-8 sequence, and for the control
// characters too when controls is set; a backslash as \\.
std::string escaped(std::string_view text, bool controls) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const std::size_t length = utf8SequenceLength(text.substr(at));
        // U+0080 to U+009F, the C1 controls, are 0xc2 0x80 to 0xc2 0x9f.
        const bool control =
            controls &&
            ((length == 1 && (byte < 0x20 || byte == 0x7f)) ||
             (length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[at + 1]) < 0xa0));
        if (length == 0 || control) {
            for (std::size_t i = 0; i < std::max<std::size_t>(length, 1); ++i) {
                appendEscaped(out, static_cast<unsigned char>(text[at + i]));
            }
            at += std::max<std::size_t>(length, 1);
        } else if (byte == '\\') {
            out += "\\\\";
            ++at;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

} // namespace

std::size_t utf8SequenceLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    const std::size_t length = lead < 0x80   ? 1
                               : lead < 0xc2 ? 0
                               : lead < 0xe0 ? 2
                               : lead < 0xf0 ? 3
                               : lead < 0xf5 ? 4
                                             : 0;
    if (length == 0 || length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) {
            return 0;
        }
    }
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    if ((lead == 0xe0 && byte(1) < 0xa0) || (lead == 0xed && byte(1) >= 0xa0) ||
        (lead == 0xf0 && byte(1) < 0x90) || (lead == 0xf4 && byte(1) >= 0x90)) {
        return 0;
    }
    return length;
}

std::string escapeName(std::string_view text) {
    return escaped(text, true);
}

std::string utf8Escaped(std::string_view text) {
    return escaped(text, false);
}

std::string shellQuoted(std::string_view text) {
    constexpr std::string_view plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                       "0123456789_./+-,:@%=";
    if (!text.empty() && text.find_first_not_of(plain) == std::string_view::npos) {
        return std::string(text);
    }
    const std::string escaped = escapeName(text);
    const bool literal = escaped == text;
    std::string out = literal ? "'" : "$'";
    for (char c : escaped) {
        if (c == '\'') {
            out += literal ? "'\\''" : "\\'";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

void errorOutputOpen() {
    errorTerminal = ::isatty(STDERR_FILENO) == 1;
    const char* term = std::getenv("TERM");
    terminalDumb = term == nullptr || *term == '\0' || std::string_view(term) == "dumb";
    struct stat info {};
    if (::fstat(STDERR_FILENO, &info) != 0 || S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) {
        return;
    }
    const int own = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
        errorFd = own; // for the life of the process
    }
    // Otherwise (a socket, no /proc) descriptor 2 is polled before each write.
}

int errorOutputFd() {
    return errorFd;
}

bool errorOutputIsTerminal() {
    return errorTerminal;
}

bool errorOutputIsDumb() {
    return terminalDumb;
}

std::string errorOutputEraseLine() {
    if (!terminalDumb) {
        return "\r\033[K";
    }
    // Spaces over the whole line but its last column, which would wrap on some terminals.
    const int columns = terminalColumns.load(std::memory_order_relaxed);
    std::string erase(static_cast<std::size_t>(std::max(columns - 1, 0)) + 2, ' ');
    erase.front() = '\r';
    erase.back() = '\r';
    return erase;
}

void errorOutputSetWidth(int columns) {
    terminalColumns.store(std::max(columns, 1), std::memory_order_relaxed);
}

bool writeWithin(int fd, std::string_view data, int waitMillis) {
    const int flags = ::fcntl(fd, F_GETFL);
    const bool mayBlock = flags < 0 || (flags & O_NONBLOCK) == 0;
    const std::int64_t deadline = monotonicMillis() + waitMillis;
    while (!data.empty()) {
        if (mayBlock) {
            pollfd ready{fd, POLLOUT, 0};
            const int left =
                static_cast<int>(std::max<std::int64_t>(deadline - monotonicMillis(), 0));
            const int got = ::poll(&ready, 1, left);
            if (got == 0 || (got < 0 && errno != EINTR)) {
                return false;
            }
            if (got < 0 || (ready.revents & POLLOUT) == 0) {
                if ((ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                    return false;
                }
                continue;
            }
        }
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written > 0) {
            data.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || mayBlock) {
            return false; // EPIPE among them: a reader gone takes nothing more
        }
        const int left = static_cast<int>(std::max<std::int64_t>(deadline - monotonicMillis(), 0));
        if (left == 0) {
            return false;
        }
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, left) == 0) {
            return false;
        }
    }
    return true;
}

void errorOutputSetProgram(std::string_view name, MessageWait wait) {
    programName = name;
    messageWait = wait;
}

void reportError(std::string_view message) {
    // On a terminal the live status may hold the line: the message takes its place.
    std::string line = errorOutputIsTerminal() ? errorOutputEraseLine() : "";
    line.append(programName);
    line.append(": ");
    line.append(escapeName(message));
    line.push_back('\n');
    errorOutputWrite(line);
}

void reportFileError(std::string_view file, int err) {
    reportFileError(file, std::strerror(err));
}

void reportFileError(std::string_view file, std::string_view reason) {
    std::string message(file);
    message.append(": ");
    message.append(reason);
    reportError(message);
}

void errorOutputWrite(std::string_view text, int fd) {
    const std::lock_guard<std::mutex> hold(errorLock);
    if (messageWait == MessageWait::untilTaken) {
        // Nothing to do about a failure: standard error is where it would be said.
        (void)writeAll(fd < 0 ? errorFd : fd, text);
        return;
    }
    errorStalled = !writeWithin(fd < 0 ? errorFd : fd, text, errorStalled ? 0 : messageWaitMillis);
}

bool errorOutputTryWrite(int fd, std::string_view text) {
    const std::unique_lock<std::mutex> hold(errorLock, std::try_to_lock);
    return hold.owns_lock() && writeWithin(fd, text, 0);
}

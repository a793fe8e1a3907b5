#include "fileGestion.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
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

std::int64_t monotonicMillis() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

} // namespace

void errorOutputOpen() {
    errorTerminal = ::isatty(STDERR_FILENO) == 1;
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
    std::string line = errorOutputIsTerminal() ? "\r\033[K" : "";
    line.append(programName);
    line.append(": ");
    line.append(message);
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

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void appendFixed(std::string& out, double value) {
    // The widest fixed-point double: 309 integer digits, a sign, a point and 6 decimals.
    char text[330];
    auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
    out.append(text, result.ptr);
}

FileDescriptor::~FileDescriptor() {
    if (fd >= 0) {
        ::close(fd);
    }
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        close();
        fd = other.release();
    }
    return *this;
}

bool FileDescriptor::close() {
    const int owned = release();
    return owned < 0 || ::close(owned) == 0;
}

int FileDescriptor::release() {
    const int owned = fd;
    fd = -1;
    return owned;
}

bool closeKeepingError(FileDescriptor& file, bool written) {
    const int writeErr = errno;
    const bool closed = file.close();
    if (!written) {
        errno = writeErr; // the first failure's, whatever the close did
        return false;
    }
    return closed;
}

bool writeAllAndClose(FileDescriptor& file, std::string_view data) {
    return closeKeepingError(file, writeAll(file.fd, data));
}

namespace {

bool isPipeOrSocket(mode_t mode) {
    return S_ISFIFO(mode) || S_ISSOCK(mode);
}

constexpr std::string_view notAFile = "a FIFO or a socket; result lines are only written to files";

} // namespace

int resultFileOpen(const char* fileName) {
    struct stat info {};
    if (::stat(fileName, &info) == 0 && isPipeOrSocket(info.st_mode)) {
        reportFileError(fileName, notAFile);
        return -1;
    }
    // Non-blocking, so that a FIFO put there meanwhile fails at once instead of waiting for a
    // reader; blocking again once it is known to be a file.
    FileDescriptor file(
        ::open(fileName, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0666));
    if (file.fd < 0) {
        if (errno == ENXIO) {
            reportFileError(fileName, notAFile);
        } else {
            reportFileError(fileName, errno);
        }
        return -1;
    }
    if (::fstat(file.fd, &info) != 0) {
        reportFileError(fileName, errno);
        return -1;
    }
    if (isPipeOrSocket(info.st_mode)) {
        reportFileError(fileName, notAFile);
        return -1;
    }
    const int flags = ::fcntl(file.fd, F_GETFL);
    if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        reportFileError(fileName, errno);
        return -1;
    }
    return file.release();
}

std::string resultLineText(const double* values, int valueCount) {
    std::string line;
    for (int i = 0; i < valueCount; ++i) {
        appendFixed(line, values[i]);
        line.append(i < valueCount - 1 ? " , " : "\n");
    }
    return line;
}

bool writeDataInFile(const char* fileName, const double* values, int valueCount) {
    const std::string line = resultLineText(values, valueCount);
    FileDescriptor file(resultFileOpen(fileName));
    if (file.fd < 0) {
        return false;
    }
    struct stat before {};
    const bool sized = ::fstat(file.fd, &before) == 0 && S_ISREG(before.st_mode);
    bool written = writeAll(file.fd, line);
    if (!written && sized) {
        // Leave no partial line behind for the next append to run into.
        const int err = errno;
        [[maybe_unused]] int ignored = ::ftruncate(file.fd, before.st_size);
        errno = err;
    }
    if (!closeKeepingError(file, written)) {
        reportFileError(fileName, errno);
        return false;
    }
    return true;
}

namespace {

// Reads fd from where it stands to its end; false with errno set when a read fails.
bool readToEnd(int fd, std::string& text) {
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return got == 0;
        }
        text.append(chunk, static_cast<std::size_t>(got));
    }
}

// Where text is left after dropCount reads of at most 255 characters, each ending after a line
// feed, as fgets into 256 bytes reads.
std::size_t afterDroppedReads(std::string_view text, int dropCount) {
    std::size_t at = 0;
    for (int i = 0; i < dropCount && at < text.size(); ++i) {
        const std::size_t limit = std::min(text.size(), at + 255);
        const std::size_t lineEnd = text.find('\n', at);
        at = lineEnd < limit ? lineEnd + 1 : limit;
    }
    return at;
}

} // namespace

bool clearRawData(int dropCount) {
    FileDescriptor source(::open("rawData.csv", O_RDONLY | O_CLOEXEC));
    if (source.fd < 0) {
        return false;
    }
    std::string content;
    if (!readToEnd(source.fd, content)) {
        reportFileError("rawData.csv", errno);
        return false;
    }
    source.close();
    const std::string_view rest =
        std::string_view(content).substr(afterDroppedReads(content, dropCount));

    FileDescriptor target(::open("newFile.csv", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (target.fd < 0) {
        reportFileError("newFile.csv", errno);
        return false;
    }
    // The new content is complete on disk before it takes the old name, in one step.
    if (!writeAllAndClose(target, rest) || std::rename("newFile.csv", "rawData.csv") != 0) {
        reportFileError("newFile.csv", errno);
        std::remove("newFile.csv");
        return false;
    }
    return true;
}

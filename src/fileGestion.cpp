#include "fileGestion.hpp"

#include "errorOutput.hpp"
#include "fileDescriptor.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void appendFixed(std::string& out, double value) {
    // The widest fixed-point double: 309 integer digits, a sign, a point and 6 decimals.
    char text[330];
    auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
    out.append(text, result.ptr);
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

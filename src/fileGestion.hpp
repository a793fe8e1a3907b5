// Result files, the raw file trimming utility, and the small file helpers the other modules share.
#pragma once

#include <array>
#include <string>
#include <string_view>

/// One value per captor, captor 1 first.
using ResultRecord = std::array<double, 8>;

/// Prints "captorpipe: <file>: <reason>" on standard error, the reason from strerror(err).
void reportFileError(std::string_view file, int err);
void reportFileError(std::string_view file, std::string_view reason);

/// Writes all of data to fd, going on after short writes and interruptions; false with errno
/// set when the system refuses the rest.
bool writeAll(int fd, std::string_view data);

/// Appends value as printf's "%f" would write it in the C locale, whatever the locale is.
void appendFixed(std::string& out, double value);

/// Owns a descriptor and closes it at the end of its scope.
struct FileDescriptor {
    int fd = -1;
    FileDescriptor() = default;
    explicit FileDescriptor(int owned) : fd(owned) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();
    /// Closes now; false with errno set when the close reports an error.
    bool close();
};

/// Opens a result file for appending, creating it if missing. A FIFO or a socket is refused, so
/// that a reader that never comes cannot hold the analysis up; devices are written as files are.
/// On failure says why on standard error and answers -1.
int resultFileOpen(const char* fileName);

/// Appends one line of valueCount values, " , " between them, to fileName, opened anew for the
/// line. On failure says why on standard error and answers false.
bool writeDataInFile(const char* fileName, const double* values, int valueCount);
/// The line writeDataInFile appends, line feed included.
std::string resultLineText(const double* values, int valueCount);

/// Drops the first dropCount reads of at most 255 characters from "rawData.csv" and atomically
/// replaces it with the rest. A missing "rawData.csv" leaves everything as it was.
bool clearRawData(int dropCount);

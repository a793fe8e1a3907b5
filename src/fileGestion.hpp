// Result files, the raw file trimming utility, and the small file helpers the other modules share.
#pragma once

#include <array>
#include <string>
#include <string_view>

/// The captors of a record, numbered 1 to captorCount.
inline constexpr int captorCount = 8;

/// One value per captor, captor 1 first.
using ResultRecord = std::array<double, captorCount>;

/// The result files, in the working directory, and the order a block's lines are appended in.
inline constexpr const char* powerDataFileName = "powerData.csv";
inline constexpr const char* averageDataFileName = "averageData.csv";

/// Prints "captorpipe: <file>: <reason>" on standard error, the reason from strerror(err). The
/// message goes through errorOutputFd() and waits at most messageWaitMillis for standard error to
/// take it; then it is dropped.
void reportFileError(std::string_view file, int err);
void reportFileError(std::string_view file, std::string_view reason);

/// The longest a message waits for standard error.
inline constexpr int messageWaitMillis = 1000;

/// Gives the program a descriptor of its own on standard error that never blocks: a terminal or a
/// pipe is opened again through /proc/self/fd/2 with O_NONBLOCK, which leaves the shell's
/// descriptor as it was. A file is written through descriptor 2 itself, since it never blocks and
/// a new open would not share its offset. Call once, before the threads start.
void errorOutputOpen();
/// The descriptor messages and the status line are written to; 2 until errorOutputOpen().
int errorOutputFd();
/// Whether standard error was a terminal when errorOutputOpen() ran.
bool errorOutputIsTerminal();

/// Writes text to standard error as messages are: waiting at most messageWaitMillis, and not at
/// all while an earlier message could not be written. fd, when given, stands for standard error.
void errorOutputWrite(std::string_view text, int fd = -1);
/// Writes text to fd only if it takes it at once and no message is being written meanwhile;
/// false when it was skipped or cut. For the status line, which the next redraw replaces.
bool errorOutputTryWrite(int fd, std::string_view text);

/// Writes data to fd, waiting at most waitMillis in all for it to take the bytes; what it has not
/// taken by then is dropped. A descriptor that may block is polled before each write. False when
/// some of data was not written.
bool writeWithin(int fd, std::string_view data, int waitMillis);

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

// Result files, the raw file trimming utility, and the small file helpers the other modules share.
//
// How a function says it failed, in every module:
// - A function that can fail answers bool, false when it failed. When the system refused, errno
//   says why, unless its comment says it has already reported (a report may change errno).
// - A function with more than two outcomes answers an enum class that names each of them
//   (FolderOpen, BlockOutcome, Recovery).
// - An open that hands over a descriptor answers it, or -1 as open(2) does: with errno set, or
//   after saying why where its comment says so (resultFileOpen).
// - A parse answers what it read, its refusal included (CommandLine::error).
// - A question ("whether", "true when") answers bool and is no failure either way; a lookup
//   says which value stands for no answer (rawDataFileNumber: 0).
// - Its comment says whether it reports on standard error ("says why on standard error") or
//   leaves that to its caller ("says nothing").
// These keep the answers they have always had, which their callers and tests rely on:
// - power() and average(): 1 when the line was written, 0 for an incomplete block (nothing
//   written), -1 when the line could not be written.
// - intInArray(): 0 when the value is in the array, -1 when it is not.
// - getRawDataArray(): an empty optional when there is no complete block to give.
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

/// How long a message may wait for standard error to take it.
enum class MessageWait {
    /// At most messageWaitMillis, and not at all after a message was dropped: for a program that
    /// must never be held up by a stalled standard error.
    bounded,
    /// Until it is written, as a plain write to standard error would.
    untilTaken,
};

/// Names the program in its messages ("captorpipe" until it is called) and sets how long they may
/// wait. Each program's main calls it once, before any thread starts.
void errorOutputSetProgram(std::string_view name, MessageWait wait = MessageWait::bounded);

/// Prints "<program>: <message>" on standard error. The message goes through errorOutputFd() and
/// waits at most messageWaitMillis for standard error to take it; then it is dropped.
void reportError(std::string_view message);
/// Prints "<program>: <file>: <reason>" as reportError does, the reason from strerror(err).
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
/// some of data was not written; errno tells nothing then, since running out of time sets none.
bool writeWithin(int fd, std::string_view data, int waitMillis);

/// Writes all of data to fd, going on after short writes and interruptions; false with errno
/// set when the system refuses the rest.
bool writeAll(int fd, std::string_view data);

/// Appends value as printf's "%f" would write it in the C locale, whatever the locale is.
void appendFixed(std::string& out, double value);

/// Owns a descriptor (-1: none) and closes it at the end of its scope. Moving hands it over.
struct FileDescriptor {
    int fd = -1;
    FileDescriptor() = default;
    explicit FileDescriptor(int owned) : fd(owned) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd(other.release()) {}
    /// Closes the descriptor held, then takes other's.
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();
    /// Closes now; false with errno set when the close reports an error.
    bool close();
    /// Gives the descriptor up without closing it; the caller owns it from then on.
    int release();
};

/// Closes file after a write that answered written, and answers whether both went well: a close
/// that fails, as one on NFS or a full disk may, counts as a failed write. On failure errno is
/// the first failure's: the write's, as the write left it, else the close's. Says nothing.
bool closeKeepingError(FileDescriptor& file, bool written);

/// Writes all of data to file as writeAll does, then closes it as closeKeepingError does: false
/// with errno of the first failure. Says nothing. For any file written once and closed: the
/// result lines, the trimmed raw data, a raw data file of acquisition.
bool writeAllAndClose(FileDescriptor& file, std::string_view data);

/// Opens a result file for appending, creating it if missing, and answers its descriptor, the
/// caller's to close. A FIFO or a socket is refused, so that a reader that never comes cannot
/// hold the analysis up; devices are written as files are. On failure says why on standard error
/// and answers -1.
int resultFileOpen(const char* fileName);

/// Appends one line of valueCount values, " , " between them, to fileName, opened anew for the
/// line. On failure says why on standard error and answers false.
bool writeDataInFile(const char* fileName, const double* values, int valueCount);
/// The line writeDataInFile appends, line feed included.
std::string resultLineText(const double* values, int valueCount);

/// Drops the first dropCount reads of at most 255 characters from "rawData.csv" and atomically
/// replaces it with the rest. A missing or unopenable "rawData.csv" leaves everything as it was:
/// false with errno set, and nothing said. A failure after that says why on standard error,
/// leaves "rawData.csv" as it was and answers false.
bool clearRawData(int dropCount);

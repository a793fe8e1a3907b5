// DESIGN
//
// Who owns what: while the folder is open (rawFolder), the process holds an exclusive flock on
// ../RawDataFiles itself, so that no second process can write, analyse or delete its files, one
// on the working directory, whose result files no second process may append to, and a
// descriptor on the folder's state file. Only the consumer thread (and start-up, before any thread
// exists) appends result lines, writes the state record and deletes raw data files.
//
// The state file is a text file of two lines. The first, of fixed length and rewritten in place
// by one pwrite, is the record: the number of the block whose lines are being appended, and for
// powerData.csv and averageData.csv their device, inode and size before the append. The second
// names the working directory that the folder's blocks belong to.
//
// A block's finish goes in this order: the record; the power line, then the average line; the
// deletion of the raw data file; the record cleared. A kill between any two steps leaves either
// a raw data file with no record, whose block has no line yet, or a record that names a raw data
// file still there: the next start then cuts both result files back to the recorded sizes and
// analyses the block again. Either way the block ends with its two lines, once. A failure on
// the way cuts back what was appended, and the raw data file stays.
//
// Durable finishes sync each step before the next: the record, both result files, the folder
// after the deletion. A power loss then never leaves a deleted block without its lines.
//
// Not guaranteed: a result file replaced by another between a kill and the next start is not cut
// back, since the recorded inode no longer matches (only a power line alone is); the block's
// lines then go to the new file.
// Without a readable record (the state file deleted or damaged), a power line alone is still cut
// back, but a block cut between its average line and its deletion gets its lines twice.
#include "blockRecovery.hpp"

#include "average.hpp"
#include "errorOutput.hpp"
#include "fileDescriptor.hpp"
#include "fileGestion.hpp"
#include "getArray.hpp"
#include "power.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* resultFiles[] = {powerDataFileName, averageDataFileName};
constexpr int resultFileCount = 2;
/// The record line, line feed included.
constexpr std::size_t recordSize = 128;

struct FileMark {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    /// -1: nothing to cut back (no line was appended, or not a regular file).
    std::int64_t size = -1;
};

struct BlockRecord {
    int block = 0;
    FileMark marks[resultFileCount];
};

struct FolderOwner {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::string path;
};

template <class Number> void appendNumber(std::string& text, Number value) {
    char digits[24];
    text += ' ';
    text.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

std::string recordText(const BlockRecord& record) {
    std::string text = "block";
    appendNumber(text, record.block);
    for (const FileMark& mark : record.marks) {
        appendNumber(text, mark.dev);
        appendNumber(text, mark.ino);
        appendNumber(text, mark.size);
    }
    text.resize(recordSize - 1, ' ');
    text += '\n';
    return text;
}

// Reads the next space-separated number of text; false when there is none.
template <class Number> bool takeNumber(std::string_view& text, Number& value) {
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) {
        return false;
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

bool parseRecord(std::string_view line, BlockRecord& record) {
    if (line.substr(0, 5) != "block") {
        return false;
    }
    line.remove_prefix(5);
    if (!takeNumber(line, record.block)) {
        return false;
    }
    for (FileMark& mark : record.marks) {
        if (!takeNumber(line, mark.dev) || !takeNumber(line, mark.ino) ||
            !takeNumber(line, mark.size)) {
            return false;
        }
    }
    return line.find_first_not_of(' ') == std::string_view::npos;
}

bool parseOwner(std::string_view line, FolderOwner& owner) {
    if (line.substr(0, 5) != "owner") {
        return false;
    }
    line.remove_prefix(5);
    if (!takeNumber(line, owner.dev) || !takeNumber(line, owner.ino) || line.size() < 2 ||
        line.front() != ' ') {
        return false;
    }
    owner.path = line.substr(1);
    return true;
}

// Says why on standard error when it fails.
bool writeRecord(const BlockRecord& record, bool durable) {
    const std::string text = recordText(record);
    const ssize_t written = ::pwrite(rawFolderStateFd(), text.data(), text.size(), 0);
    if (written != static_cast<ssize_t>(text.size())) {
        if (written >= 0) {
            errno = EIO;
        }
        reportFileError(blockStateName, errno);
        return false;
    }
    if (durable && ::fdatasync(rawFolderStateFd()) != 0) {
        reportFileError(blockStateName, errno);
        return false;
    }
    return true;
}

// The state file as it stands: false when it holds no readable record; hasOwner says whether it
// names a directory. Says nothing.
bool readState(BlockRecord& record, FolderOwner& owner, bool& hasOwner) {
    hasOwner = false;
    std::string text(recordSize + 8192, '\0');
    ssize_t got = ::pread(rawFolderStateFd(), text.data(), text.size(), 0);
    if (got < 0) {
        return false;
    }
    text.resize(static_cast<std::size_t>(got));
    if (text.size() < recordSize || text[recordSize - 1] != '\n') {
        return false;
    }
    const bool recorded = parseRecord(std::string_view(text).substr(0, recordSize - 1), record);
    std::string_view rest = std::string_view(text).substr(recordSize);
    if (!rest.empty() && rest.back() == '\n') {
        rest.remove_suffix(1);
        hasOwner = parseOwner(rest, owner);
    }
    return recorded;
}

// The working directory; false with errno set when it cannot be found. Says nothing.
bool currentDirectory(FolderOwner& owner) {
    struct stat info {};
    if (::stat(".", &info) != 0) {
        return false;
    }
    owner.dev = info.st_dev;
    owner.ino = info.st_ino;
    return workingDirectoryPath(owner.path);
}

bool sameDirectory(const FolderOwner& a, const FolderOwner& b) {
    return (a.dev == b.dev && a.ino == b.ino) || a.path == b.path;
}

// Writes the whole state file: a cleared record and this owner. Says why on standard error when
// it fails.
bool writeState(const FolderOwner& owner) {
    std::string text = recordText(BlockRecord{});
    text += "owner";
    appendNumber(text, owner.dev);
    appendNumber(text, owner.ino);
    text += ' ';
    text += owner.path;
    text += '\n';
    if (::ftruncate(rawFolderStateFd(), 0) != 0 ||
        ::pwrite(rawFolderStateFd(), text.data(), text.size(), 0) !=
            static_cast<ssize_t>(text.size()) ||
        ::fdatasync(rawFolderStateFd()) != 0) {
        reportFileError(blockStateName, errno);
        return false;
    }
    return true;
}

bool isResourceError(int err) {
    return err == EMFILE || err == ENFILE || err == ENOMEM || err == EAGAIN || err == EINTR;
}

struct OpenResult {
    FileDescriptor file;
    bool regular = false;
};

// Cuts the files opened so far back to their marks.
void cutBack(OpenResult* files, const FileMark* marks, int count) {
    for (int i = 0; i < count; ++i) {
        if (files[i].file.fd >= 0 && files[i].regular && marks[i].size >= 0) {
            [[maybe_unused]] int ignored = ::ftruncate(files[i].file.fd, marks[i].size);
        }
    }
}

// Says why on standard error when it fails.
bool syncFolder() {
    if (::fsync(rawFolderFd()) != 0) {
        reportFileError(rawFolderName, errno);
        return false;
    }
    return true;
}

// The record, the lines, the deletion, the record cleared; see the top of the file.
BlockOutcome blockFinish(int number, const char* rawName, const std::string (&lines)[2],
                         bool durable) {
    OpenResult files[resultFileCount];
    BlockRecord record;
    record.block = number;
    for (int i = 0; i < resultFileCount; ++i) {
        if (lines[i].empty()) {
            continue;
        }
        files[i].file.fd = resultFileOpen(resultFiles[i]);
        struct stat info {};
        if (files[i].file.fd < 0) {
            return BlockOutcome::kept;
        }
        if (::fstat(files[i].file.fd, &info) != 0) {
            reportFileError(resultFiles[i], errno);
            return BlockOutcome::kept;
        }
        files[i].regular = S_ISREG(info.st_mode);
        record.marks[i] = {static_cast<std::uint64_t>(info.st_dev),
                           static_cast<std::uint64_t>(info.st_ino),
                           files[i].regular ? static_cast<std::int64_t>(info.st_size) : -1};
    }
    if (!writeRecord(record, durable)) {
        return BlockOutcome::kept;
    }
    for (int i = 0; i < resultFileCount; ++i) {
        if (files[i].file.fd >= 0 && !writeAll(files[i].file.fd, lines[i])) {
            reportFileError(resultFiles[i], errno);
            cutBack(files, record.marks, i + 1); // no partial line, and no line of one file alone
            return BlockOutcome::kept;
        }
    }
    for (int i = 0; durable && i < resultFileCount; ++i) {
        if (files[i].regular && ::fdatasync(files[i].file.fd) != 0) {
            reportFileError(resultFiles[i], errno);
            cutBack(files, record.marks, resultFileCount);
            return BlockOutcome::kept;
        }
    }
    for (int i = 0; i < resultFileCount; ++i) {
        if (!files[i].file.close()) {
            // What reached the file is unknown: the record stays, and the next start cuts back.
            reportFileError(resultFiles[i], errno);
            return BlockOutcome::kept;
        }
    }
    const RawFileAt raw = rawFolderEntry(rawName);
    if (::unlinkat(raw.dirFd, raw.name, 0) != 0 && errno != ENOENT) {
        // The lines are written but the file stays: the record stays too, so that the next start
        // cuts them back before it analyses the block again.
        reportFileError(rawName, errno);
        return BlockOutcome::kept;
    }
    // The block is done; what fails from here on leaves the state file unsure.
    if (durable && !syncFolder()) {
        return BlockOutcome::unsettled;
    }
    return writeRecord(BlockRecord{}, false) ? BlockOutcome::written : BlockOutcome::unsettled;
}

std::string folderEntryPath(std::string_view name) {
    std::string path(rawFolderName);
    path += '/';
    path += name;
    return path;
}

enum class Leftover { complete, incomplete, unreadable };

struct LeftoverFile {
    int number = 0;
    std::string name;
    Leftover state = Leftover::incomplete;
    int error = 0;
};

// Past this size a file cannot be a block of ours.
constexpr std::size_t leftoverLimit = 16 * 1024 * 1024;

// Complete only with rowCount whole lines, each ended by a line feed.
Leftover classifyLeftover(const std::string& name, int rowCount, int& error) {
    // Not followed, and non-blocking: a link or a FIFO of that name is not a block of ours, and
    // must not hold the start up.
    FileDescriptor file(
        ::openat(rawFolderFd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (file.fd < 0 && errno == ELOOP) {
        return Leftover::incomplete;
    }
    if (file.fd < 0) {
        error = errno;
        return Leftover::unreadable;
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
        error = errno;
        return Leftover::unreadable;
    }
    if (!S_ISREG(info.st_mode)) {
        return Leftover::incomplete; // not a file acquisition wrote: left alone
    }
    std::vector<char> buffer(64 * 1024);
    std::size_t total = 0;
    long lines = 0;
    char last = '\n';
    for (;;) {
        const ssize_t got = ::read(file.fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            return Leftover::unreadable;
        }
        if (got == 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
        if (total > leftoverLimit) {
            return Leftover::incomplete;
        }
        lines += std::count(buffer.data(), buffer.data() + got, '\n');
        last = buffer[static_cast<std::size_t>(got) - 1];
    }
    return total > 0 && last == '\n' && lines == rowCount ? Leftover::complete
                                                          : Leftover::incomplete;
}

// The raw data files in the folder, in the order of their numbers. Says why on standard error
// when the folder cannot be listed.
bool listLeftovers(std::vector<LeftoverFile>& leftovers) {
    FileDescriptor listing(::dup(rawFolderFd()));
    DIR* dir = listing.fd >= 0 ? ::fdopendir(listing.fd) : nullptr;
    if (dir == nullptr) {
        reportFileError(rawFolderName, errno);
        return false;
    }
    listing.release(); // closedir closes it
    ::rewinddir(dir);
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const int number = rawDataFileNumber(entry->d_name);
        if (number > 0 && "RawData" + std::to_string(number) + ".csv" == entry->d_name) {
            leftovers.push_back({number, entry->d_name, Leftover::incomplete, 0});
        }
        errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) {
        reportFileError(rawFolderName, err);
        return false;
    }
    std::sort(leftovers.begin(), leftovers.end(),
              [](const LeftoverFile& a, const LeftoverFile& b) { return a.number < b.number; });
    return true;
}

// Cuts each result file that is still the recorded one back to its recorded size; matched says
// whether every recorded file was found. The inode alone identifies a file: a file system may
// come back under another device number after a reboot. Says why on standard error when a file
// cannot be cut back.
bool cutBackToRecord(const BlockRecord& record, bool& matched) {
    matched = true;
    for (int i = 0; i < resultFileCount; ++i) {
        const FileMark& mark = record.marks[i];
        struct stat info {};
        if (mark.size < 0) {
            continue;
        }
        if (::stat(resultFiles[i], &info) != 0 || !S_ISREG(info.st_mode) ||
            static_cast<std::uint64_t>(info.st_ino) != mark.ino) {
            matched = false;
            continue;
        }
        if (info.st_size <= mark.size) {
            continue;
        }
        FileDescriptor file(::open(resultFiles[i], O_WRONLY | O_CLOEXEC));
        if (file.fd < 0 || ::ftruncate(file.fd, mark.size) != 0 || ::fdatasync(file.fd) != 0) {
            reportFileError(resultFiles[i], errno);
            return false;
        }
    }
    return true;
}

// Without a record that fits, a power line with no average line beside it can only be the first
// half of an interrupted finish, of the block that is still waiting: it is cut back. Says why on
// standard error when it cannot be.
bool keepInStep() {
    std::vector<char> power;
    std::vector<char> average;
    auto readAll = [](const char* name, std::vector<char>& text) {
        FileDescriptor file(::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        struct stat info {};
        if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            return false;
        }
        text.resize(static_cast<std::size_t>(info.st_size));
        return ::pread(file.fd, text.data(), text.size(), 0) == info.st_size;
    };
    if (!readAll(resultFiles[0], power) || !readAll(resultFiles[1], average) || power.empty() ||
        power.back() != '\n') {
        return true;
    }
    const auto powerLines = std::count(power.begin(), power.end(), '\n');
    const auto averageLines = std::count(average.begin(), average.end(), '\n');
    if (powerLines != averageLines + 1) {
        return true;
    }
    std::size_t lastLine = power.size() - 1;
    while (lastLine > 0 && power[lastLine - 1] != '\n') {
        --lastLine;
    }
    FileDescriptor file(::open(resultFiles[0], O_WRONLY | O_CLOEXEC));
    if (file.fd < 0 || ::ftruncate(file.fd, static_cast<off_t>(lastLine)) != 0 ||
        ::fdatasync(file.fd) != 0) {
        reportFileError(resultFiles[0], errno);
        return false;
    }
    return true;
}

// A leftover that cannot be read: renamed out of the numbering unless the cause may pass. Says so
// on standard error either way; true when it was renamed.
bool setAsideUnreadable(const LeftoverFile& leftover) {
    const std::string path = folderEntryPath(leftover.name);
    if (isResourceError(leftover.error)) {
        reportFileError(path, leftover.error);
        reportFileError(path, keptUnreadable);
        return false;
    }
    const std::string aside = leftover.name + ".unreadable";
    if (::renameat(rawFolderFd(), leftover.name.c_str(), rawFolderFd(), aside.c_str()) != 0) {
        const int err = errno;
        reportFileError(path, leftover.error);
        reportFileError(path, err);
        return false;
    }
    std::string reason = std::strerror(leftover.error);
    reason += "; renamed ";
    reason += aside;
    reportFileError(path, reason);
    return true;
}

} // namespace

int rawDataFileNumber(std::string_view name) {
    constexpr std::string_view prefix = "RawData";
    constexpr std::string_view suffix = ".csv";
    const std::size_t at = name.rfind(prefix);
    if (at == std::string_view::npos || name.size() < at + prefix.size() + suffix.size() ||
        name.substr(name.size() - suffix.size()) != suffix) {
        return 0;
    }
    const std::string_view digits =
        name.substr(at + prefix.size(), name.size() - suffix.size() - at - prefix.size());
    int number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
        digits.front() == '+' || digits.front() == '-') {
        return 0;
    }
    return number > 0 ? number : 0;
}

BlockOutcome blockAnalyse(const char* rawName, const BlockSettings& settings, bool durable) {
    RawDataArray array = get(settings.rowCount, settings.colCount);
    const RawFileAt raw = rawFolderEntry(rawName);
    if (!fillArrayWithRawDataAt(raw.dirFd, raw.name, array, settings.rowCount, settings.colCount)) {
        return BlockOutcome::unreadable;
    }
    if (!checkArrayFullyFill(array, settings.rowCount, settings.colCount)) {
        ::unlinkat(raw.dirFd, raw.name, 0);
        return BlockOutcome::incomplete;
    }
    // One load serves both statistics.
    std::string lines[resultFileCount];
    ResultRecord record{};
    if (settings.statistics != Statistics::averageOnly) {
        powerCalculation(array, record, settings.rowCount, settings.colCount, settings.step,
                         settings.factor);
        lines[0] = resultLineText(record.data(), captorCount);
    }
    if (settings.statistics != Statistics::powerOnly) {
        averageCalculation(array, record, settings.rowCount, settings.colCount);
        lines[1] = resultLineText(record.data(), captorCount);
    }
    return blockFinish(rawDataFileNumber(rawName), rawName, lines, durable);
}

Recovery blockRecoverLeftovers(const BlockSettings& settings) {
    std::vector<LeftoverFile> leftovers;
    if (!listLeftovers(leftovers)) {
        return Recovery::failed;
    }
    bool anyWaiting = false;
    for (LeftoverFile& leftover : leftovers) {
        leftover.state = classifyLeftover(leftover.name, settings.rowCount, leftover.error);
        anyWaiting = anyWaiting || leftover.state != Leftover::incomplete;
    }

    BlockRecord record;
    FolderOwner owner;
    bool hasOwner = false;
    const bool recorded = readState(record, owner, hasOwner);
    FolderOwner here;
    if (!currentDirectory(here)) {
        reportFileError(".", errno);
        return Recovery::failed;
    }
    const bool ours = hasOwner && sameDirectory(owner, here);
    if (anyWaiting && hasOwner && !ours) {
        reportFileError(rawFolderName, "holds blocks not yet analysed of " + owner.path +
                                           "; start captorpipe from that directory");
        return Recovery::foreign;
    }
    const bool anyComplete =
        std::any_of(leftovers.begin(), leftovers.end(),
                    [](const LeftoverFile& l) { return l.state == Leftover::complete; });
    if (recorded && record.block != 0 && (ours || !hasOwner)) {
        const bool present =
            std::any_of(leftovers.begin(), leftovers.end(), [&](const LeftoverFile& l) {
                return l.number == record.block && l.state == Leftover::complete;
            });
        // The run died while it finished that block: take back what it may have appended.
        bool matched = true;
        if (present && (!cutBackToRecord(record, matched) || (!matched && !keepInStep()))) {
            return Recovery::failed;
        }
    } else if (!recorded && anyComplete && !keepInStep()) {
        return Recovery::failed;
    }
    if (!ours) {
        // Nothing of another directory waits (or no directory was named): the folder is ours now,
        // and so are the leftovers of a run that did not name one.
        if (!writeState(here)) {
            return Recovery::failed;
        }
    } else if (recorded && record.block != 0 && !writeRecord(BlockRecord{}, true)) {
        return Recovery::failed;
    }

    Recovery result = Recovery::ok;
    for (LeftoverFile& leftover : leftovers) {
        if (leftover.state == Leftover::incomplete) {
            continue;
        }
        const std::string path = folderEntryPath(leftover.name);
        if (leftover.state == Leftover::complete) {
            // The only copy of these rows: every step is synced.
            const BlockOutcome outcome = blockAnalyse(path.c_str(), settings, true);
            if (outcome == BlockOutcome::written || outcome == BlockOutcome::incomplete) {
                continue;
            }
            if (outcome == BlockOutcome::kept) {
                reportFileError(path, keptUnwritten);
                return Recovery::failed;
            }
            if (outcome == BlockOutcome::unsettled) {
                return Recovery::failed;
            }
            leftover.error = errno;
        }
        if (!setAsideUnreadable(leftover)) {
            return Recovery::failed;
        }
        result = Recovery::setAside;
    }
    return result;
}

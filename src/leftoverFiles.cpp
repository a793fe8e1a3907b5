#include "leftoverFiles.hpp"

#include "errorOutput.hpp"
#include "fileDescriptor.hpp"
#include "getArray.hpp"
#include "rawDataFile.hpp"
#include "rawFolder.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string folderEntryPath(std::string_view name) {
    std::string path(rawFolderName);
    path += '/';
    path += name;
    return path;
}

bool isResourceError(int err) {
    return err == EMFILE || err == ENFILE || err == ENOMEM || err == EAGAIN || err == EINTR;
}

namespace {

// Whether a row is fields of plain signed decimal, as acquisition prints them.
bool rowParses(std::string_view row, int colCount) {
    int fields = 0;
    while (true) {
        const std::size_t end = std::min(row.find(','), row.size());
        std::string_view field = row.substr(0, end);
        if (!field.empty() && field.front() == '-') {
            field.remove_prefix(1);
        }
        if (field.empty() || field.size() > 19 ||
            field.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
        ++fields;
        if (end == row.size()) {
            break;
        }
        row.remove_prefix(end + 1);
    }
    return fields == colCount;
}

} // namespace

// Complete only with rowCount whole lines, each ended by a line feed and each parsing.
Leftover classifyLeftover(LeftoverFile& leftover, int rowCount, int colCount) {
    // Whose and what it is, before anything opens it: another user's entry of any kind, and a
    // link, a FIFO or a directory of the user's own, are left alone.
    struct stat named {};
    if (::fstatat(rawFolderFd(), leftover.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        leftover.error = errno;
        return errno == ENOENT ? Leftover::other : Leftover::unreadable;
    }
    leftover.owner = named.st_uid;
    if (named.st_uid != ::geteuid()) {
        return Leftover::foreign;
    }
    if (!S_ISREG(named.st_mode)) {
        return Leftover::other;
    }
    // Not followed, and non-blocking: what takes the name's place meanwhile must not hold the
    // start up.
    FileDescriptor file(::openat(rawFolderFd(), leftover.name.c_str(),
                                 O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (file.fd < 0) {
        leftover.error = errno;
        return errno == ELOOP ? Leftover::other : Leftover::unreadable;
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
        leftover.error = errno;
        return Leftover::unreadable;
    }
    if (!S_ISREG(info.st_mode) || info.st_ino != named.st_ino || info.st_uid != ::geteuid()) {
        return Leftover::other; // replaced under the start: not the file looked at
    }
    leftover.links = info.st_nlink;
    if (info.st_nlink > 1) {
        // Another name leads to it, which could make its block twice: never read as a block.
        return Leftover::other;
    }
    if (static_cast<std::size_t>(info.st_size) > leftoverLimit) {
        return Leftover::incomplete;
    }
    std::string text;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t got = ::read(file.fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            leftover.error = errno;
            return Leftover::unreadable;
        }
        if (got == 0) {
            break;
        }
        text.append(buffer.data(), static_cast<std::size_t>(got));
        if (text.size() > leftoverLimit) {
            return Leftover::incomplete;
        }
    }
    if (text.empty() || text.back() != '\n' ||
        std::count(text.begin(), text.end(), '\n') != rowCount) {
        return Leftover::incomplete;
    }
    std::string_view rows = text;
    for (long row = 1; !rows.empty(); ++row) {
        const std::size_t end = rows.find('\n');
        const std::string_view line = rows.substr(0, end);
        if (row == 1) {
            leftover.firstStamp =
                parseField(line.data(), line.data() + std::min(line.find(','), line.size()));
        }
        if (!rowParses(line, colCount)) {
            leftover.badRow = row;
            return Leftover::malformed;
        }
        rows.remove_prefix(end + 1);
    }
    return Leftover::complete;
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
        if (number > 0) {
            LeftoverFile leftover;
            leftover.number = number;
            leftover.name = entry->d_name;
            leftovers.push_back(std::move(leftover));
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

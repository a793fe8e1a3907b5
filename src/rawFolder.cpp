#include "rawFolder.hpp"

#include "errorOutput.hpp"
#include "fileDescriptor.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr const char* stateFileName = ".captorpipe-state";

// Held while the folder is open: the folder and the working directory, each with its lock, and
// the state file.
FileDescriptor folder;
FileDescriptor work;
FileDescriptor state;

// Moves fd to 3 or above; a failure keeps it where it is.
int aboveStandard(int fd) {
    if (fd > STDERR_FILENO) {
        return fd;
    }
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
        return fd;
    }
    ::close(fd);
    return moved;
}

} // namespace

namespace {
constexpr std::string_view rawNamePrefix = "RawData";
constexpr std::string_view rawNameSuffix = ".csv";
} // namespace

std::string rawDataFileName(int number) {
    std::string name(rawNamePrefix);
    name += std::to_string(number);
    name += rawNameSuffix;
    return name;
}

std::string rawDataFilePath(int number) {
    std::string path(rawFolderName);
    path += '/';
    path += rawDataFileName(number);
    return path;
}

int rawDataFileNumber(std::string_view entryName) {
    if (entryName.size() <= rawNamePrefix.size() + rawNameSuffix.size() ||
        entryName.substr(0, rawNamePrefix.size()) != rawNamePrefix ||
        entryName.substr(entryName.size() - rawNameSuffix.size()) != rawNameSuffix) {
        return 0;
    }
    const std::string_view digits = entryName.substr(
        rawNamePrefix.size(), entryName.size() - rawNamePrefix.size() - rawNameSuffix.size());
    if (digits.front() < '1' || digits.front() > '9') {
        return 0; // no sign, no leading zero
    }
    int number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return error == std::errc() && end == digits.data() + digits.size() ? number : 0;
}

RawFileAt rawFolderEntry(const char* rawName) {
    if (folder.fd < 0) {
        return {AT_FDCWD, rawName};
    }
    const char* slash = std::strrchr(rawName, '/');
    return {folder.fd, slash != nullptr ? slash + 1 : rawName};
}

FolderOpen rawFolderOpen() {
    rawFolderClose();
    const std::string folderPath(rawFolderName);
    FileDescriptor dir(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) {
        reportFileError(rawFolderName, errno);
        return FolderOpen::cantOpen;
    }
    while (::flock(dir.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno == EWOULDBLOCK) {
            reportFileError(rawFolderName, "in use by another captorpipe");
            return FolderOpen::inUse;
        }
        reportFileError(rawFolderName, errno);
        return FolderOpen::failed;
    }
    // The result files are the working directory's: two instances there, whatever folder each
    // one records into, would interleave their lines.
    FileDescriptor here(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (here.fd < 0) {
        reportFileError(".", errno);
        return FolderOpen::failed;
    }
    while (::flock(here.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        const int err = errno;
        std::string path;
        const std::string name = workingDirectoryPath(path) ? path : std::string(".");
        if (err == EWOULDBLOCK) {
            reportFileError(name, "in use by another captorpipe");
            return FolderOpen::inUse;
        }
        reportFileError(name, err);
        return FolderOpen::failed;
    }
    FileDescriptor stateFile(
        ::openat(dir.fd, stateFileName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (stateFile.fd < 0) {
        reportFileError(blockStateName, errno);
        return FolderOpen::cantOpen;
    }
    // Above the standard descriptors, so that nothing meant for a closed standard error can
    // ever land in the state file.
    folder = FileDescriptor(aboveStandard(dir.release()));
    work = FileDescriptor(aboveStandard(here.release()));
    state = FileDescriptor(aboveStandard(stateFile.release()));
    return FolderOpen::ok;
}

void rawFolderClose() {
    state.close();
    folder.close(); // and with it the lock
    work.close();
}

int rawFolderFd() {
    return folder.fd;
}

int rawFolderStateFd() {
    return state.fd;
}

bool workingDirectoryPath(std::string& path) {
    path.assign(4096, '\0');
    while (::getcwd(path.data(), path.size()) == nullptr) {
        if (errno != ERANGE) {
            path.clear();
            return false;
        }
        path.resize(2 * path.size());
    }
    path.resize(std::char_traits<char>::length(path.c_str()));
    return true;
}

// DESIGN
//
// Trust: the folder may be shared with other users. captorpipe believes only what none of them
// can have written or replaced.
// - A folder that others can write to (or a group with another member), without the sticky bit,
//   is refused before anything in it is read: any of those users could remove or rename the
//   owner's files, and no check made here could prevent it. With the sticky bit, only a file's
//   owner (and the folder's) can remove or rename it.
// - The state file is created with O_EXCL and mode 0600, set by fchmod whatever the umask. One
//   that exists is believed only when it is this user's own regular file that no other user can
//   write; a wider mode is then narrowed to 0600. Any other is left as it is, never read and never
//   written, and the run records into a private stand-in instead (rawFolderStateFd), so that it
//   can still run; rawFolderStateTrusted tells the callers. In a sticky folder only its planter
//   can remove such a file: the user then keeps a state file of its own beside it,
//   ".captorpipe-state.<uid>", with the same checks, and uses it from then on.
// - A group counts as another user when its member list or the user database names another
//   member. A group-writable file of the user's private group (umask 002) is thus the user's own.
//
// Not guaranteed: the folder's owner can always remove or rename what is in it, sticky bit or
// not, and is not checked; access control lists beyond the mode bits are not read; a user
// database that cannot be listed in full (some directory services) may hide a member of a group.
#include "rawFolder.hpp"

#include "errorOutput.hpp"
#include "fileDescriptor.hpp"
#include "processTable.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <set>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#ifdef __linux__
#include <sys/mman.h>
#endif

namespace {

constexpr const char* stateFileName = ".captorpipe-state";
constexpr mode_t stateMode = 0600;

// Held while the folder is open: the folder and the working directory, each with its lock, and
// the state file (or its stand-in).
FileDescriptor folder;
FileDescriptor work;
FileDescriptor state;
bool stateTrusted = true;
// Other users can make entries in the folder (a sticky folder they can write to).
bool folderShared = false;
// The state file in use, as messages name it.
std::string stateName(blockStateName);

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

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Whether a user other than self can write through the group or other bits of mode.
bool othersCanWrite(mode_t mode, gid_t group, uid_t self) {
    return (mode & S_IWOTH) != 0 || ((mode & S_IWGRP) != 0 && rawFolderGroupShared(group, self));
}

// Says why on standard error when the folder cannot protect its files.
bool folderSafe(int dirFd) {
    struct stat info {};
    if (::fstat(dirFd, &info) != 0) {
        reportFileError(rawFolderName, errno);
        return false;
    }
    folderShared = othersCanWrite(info.st_mode, info.st_gid, ::geteuid());
    if ((info.st_mode & S_ISVTX) != 0 || !folderShared) {
        return true;
    }
    const std::string who =
        (info.st_mode & S_IWOTH) != 0 ? "other users" : "other members of its group";
    reportFileError(rawFolderName,
                    who + " can write to it (mode " + modeText(info.st_mode) +
                        ") and it has no sticky bit, so they could remove or rename its files; "
                        "chmod 1770 " +
                        std::string(rawFolderName) + " (or chmod 700 " +
                        std::string(rawFolderName) + ")");
    return false;
}

// A file that only this process knows of, for the records of a run whose state file is not
// trusted; -1 with errno set when none can be made.
int privateStandIn() {
#ifdef __linux__
    return ::memfd_create("captorpipe-state", MFD_CLOEXEC);
#else
    std::string path = std::string(P_tmpdir) + "/captorpipe-state-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd >= 0) {
        ::unlink(path.c_str());
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return fd;
#endif
}

enum class StateOpen { trusted, distrusted, failed };

// The entries named own or own.<suffix> that are this user's, in the order of their names.
std::vector<std::string> ownStateFiles(int dirFd, const std::string& own) {
    std::vector<std::string> names;
    FileDescriptor listing(::dup(dirFd));
    DIR* dir = listing.fd >= 0 ? ::fdopendir(listing.fd) : nullptr;
    if (dir == nullptr) {
        return names;
    }
    listing.release(); // closedir closes it
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        struct stat info {};
        if ((name == own || (name.starts_with(own) && name[own.size()] == '.')) &&
            ::fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            info.st_uid == ::geteuid() && S_ISREG(info.st_mode)) {
            names.emplace_back(name);
        }
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Sixteen hex digits no other user can foresee.
std::string randomSuffix() {
    unsigned char bytes[8] = {};
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    std::string text;
    for (unsigned char byte : bytes) {
        text += "0123456789abcdef"[byte >> 4];
        text += "0123456789abcdef"[byte & 15];
    }
    return text;
}

// Opens the state file in the folder, or answers why it is not to be trusted. Says why on
// standard error when it fails or is narrowed.
StateOpen stateOpen(int dirFd, const char* stateFileName, FileDescriptor& out,
                    std::string& distrust) {
    const uid_t self = ::geteuid();
    // A few rounds, for an entry that comes or goes between the look and the open.
    for (int round = 0; round < 4; ++round) {
        struct stat entry {};
        if (::fstatat(dirFd, stateFileName, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                reportFileError(blockStateName, errno);
                return StateOpen::failed;
            }
            FileDescriptor created(::openat(dirFd, stateFileName,
                                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                            stateMode));
            if (created.fd < 0 && errno == EEXIST) {
                continue;
            }
            if (created.fd < 0 || ::fchmod(created.fd, stateMode) != 0) {
                reportFileError(blockStateName, errno);
                return StateOpen::failed;
            }
            out = std::move(created);
            return StateOpen::trusted;
        }
        // Neither a FIFO nor a device is ever opened: only a regular file is.
        distrust = rawFolderDistrust(entry.st_mode, entry.st_uid, self, false);
        if (!distrust.empty() && (!S_ISREG(entry.st_mode) || entry.st_uid != self)) {
            return StateOpen::distrusted;
        }
        FileDescriptor opened(
            ::openat(dirFd, stateFileName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (opened.fd < 0 && (errno == ENOENT || errno == ELOOP)) {
            continue;
        }
        struct stat info {};
        if (opened.fd < 0 || ::fstat(opened.fd, &info) != 0) {
            reportFileError(blockStateName, errno);
            return StateOpen::failed;
        }
        if (info.st_dev != entry.st_dev || info.st_ino != entry.st_ino) {
            continue; // replaced meanwhile: look again
        }
        distrust = rawFolderDistrust(info.st_mode, info.st_uid, self,
                                     (info.st_mode & S_IWGRP) != 0 &&
                                         rawFolderGroupShared(info.st_gid, self));
        if (!distrust.empty()) {
            return StateOpen::distrusted;
        }
        if ((info.st_mode & 07777) != stateMode) {
            if (::fchmod(opened.fd, stateMode) != 0) {
                reportFileError(blockStateName, errno);
                return StateOpen::failed;
            }
            if ((info.st_mode & 07777 & ~stateMode) != 0) {
                reportFileError(blockStateName,
                                "mode " + modeText(info.st_mode) + " narrowed to 0600");
            }
        }
        out = std::move(opened);
        return StateOpen::trusted;
    }
    reportFileError(blockStateName, "keeps changing; start again");
    return StateOpen::failed;
}

// "in use by another captorpipe", with the PID and working directory of the process that holds
// the lock on dirFd when /proc shows it.
std::string inUseReason(int dirFd) {
    struct stat info {};
    const pid_t holder =
        ::fstat(dirFd, &info) == 0 ? processLockHolder(info.st_dev, info.st_ino) : 0;
    std::string reason = "in use by another captorpipe";
    if (holder != 0) {
        reason += " (" + processDescribe(holder) + ")";
    }
    return reason;
}

// The reason a folder that cannot be opened is said with: for a missing one, the absolute path
// looked for and what to do.
std::string folderMissingReason(int err) {
    std::string reason = std::strerror(err);
    std::string cwd;
    if (err != ENOENT || !workingDirectoryPath(cwd)) {
        return reason;
    }
    const std::size_t slash = cwd.find_last_of('/');
    const std::string parent = slash == 0 || slash == std::string::npos ? "" : cwd.substr(0, slash);
    const std::string wanted = parent + "/RawDataFiles";
    return reason + " (" + wanted + ", beside the working directory " + cwd + "); make it (mkdir " +
           wanted + ") or start captorpipe in a directory beside one";
}

} // namespace

std::string rawFolderDistrust(mode_t mode, uid_t owner, uid_t self, bool groupShared) {
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (!S_ISREG(mode)) {
        return "not a regular file";
    }
    if (owner != self) {
        return "owned by another user (uid " + std::to_string(owner) + ")";
    }
    if ((mode & S_IWOTH) != 0) {
        return "writable by other users (mode " + modeText(mode) + ")";
    }
    if ((mode & S_IWGRP) != 0 && groupShared) {
        return "writable by the other members of its group (mode " + modeText(mode) + ")";
    }
    return {};
}

bool rawFolderGroupShared(gid_t gid, uid_t self) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd me{};
    passwd* found = nullptr;
    while (::getpwuid_r(self, &me, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(2 * buffer.size());
    }
    const std::string myName = found != nullptr ? me.pw_name : "";
    size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> groupBuffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    group entry{};
    group* groupFound = nullptr;
    while (::getgrgid_r(gid, &entry, groupBuffer.data(), groupBuffer.size(), &groupFound) ==
           ERANGE) {
        groupBuffer.resize(2 * groupBuffer.size());
    }
    if (groupFound != nullptr) {
        for (char** member = entry.gr_mem; *member != nullptr; ++member) {
            if (myName != *member) {
                return true;
            }
        }
    }
    // Those whose primary group it is. Only at start, before any thread exists.
    bool shared = false;
    ::setpwent();
    while (const passwd* user = ::getpwent()) {
        if (user->pw_gid == gid && user->pw_uid != self) {
            shared = true;
            break;
        }
    }
    ::endpwent();
    return shared;
}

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

namespace {
std::set<std::string, std::less<>> mentioned;
} // namespace

bool rawFolderFirstMention(std::string_view entryName) {
    return mentioned.emplace(entryName).second;
}

RawFileAt rawFolderEntry(const char* rawName) {
    if (folder.fd < 0) {
        return {AT_FDCWD, rawName};
    }
    const char* slash = std::strrchr(rawName, '/');
    return {folder.fd, slash != nullptr ? slash + 1 : rawName};
}

FolderOpen rawFolderOpen() {
    mentioned.clear();
    rawFolderClose();
    const std::string folderPath(rawFolderName);
    FileDescriptor dir(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) {
        reportFileError(rawFolderName, folderMissingReason(errno));
        return FolderOpen::cantOpen;
    }
    if (!folderSafe(dir.fd)) {
        return FolderOpen::unsafe;
    }
    while (::flock(dir.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno == EWOULDBLOCK) {
            reportFileError(rawFolderName, inUseReason(dir.fd));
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
            reportFileError(name, inUseReason(here.fd));
            return FolderOpen::inUse;
        }
        reportFileError(name, err);
        return FolderOpen::failed;
    }
    // The shared name first, unless the user's own state file is there already: once made, it
    // is the one.
    FileDescriptor stateFile;
    const std::string own = std::string(stateFileName) + "." + std::to_string(::geteuid());
    // The user's own state files already there, this user's: another user can plant a file
    // under any name, but not make it this user's.
    std::vector<std::string> names = ownStateFiles(dir.fd, own);
    const bool ownFirst = !names.empty();
    names.push_back(stateFileName);
    if (std::find(names.begin(), names.end(), own) == names.end()) {
        names.push_back(own);
    }
    // And one of a name no one could have planted before, for when those are all another's.
    names.push_back(own + "." + randomSuffix());
    StateOpen opened = StateOpen::distrusted;
    std::string said;
    for (const std::string& name : names) {
        std::string distrust;
        opened = stateOpen(dir.fd, name.c_str(), stateFile, distrust);
        const std::string path = std::string(rawFolderName) + "/" + name;
        if (opened == StateOpen::failed) {
            return FolderOpen::cantOpen;
        }
        if (opened == StateOpen::trusted) {
            if (!said.empty() && !ownFirst) {
                reportError(said + "; ignored, and " + path +
                            ", this user's own, used in its place");
            }
            stateName = path;
            break;
        }
        if (!said.empty() && !ownFirst) {
            reportError(said + "; ignored");
        }
        said = path + ": " + distrust;
    }
    if (opened == StateOpen::distrusted) {
        reportError(said + "; ignored");
        stateName = std::string(blockStateName);
        stateFile = FileDescriptor(privateStandIn());
        if (stateFile.fd < 0) {
            reportFileError(blockStateName, errno);
            return FolderOpen::cantOpen;
        }
    }
    // Above the standard descriptors, so that nothing meant for a closed standard error can
    // ever land in the state file.
    folder = FileDescriptor(aboveStandard(dir.release()));
    work = FileDescriptor(aboveStandard(here.release()));
    state = FileDescriptor(aboveStandard(stateFile.release()));
    stateTrusted = opened == StateOpen::trusted;
    return FolderOpen::ok;
}

void rawFolderClose() {
    stateTrusted = true;
    folderShared = false;
    stateName = std::string(blockStateName);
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

bool rawFolderStateTrusted() {
    return stateTrusted;
}

std::string_view rawFolderStateName() {
    return stateName;
}

bool rawFolderShared() {
    return folderShared;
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

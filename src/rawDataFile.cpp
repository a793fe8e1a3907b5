#include "rawDataFile.hpp"

#include "bdfRecording.hpp"
#include "errorOutput.hpp"
#include "liveStatus.hpp"
#include "rawFolder.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

int cptFile = 1;
int cptData = 0;
int cptNumbersSkipped = 0;

namespace {

// Rows are the owner's alone to write, whatever the umask: in a shared folder another user could
// otherwise cut a block short while it is written.
constexpr mode_t rawFileMode = 0644;

} // namespace

bool rawDataFileOpen(RawDataFile& file, const std::string& name, std::string* err) {
    // O_EXCL: never a file that is already there, and never through a link. Whatever is not a
    // regular file would never give its rows back for analysis.
    const RawFileAt raw = rawFolderEntry(name.c_str());
    file.descriptor.close();
    file.used = 0;
    file.written = 0;
    file.format = rowFormatFromSettings();
    file.othersFile = false;
    file.replacedSize = -1;
    const auto refuse = [err](std::string reason) {
        if (err != nullptr) {
            *err = std::move(reason);
        }
        errno = EEXIST;
        return false;
    };
    // A few rounds, for an entry that comes or goes between the look and the creation.
    for (int round = 0; round < 4; ++round) {
        file.descriptor = FileDescriptor(::openat(
            raw.dirFd, raw.name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, rawFileMode));
        if (file.descriptor.fd >= 0) {
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
        struct stat info {};
        if (::fstatat(raw.dirFd, raw.name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            return false;
        }
        if (info.st_uid != ::geteuid()) {
            file.othersFile = true;
            return refuse("owned by another user (uid " + std::to_string(info.st_uid) + ")");
        }
        if (S_ISLNK(info.st_mode)) {
            return refuse("a symbolic link");
        }
        if (!S_ISREG(info.st_mode)) {
            return refuse("not a regular file");
        }
        if (::unlinkat(raw.dirFd, raw.name, 0) != 0 && errno != ENOENT) {
            return false;
        }
        file.replacedSize = static_cast<std::int64_t>(info.st_size);
    }
    return refuse("keeps changing");
}

namespace {

// Writes the collected rows and counts them written; false with errno set.
bool writeRows(RawDataFile& file) {
    const bool written =
        writeAll(file.descriptor.fd, std::string_view(file.rows.data(), file.used));
    file.written += written ? file.used : 0;
    file.used = 0;
    return written;
}

} // namespace

bool rawDataFileFlush(RawDataFile& file) {
    // The samples first: rows on disk always have theirs in the recording, so that a block a
    // start finds complete after a kill is recorded too.
    if (file.recording != nullptr) {
        bdfRecordingFlush(*file.recording);
    }
    return writeRows(file);
}

bool rawDataFileClose(RawDataFile& file) {
    const bool written = writeRows(file);
    return closeKeepingError(file.descriptor, written);
}

bool rawDataFileHandOver(RawDataFile& file, int handBelow, int& descriptor) {
    descriptor = -1;
    const int fd = file.descriptor.fd;
    if (fd < 0 || fd >= handBelow) {
        return rawDataFileClose(file);
    }
    if (!writeRows(file)) {
        return closeKeepingError(file.descriptor, false);
    }
    descriptor = file.descriptor.release();
    return true;
}

int rawDataFileHandBelow(int reserve) {
    rlimit limits{};
    if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) {
        return 0;
    }
    if (limits.rlim_cur == RLIM_INFINITY || limits.rlim_cur > static_cast<rlim_t>(INT_MAX)) {
        return INT_MAX - reserve;
    }
    return static_cast<int>(limits.rlim_cur) - reserve;
}

bool openNextRawDataFile(RawDataFile& file, std::string& name) {
    for (;;) {
        name = createNewRawDataFileName();
        std::string why;
        if (rawDataFileOpen(file, name, &why)) {
            if (file.replacedSize > 0) {
                // The unfinished block an earlier run left, never analysed: said once, as it goes.
                reportFileError(
                    name, "replaces the unfinished block an earlier run left there (" +
                              countText(static_cast<std::uint64_t>(file.replacedSize), "byte") +
                              ", never analysed)");
            }
            return true;
        }
        if (!file.othersFile) {
            if (why.empty()) {
                why = std::strerror(errno);
            }
            reportFileError(name, why);
            return false;
        }
        // Left alone, and said once: the block goes to the next number, which the hand-off
        // carries to the consumer.
        const std::string_view entry = std::string_view(name).substr(name.rfind('/') + 1);
        if (rawFolderFirstMention(entry)) {
            reportFileError(name, why + "; left alone, the block goes to the next number");
        }
        ++cptFile;
        ++cptNumbersSkipped;
    }
}

std::string createNewRawDataFileName() {
    return rawDataFilePath(cptFile);
}

/*
 * Carries out the output interface with the system's own calls, through one shared object without
 * state.
 */
#include "outputFiles.hpp"

#include "fileDescriptor.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace {

class SystemOutputFiles final : public OutputFiles {
  public:
    // The :: matters: the bare name would find this member and call itself without end.
    bool writeAll(int fd, std::string_view data) override { return ::writeAll(fd, data); }
    bool writeAllAt(int fd, std::string_view data, off_t offset) override {
        return ::writeAllAt(fd, data, offset);
    }
    int dataSync(int fd) override { return ::fdatasync(fd); }
    int sync(int fd) override { return ::fsync(fd); }
    // A length of 0 means to the end of the file. The flag starts the writing without waiting for
    // it, so nothing is yet sure to be on disk.
    void startWriteBack(int fd) override { ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }
    int truncate(int fd, off_t size) override { return ::ftruncate(fd, size); }
    int unlinkAt(int dirFd, const char* name) override { return ::unlinkat(dirFd, name, 0); }
    int renameAt(int dirFd, const char* from, const char* to) override {
        return ::renameat(dirFd, from, dirFd, to);
    }
};

} // namespace

OutputFiles& systemOutputFiles() {
    static SystemOutputFiles files;
    return files;
}

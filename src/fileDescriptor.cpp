/*
 * Writes whole buffers to a descriptor and closes owned descriptors without losing the first
 * error. Both write functions share one loop, in which a negative offset means the current file
 * position, and the closing helpers report a failed write ahead of a failed close.
 */
#include "fileDescriptor.hpp"

#include <cerrno>
#include <unistd.h>

bool writeAll(int fd, std::string_view data) {
    return writeAllAt(fd, data, -1);
}

bool writeAllAt(int fd, std::string_view data, off_t offset) {
    while (!data.empty()) {
        const ssize_t written = offset < 0 ? ::write(fd, data.data(), data.size())
                                           : ::pwrite(fd, data.data(), data.size(), offset);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // Going on could loop forever; EIO gives the caller an errno to report.
        if (written == 0) {
            errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
        if (offset >= 0) {
            offset += written;
        }
    }
    return true;
}

FileDescriptor::~FileDescriptor() {
    if (fd >= 0) {
        ::close(fd);
    }
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        close();
        fd = other.release();
    }
    return *this;
}

bool FileDescriptor::close() {
    const int owned = release();
    // Ownership is given up first, so a failed close is not tried again.
    return owned < 0 || ::close(owned) == 0;
}

int FileDescriptor::release() {
    const int owned = fd;
    fd = -1;
    return owned;
}

bool closeKeepingError(FileDescriptor& file, bool written) {
    // Saved before close(), which may overwrite errno.
    const int writeErr = errno;
    const bool closed = file.close();
    if (!written) {
        errno = writeErr; // the first failure's, whatever the close did
        return false;
    }
    return closed;
}

bool writeAllAndClose(FileDescriptor& file, std::string_view data) {
    return closeKeepingError(file, writeAll(file.fd, data));
}

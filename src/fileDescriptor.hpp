// The descriptor owner, and writing all of some data to a descriptor.
#pragma once

#include <string_view>
#include <sys/types.h>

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

/// Writes all of data to fd, going on after short writes and interruptions; false with errno
/// set when the system refuses the rest.
bool writeAll(int fd, std::string_view data);
/// The same at offset, with pwrite, leaving the file offset as it was; offset -1 writes at the
/// file offset, as writeAll does.
bool writeAllAt(int fd, std::string_view data, off_t offset);

// The calls that change what is on disk for a block's finish and the start's repair: writes,
// syncs, truncations, deletions and renames. They go through one interface, so that a test can
// stand in for the system and cut the process short after any one of them, as a kill would.
// Reads are not among them: what a cut leaves is read as it is.
#pragma once

#include <string_view>
#include <sys/types.h>

class OutputFiles {
  public:
    virtual ~OutputFiles() = default;
    /// All of data at fd's offset; false with errno set.
    virtual bool writeAll(int fd, std::string_view data) = 0;
    /// All of data at offset; false with errno set.
    virtual bool writeAllAt(int fd, std::string_view data, off_t offset) = 0;
    /// fdatasync(2) and fsync(2): 0, or -1 with errno set.
    virtual int dataSync(int fd) = 0;
    virtual int sync(int fd) = 0;
    /// Starts the write-back of fd's dirty pages; says nothing of an error, which the sync after
    /// it reports.
    virtual void startWriteBack(int fd) = 0;
    virtual int truncate(int fd, off_t size) = 0;
    virtual int unlinkAt(int dirFd, const char* name) = 0;
    virtual int renameAt(int dirFd, const char* from, const char* to) = 0;
};

/// The system's own calls; it holds nothing.
OutputFiles& systemOutputFiles();

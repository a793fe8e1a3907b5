// A stand-in for the system's output calls that passes each one through until a chosen count,
// after which none reaches the disk: what a kill right after that call leaves, in milliseconds.
// A swallowed call answers success, so that the code goes on as if nothing happened; nothing it
// does afterwards changes what is on disk. Reads are not its business. Any thread may call it.
#pragma once

#include "outputFiles.hpp"

#include <chrono>
#include <mutex>

namespace testUtil {

class CutOutputFiles final : public OutputFiles {
  public:
    /// Cut after `after` calls; a negative count never cuts. Each sync that reaches the disk
    /// takes syncDelay longer, as on a slow disk.
    explicit CutOutputFiles(long after = -1,
                            std::chrono::milliseconds syncDelay = std::chrono::milliseconds(0))
        : after_(after), syncDelay_(syncDelay) {}

    /// The calls seen, swallowed ones included.
    long calls() const;
    /// Whether a call was swallowed.
    bool cut() const;
    /// Whether the process would still run: the call to cut after is not made yet. What a test
    /// does in the process's place (acquisition's raw data files) it does only then.
    bool running() const;

    bool writeAll(int fd, std::string_view data) override;
    bool writeAllAt(int fd, std::string_view data, off_t offset) override;
    int dataSync(int fd) override;
    int sync(int fd) override;
    /// Not counted: it makes nothing durable.
    void startWriteBack(int fd) override;
    int truncate(int fd, off_t size) override;
    int unlinkAt(int dirFd, const char* name) override;
    int renameAt(int dirFd, const char* from, const char* to) override;

  private:
    /// Counts a call; true when it is to reach the disk.
    bool pass();

    mutable std::mutex mutex_;
    long after_;
    std::chrono::milliseconds syncDelay_;
    long calls_ = 0;
};

} // namespace testUtil

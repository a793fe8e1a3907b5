// Other processes as /proc shows them: those that hold a device open, the holder of a lock, and
// how to name one in a message.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct ProcessSeen {
    pid_t pid = 0;
    /// Its command name (comm), as ps shows it.
    std::string command;
};

/// The other processes that hold the terminal device rdev open for reading, as far as /proc lets
/// this user see them. A pseudo-terminal's own other end is left out: the process that holds its
/// master side (ptyIndex, the N of /dev/pts/N, or -1 for a line that is not one) and, as socat
/// does, keeps the slave side open too. Says nothing.
std::vector<ProcessSeen> processesReadingDevice(dev_t rdev, int ptyIndex);

/// The process other than this one that holds a flock on the file (dev, ino), as /proc/locks
/// shows it; 0 when none is seen. Says nothing.
pid_t processLockHolder(dev_t dev, ino_t ino);

/// The working directory of pid, or empty when this user may not see it. Says nothing.
std::string processWorkingDirectory(pid_t pid);

/// Its command name, or empty when it is gone. Says nothing.
std::string processCommand(pid_t pid);

/// "PID 1234, in /home/ana/capture/work", or "PID 1234" when the directory cannot be read: how a
/// message names the holder of a lock.
std::string processDescribe(pid_t pid);

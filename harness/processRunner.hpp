// Starts a built program as a child process, the way the tests and the benchmarks need it: its
// standard descriptors from pipes, files, bytes or a terminal, in a working directory, with the
// signal dispositions and descriptors a shell would give it, and waits for it within a limit.
#pragma once

#include "fileDescriptor.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

/// Where one of the child's standard descriptors comes from or goes to.
enum class StreamKind {
    /// The one this process has.
    inherit,
    /// Closed in the child.
    closed,
    /// /dev/null, for reading and writing.
    null,
    /// A descriptor of this process's, given in ProcessStream::fd; the caller keeps it.
    descriptor,
    /// A pipe whose other end this process gets in Process::input (standard input only).
    pipe,
    /// A pipe fed with ProcessSetup::input from a thread of the process (standard input only).
    bytes,
    /// A file of the runner's, read back with processOutput() (standard output and error).
    capture,
};

struct ProcessStream {
    StreamKind kind = StreamKind::inherit;
    int fd = -1;
};

/// A limit the child runs under, as setrlimit sets it (both soft and hard).
struct ProcessLimit {
    int resource = 0;
    rlim_t value = 0;
};

struct ProcessSetup {
    /// The program's path first, then its arguments.
    std::vector<std::string> argv;
    /// Where it runs; empty: this process's working directory.
    std::filesystem::path cwd;
    ProcessStream in, out, err;
    /// For in = bytes: what standard input carries, in pieces of inputPiece bytes (0: all at
    /// once) with inputPauseMicros between them. With holdInputOpen the input has no end until
    /// the program has exited.
    std::string input;
    std::size_t inputPiece = 0;
    int inputPauseMicros = 0;
    bool holdInputOpen = false;
    /// Further descriptors the child gets: {its number in the child, this process's descriptor}.
    std::vector<std::pair<int, int>> extraFds;
    /// NAME=value settings added to the environment, replacing a setting of the same name.
    std::vector<std::string> environment;
    /// Starts the child in a session of its own, with no controlling terminal.
    bool newSession = false;
    /// A descriptor of the child's, a terminal, made its controlling terminal in a new session,
    /// as for a user who typed the command at it; -1: none. Failing that the child exits with 125.
    int controllingTerminal = -1;
    /// Signals the child starts with ignored; every other one has its default action.
    std::vector<int> ignoredSignals;
    std::vector<ProcessLimit> limits;
    /// The processors the child may run on; empty: any.
    std::vector<int> cpus;
};

/// A running child and this process's ends of its descriptors. At the end of its scope a child
/// not yet waited for is killed and waited for, so that no test leaves one behind.
struct Process {
    pid_t pid = -1;
    bool reaped = false;
    /// The write end of standard input, for in = pipe, or while in = bytes holds it open.
    FileDescriptor input;
    FileDescriptor output;
    FileDescriptor errors;
    std::thread feeder;

    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();
};

struct ProcessExit {
    /// The exit status, or 128 + the signal that ended the child, or -2 when it outlived the
    /// limit and was killed.
    int status = -1;
    /// As waitpid gave it.
    int waitStatus = 0;
    /// The child's resource use, as wait4 gave it.
    rusage usage{};
};

/// Shorthands for the streams.
ProcessStream processStream(StreamKind kind);
ProcessStream processStreamFrom(int fd);

/// Starts the program of setup into process, which must not hold a child yet. The child's exit
/// status is 127 when the program cannot be run, 126 when the working directory cannot be entered.
/// Throws std::system_error when a pipe, a file or the fork fails.
void processStart(Process& process, const ProcessSetup& setup);

/// Waits for the child to exit, at most limitMillis (0: without limit), killing it with SIGKILL
/// past the limit; then lets go of its standard input and finishes the feeding of it.
ProcessExit processWait(Process& process, int limitMillis);

/// Sends signal to the child while it has not been waited for.
void processSignal(const Process& process, int signal);

/// What the child wrote to a captured standard output (childFd 1) or standard error (2).
std::string processOutput(const Process& process, int childFd);

/// What fd gives until its end or an error: a pseudo-terminal's master side ends with EIO once
/// no process holds the slave side, a non-blocking pipe with EAGAIN once it is empty. For the
/// terminal a child writes to, read from a thread.
std::string processReadToEnd(int fd);

/// Writes data to fd in pieces of piece bytes (0: all at once), pausing pauseMicros after each;
/// false with errno set when fd refuses the rest.
bool processFeed(int fd, std::string_view data, std::size_t piece, int pauseMicros);

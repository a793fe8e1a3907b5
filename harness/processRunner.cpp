#include "processRunner.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace {

[[noreturn]] void failSetUp(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// A pipe whose both ends close on exec, so that a child started meanwhile from another thread
// does not hold them.
int makePipe(FileDescriptor& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        failSetUp("pipe");
    }
    writeEnd.fd = fds[1];
    return fds[0];
}

// An unnamed file: the child writes it, this process reads it back at offset 0. Answers the
// child's end.
int makeCapture(FileDescriptor& readEnd) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "processRunner-XXXXXX").string();
    readEnd.fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (readEnd.fd < 0) {
        failSetUp("mkostemp");
    }
    const int writeEnd = ::open(pattern.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const int err = errno;
    ::unlink(pattern.c_str());
    if (writeEnd < 0) {
        errno = err;
        failSetUp(pattern.c_str());
    }
    return writeEnd;
}

// What the child's descriptors are made from, prepared before the fork.
struct ChildFds {
    std::vector<std::pair<int, int>> map; // {child descriptor, this process's descriptor}
    std::vector<int> closed;
    std::deque<FileDescriptor> owned; // made for the child; closed here once it has them
};

int ownDescriptor(ChildFds& fds, int fd) {
    fds.owned.emplace_back(fd);
    return fd;
}

void prepareStream(Process& process, int target, const ProcessStream& stream, ChildFds& fds) {
    switch (stream.kind) {
    case StreamKind::inherit:
        return;
    case StreamKind::closed:
        fds.closed.push_back(target);
        return;
    case StreamKind::null: {
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0) {
            failSetUp("/dev/null");
        }
        fds.map.emplace_back(target, ownDescriptor(fds, null));
        return;
    }
    case StreamKind::descriptor:
        fds.map.emplace_back(target, stream.fd);
        return;
    case StreamKind::pipe:
    case StreamKind::bytes:
        fds.map.emplace_back(target, ownDescriptor(fds, makePipe(process.input)));
        return;
    case StreamKind::capture: {
        FileDescriptor& readEnd = target == STDOUT_FILENO ? process.output : process.errors;
        fds.map.emplace_back(target, ownDescriptor(fds, makeCapture(readEnd)));
        return;
    }
    }
}

// The environment of this process with the settings added, each replacing one of its name.
std::vector<std::string> childEnvironment(const std::vector<std::string>& settings) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view current(*entry);
        const bool replaced = std::any_of(settings.begin(), settings.end(), [&](auto& setting) {
            const std::size_t name = setting.find('=');
            return current.substr(0, current.find('=')) == setting.substr(0, name);
        });
        if (!replaced) {
            environment.emplace_back(current);
        }
    }
    environment.insert(environment.end(), settings.begin(), settings.end());
    return environment;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& text : strings) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

// Closes every descriptor from first on, those a test process happens to hold among them.
void closeFrom(int first) {
    if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) {
        return;
    }
    rlimit open{};
    ::getrlimit(RLIMIT_NOFILE, &open);
    const rlim_t last = std::min<rlim_t>(open.rlim_cur, 1 << 20);
    for (rlim_t fd = static_cast<rlim_t>(first); fd < last; ++fd) {
        ::close(static_cast<int>(fd));
    }
}

// In the child, between fork and exec: only async-signal-safe calls, on what was made before.
[[noreturn]] void becomeChild(const ProcessSetup& setup, const ChildFds& fds, char** args,
                              char** environment, const cpu_set_t* cpus) {
    if (setup.newSession || setup.controllingTerminal >= 0) {
        ::setsid();
    }
    // Every source is first moved above every target, so that putting one in place cannot
    // overwrite another still to be placed; what is left above them is then closed.
    int above = STDERR_FILENO;
    for (const auto& [target, source] : fds.map) {
        above = std::max(above, target);
    }
    for (const auto& [target, source] : setup.extraFds) {
        above = std::max(above, target);
    }
    ++above;
    int moved[64];
    std::size_t count = 0;
    auto place = [&](const std::vector<std::pair<int, int>>& map) {
        for (const auto& [target, source] : map) {
            if (count == std::size(moved) ||
                (moved[count++] = ::fcntl(source, F_DUPFD, above)) < 0) {
                ::_exit(127);
            }
        }
    };
    place(fds.map);
    place(setup.extraFds);
    count = 0;
    auto settle = [&](const std::vector<std::pair<int, int>>& map) {
        for (const auto& [target, source] : map) {
            ::dup2(moved[count++], target);
        }
    };
    settle(fds.map);
    settle(setup.extraFds);
    closeFrom(above);
    for (int fd = STDERR_FILENO + 1; fd < above; ++fd) {
        const auto kept = [fd](const std::pair<int, int>& entry) { return entry.first == fd; };
        if (std::none_of(setup.extraFds.begin(), setup.extraFds.end(), kept)) {
            ::close(fd);
        }
    }
    for (int fd : fds.closed) {
        ::close(fd);
    }
    if (setup.controllingTerminal >= 0 && ::ioctl(setup.controllingTerminal, TIOCSCTTY, 0) != 0) {
        ::_exit(125);
    }

    // As from a shell: every action the default one but those asked ignored, nothing blocked.
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) {
            ::signal(signal, SIG_DFL);
        }
    }
    for (int signal : setup.ignoredSignals) {
        ::signal(signal, SIG_IGN);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (cpus != nullptr) {
        ::sched_setaffinity(0, sizeof *cpus, cpus);
    }
    if (!setup.cwd.empty() && ::chdir(setup.cwd.c_str()) != 0) {
        ::_exit(126);
    }
    for (const ProcessLimit& limit : setup.limits) {
        const rlimit both{limit.value, limit.value};
        ::setrlimit(limit.resource, &both);
    }
    ::execve(args[0], args, environment);
    ::_exit(127);
}

} // namespace

Process::~Process() {
    if (pid > 0 && !reaped) {
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    input.close();
    if (feeder.joinable()) {
        feeder.join();
    }
}

ProcessStream processStream(StreamKind kind) {
    return {kind, -1};
}

ProcessStream processStreamFrom(int fd) {
    return {StreamKind::descriptor, fd};
}

void processStart(Process& process, const ProcessSetup& setup) {
    // Everything the child needs is made before the fork: it only calls what is safe there.
    ChildFds fds;
    prepareStream(process, STDIN_FILENO, setup.in, fds);
    prepareStream(process, STDOUT_FILENO, setup.out, fds);
    prepareStream(process, STDERR_FILENO, setup.err, fds);
    std::vector<std::string> argv = setup.argv;
    std::vector<char*> args = pointers(argv);
    std::vector<std::string> environment = childEnvironment(setup.environment);
    std::vector<char*> settings = pointers(environment);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (int cpu : setup.cpus) {
        CPU_SET(cpu, &cpus);
    }

    const pid_t child = ::fork();
    if (child < 0) {
        failSetUp("fork");
    }
    if (child == 0) {
        becomeChild(setup, fds, args.data(), settings.data(), setup.cpus.empty() ? nullptr : &cpus);
    }
    process.pid = child;
    process.reaped = false;
    if (setup.in.kind == StreamKind::bytes) {
        // The feeder has a descriptor of its own, so that the end held here can stay open after
        // the feed is done.
        const int feed = ::fcntl(process.input.fd, F_DUPFD_CLOEXEC, 0);
        process.feeder = std::thread(
            [feed, data = setup.input, piece = setup.inputPiece, pause = setup.inputPauseMicros] {
                // A program that stops reading makes the write fail rather than end this process.
                sigset_t pipeSignal;
                sigemptyset(&pipeSignal);
                sigaddset(&pipeSignal, SIGPIPE);
                ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
                processFeed(feed, data, piece, pause);
                ::close(feed);
            });
        if (!setup.holdInputOpen) {
            process.input.close();
        }
    }
}

ProcessExit processWait(Process& process, int limitMillis) {
    ProcessExit exit;
    pid_t done = 0;
    if (limitMillis <= 0) {
        while ((done = ::wait4(process.pid, &exit.waitStatus, 0, &exit.usage)) < 0 &&
               errno == EINTR) {
        }
    } else {
        for (int waited = 0; waited < limitMillis && done == 0; waited += 5) {
            done = ::wait4(process.pid, &exit.waitStatus, WNOHANG, &exit.usage);
            if (done == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    if (done == 0) {
        ::kill(process.pid, SIGKILL);
        ::wait4(process.pid, &exit.waitStatus, 0, &exit.usage);
        exit.status = -2;
    } else if (WIFEXITED(exit.waitStatus)) {
        exit.status = WEXITSTATUS(exit.waitStatus);
    } else {
        exit.status = 128 + WTERMSIG(exit.waitStatus);
    }
    process.reaped = true;
    process.input.close();
    if (process.feeder.joinable()) {
        process.feeder.join();
    }
    return exit;
}

void processSignal(const Process& process, int signal) {
    if (process.pid > 0 && !process.reaped) {
        ::kill(process.pid, signal);
    }
}

std::string processOutput(const Process& process, int childFd) {
    const int fd = childFd == STDOUT_FILENO ? process.output.fd : process.errors.fd;
    std::string text;
    char buffer[65536];
    off_t at = 0;
    ssize_t got = 0;
    while ((got = ::pread(fd, buffer, sizeof buffer, at)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
            at += got;
        }
    }
    return text;
}

std::string processReadToEnd(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

bool processFeed(int fd, std::string_view data, std::size_t piece, int pauseMicros) {
    const std::size_t step = piece == 0 ? data.size() : piece;
    for (std::size_t at = 0; at < data.size(); at += step) {
        if (!writeAll(fd, data.substr(at, step))) {
            return false;
        }
        if (pauseMicros > 0) {
            ::usleep(static_cast<useconds_t>(pauseMicros));
        }
    }
    return true;
}

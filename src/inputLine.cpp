#include "inputLine.hpp"

#include "errorOutput.hpp"
#include "fileDescriptor.hpp"
#include "processTable.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string_view>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Speed {
    int baud;
    speed_t code;
};

constexpr Speed speeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

speed_t speedCode(int baud) {
    for (const Speed& speed : speeds) {
        if (speed.baud == baud) {
            return speed.code;
        }
    }
    return B0;
}

// What a signal handler puts back when the process ends at once: set while the settings are
// changed.
volatile std::sig_atomic_t signalRestoreFd = -1;
volatile std::sig_atomic_t signalExclusiveFd = -1;
termios signalRestoreSettings{};

// Claims the device line open in line for this process; see inputLineOpenFile. False with errno
// EBUSY when another process holds its lock.
bool claimLine(InputLine& line) {
    while (::flock(line.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno == EWOULDBLOCK) {
            errno = EBUSY;
        }
        return false;
    }
    // Not every character device is a terminal: TIOCEXCL then refuses, and the lock alone stays.
    if (::ioctl(line.fd, TIOCEXCL) == 0) {
        line.exclusive = true;
        signalExclusiveFd = line.fd;
    }
    return true;
}

// The N of /dev/pts/N that fd is, or -1 for another device.
int ptyIndexOf(int fd) {
    char path[64];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), path, sizeof path - 1);
    constexpr std::string_view prefix = "/dev/pts/";
    if (length <= static_cast<ssize_t>(prefix.size())) {
        return -1;
    }
    const std::string_view name(path, static_cast<std::size_t>(length));
    if (name.substr(0, prefix.size()) != prefix) {
        return -1;
    }
    int index = 0;
    for (const char c : name.substr(prefix.size())) {
        if (c < '0' || c > '9') {
            return -1;
        }
        index = index * 10 + (c - '0');
    }
    return index;
}

// The name of group gid, or its number when it has none.
std::string groupName(gid_t gid) {
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    while (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(2 * buffer.size());
    }
    return found != nullptr ? std::string(entry.gr_name) : std::to_string(gid);
}

// Whether the user database makes the real user a member of gid, as the next login would.
bool listedMember(gid_t gid) {
    std::vector<char> buffer(16384);
    passwd me{};
    passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &me, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(2 * buffer.size());
    }
    if (found == nullptr) {
        return false;
    }
    if (me.pw_gid == gid) {
        return true;
    }
    std::vector<char> groupBuffer(16384);
    group entry{};
    group* groupFound = nullptr;
    while (::getgrgid_r(gid, &entry, groupBuffer.data(), groupBuffer.size(), &groupFound) ==
           ERANGE) {
        groupBuffer.resize(2 * groupBuffer.size());
    }
    if (groupFound == nullptr) {
        return false;
    }
    for (char** member = entry.gr_mem; *member != nullptr; ++member) {
        if (std::strcmp(*member, me.pw_name) == 0) {
            return true;
        }
    }
    return false;
}

bool isControllingTerminal(int fd) {
    // tcgetsid answers only for the caller's controlling terminal.
    return ::tcgetsid(fd) != -1;
}

} // namespace

bool inputLineSpeedKnown(int baud) {
    return speedCode(baud) != B0;
}

bool inputLineStandardDescriptors() {
    bool stdinClosed = false;
    // In order, so that each /dev/null takes the lowest free descriptor: the closed one.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
        if (fd == 0) {
            stdinClosed = true;
        }
    }
    return stdinClosed;
}

InputLine::~InputLine() {
    inputLineRestore(*this); // before the file closes with its members
}

bool inputLineMayBeTerminal(const std::string& file) {
    struct stat info {};
    const int got = file == "-" ? ::fstat(STDIN_FILENO, &info) : ::stat(file.c_str(), &info);
    return got != 0 || S_ISCHR(info.st_mode);
}

bool inputLineOpenFile(InputLine& line, const std::string& file) {
    if (file == "-") {
        line.fd = STDIN_FILENO;
        line.file.close();
        line.name = "standard input";
    } else {
        line.name = file;
        struct stat info {};
        // A terminal is opened without waiting for carrier; a FIFO or a file blocking, since a
        // FIFO opened non-blocking with no writer yet reads its end at once.
        const bool device = ::stat(file.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
        line.file = FileDescriptor(
            ::open(file.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | (device ? O_NONBLOCK : 0)));
        if (line.file.fd < 0) {
            return false;
        }
        const int fd = line.file.fd;
        line.fd = fd;
        if (device && !claimLine(line)) {
            return false;
        }
        if (device) {
            termios settings{};
            if (::tcgetattr(fd, &settings) == 0) {
                line.previous = settings;
                line.mustRestore = true;
                settings.c_cflag |= CLOCAL;
                if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
                    return false;
                }
            }
        }
        // The description is the program's own: reads that answer at once at no cost to anyone
        // else. Acquisition waits in poll, where a stop reaches it.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            return false;
        }
    }
    struct stat info {};
    const bool known = ::fstat(line.fd, &info) == 0;
    if (known && S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (::isatty(line.fd) == 1) {
        line.kind =
            isControllingTerminal(line.fd) ? InputKind::controllingTerminal : InputKind::deviceLine;
        // A hang-up is said with the device's name, also on standard input.
        const char* device = line.file.fd >= 0 ? nullptr : ::ttyname(line.fd);
        if (line.kind == InputKind::deviceLine && device != nullptr) {
            line.name = device;
        }
        if (line.kind == InputKind::deviceLine && line.file.fd < 0 && !claimLine(line)) {
            return false;
        }
    } else if (known && S_ISREG(info.st_mode)) {
        line.kind = InputKind::regularFile;
        const off_t at = ::lseek(line.fd, 0, SEEK_CUR);
        line.size = static_cast<std::uint64_t>(info.st_size - (at > 0 ? at : 0));
    } else {
        line.kind = InputKind::stream;
    }
    return true;
}

bool inputLineIsTerminal(const InputLine& line) {
    return line.kind == InputKind::controllingTerminal || line.kind == InputKind::deviceLine;
}

bool inputLinePrepare(InputLine& line, int baud) {
    if (!inputLineIsTerminal(line) || (line.kind == InputKind::controllingTerminal && baud == 0)) {
        return true;
    }
    termios settings{};
    if (::tcgetattr(line.fd, &settings) != 0) {
        return false;
    }
    if (!line.mustRestore) {
        line.previous = settings;
        line.mustRestore = true;
    }
    if (line.kind == InputKind::deviceLine) {
        // Every byte through unchanged, and nothing sent back to the device.
        settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR |
                                                   IGNCR | ICRNL | IXON | IXOFF | IXANY);
        settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        settings.c_lflag &=
            ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
        settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
        settings.c_cflag |= CS8 | CREAD | CLOCAL;
        settings.c_cc[VMIN] = 1;
        settings.c_cc[VTIME] = 0;
    }
    if (baud != 0) {
        const speed_t code = speedCode(baud);
        if (::cfsetispeed(&settings, code) != 0 || ::cfsetospeed(&settings, code) != 0) {
            return false;
        }
    }
    signalRestoreSettings = line.previous;
    signalRestoreFd = line.fd;
    return ::tcsetattr(line.fd, TCSANOW, &settings) == 0;
}

void inputLineRestore(InputLine& line) {
    if (line.exclusive) {
        // Others may open the line again, also while a process that held it before goes on.
        line.exclusive = false;
        signalExclusiveFd = -1;
        ::ioctl(line.fd, TIOCNXCL);
    }
    if (!line.mustRestore) {
        return;
    }
    line.mustRestore = false;
    signalRestoreFd = -1;
    if (::tcsetattr(line.fd, TCSANOW, &line.previous) != 0 && errno != EIO) {
        reportFileError(line.name, errno);
    }
}

void inputLineRestoreFromSignal() {
    const int savedErrno = errno;
    const int fd = signalRestoreFd;
    if (fd >= 0) {
        ::tcsetattr(fd, TCSANOW, &signalRestoreSettings); // async-signal-safe
    }
    const int exclusiveFd = signalExclusiveFd;
    if (exclusiveFd >= 0) {
        ::ioctl(exclusiveFd, TIOCNXCL); // a system call, as safe as tcsetattr's own
    }
    errno = savedErrno;
}

std::string inputLineBusyReason(const std::string& file) {
    struct stat info {};
    const int got = file == "-" ? ::fstat(STDIN_FILENO, &info) : ::stat(file.c_str(), &info);
    const pid_t holder = got == 0 ? processLockHolder(info.st_dev, info.st_ino) : 0;
    if (holder == 0) {
        return "in use by another program, which holds it exclusive; stop that program";
    }
    const std::string command = processCommand(holder);
    if (command == "captorpipe") {
        return "in use by another captorpipe (" + processDescribe(holder) + ")";
    }
    return "in use by " + (command.empty() ? std::string("another program") : command) + " (" +
           processDescribe(holder) + ")";
}

std::string inputLineDeniedReason(const std::string& file) {
    const std::string reason = std::strerror(EACCES);
    struct stat info {};
    if (file == "-" || ::stat(file.c_str(), &info) != 0 || !S_ISCHR(info.st_mode) ||
        (info.st_mode & S_IRGRP) == 0) {
        return reason;
    }
    const std::string group = groupName(info.st_gid);
    if (listedMember(info.st_gid)) {
        return reason + "; you are in its group " + group +
               ", which takes effect at your next login (or now in a shell started by: newgrp " +
               group + ")";
    }
    std::string user = "$USER";
    std::vector<char> buffer(16384);
    passwd me{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &me, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr) {
        user = me.pw_name;
    }
    return reason + "; the line belongs to group " + group + ": join it with sudo usermod -aG " +
           group + " " + user + ", then log in again";
}

std::string inputLineOtherReaders(const InputLine& line) {
    struct stat info {};
    if (line.kind != InputKind::deviceLine || ::fstat(line.fd, &info) != 0) {
        return {};
    }
    std::string text;
    for (const ProcessSeen& process : processesReadingDevice(info.st_rdev, ptyIndexOf(line.fd))) {
        if (!text.empty()) {
            text += ", ";
        }
        text += (process.command.empty() ? std::string("a process") : process.command) + " (PID " +
                std::to_string(process.pid) + ")";
    }
    return text;
}

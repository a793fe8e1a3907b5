#include "inputLine.hpp"

#include "errorOutput.hpp"
#include "fileDescriptor.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
termios signalRestoreSettings{};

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
    const int fd = signalRestoreFd;
    if (fd >= 0) {
        const int savedErrno = errno;
        ::tcsetattr(fd, TCSANOW, &signalRestoreSettings); // async-signal-safe
        errno = savedErrno;
    }
}

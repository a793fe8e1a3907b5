// DESIGN
//
// What /proc shows is a snapshot: a process can open or close the line, or take or drop a lock,
// right after it is read, so an answer is a hint for a message, never a guarantee. A /proc mounted
// with hidepid, or a process of another user read by one who is not root, hides its descriptors
// and its working directory: it is then not named, or named without its directory. A lock taken
// through a descriptor that another process inherited is shown with the pid that took it.
#include "processTable.hpp"

#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Whether text is exactly a number in base, read into number.
bool parseNumber(const std::string& text, long& number, int base = 10) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, base);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The value of a "key:\tvalue" line of a /proc fdinfo file, or empty.
std::string fdinfoValue(const fs::path& fdinfo, std::string_view key) {
    std::ifstream in(fdinfo);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
            line[key.size()] == ':') {
            std::size_t at = key.size() + 1;
            while (at < line.size() && (line[at] == '\t' || line[at] == ' ')) {
                ++at;
            }
            return line.substr(at);
        }
    }
    return {};
}

} // namespace

std::vector<ProcessSeen> processesReadingDevice(dev_t rdev, int ptyIndex) {
    std::vector<ProcessSeen> found;
    const pid_t self = ::getpid();
    std::error_code error;
    for (const fs::directory_entry& process : fs::directory_iterator("/proc", error)) {
        long pid = 0;
        if (!parseNumber(process.path().filename().string(), pid) || pid <= 0 || pid == self) {
            continue;
        }
        bool reads = false;
        bool holdsMaster = false;
        std::error_code fdError;
        for (const fs::directory_entry& fd :
             fs::directory_iterator(process.path() / "fd", fdError)) {
            struct stat info {};
            if (::stat(fd.path().c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) {
                continue;
            }
            const fs::path fdinfo = process.path() / "fdinfo" / fd.path().filename();
            if (info.st_rdev == rdev) {
                // A descriptor opened for writing only takes nothing from the line.
                long flags = 0;
                const bool known = parseNumber(fdinfoValue(fdinfo, "flags"), flags, 8);
                reads = reads || !known || (flags & O_ACCMODE) != O_WRONLY;
            } else if (ptyIndex >= 0) {
                long index = -1;
                holdsMaster =
                    holdsMaster ||
                    (parseNumber(fdinfoValue(fdinfo, "tty-index"), index) && index == ptyIndex);
            }
        }
        if (reads && !holdsMaster) {
            found.push_back({static_cast<pid_t>(pid), processCommand(static_cast<pid_t>(pid))});
        }
    }
    return found;
}

pid_t processLockHolder(dev_t dev, ino_t ino) {
    std::ifstream locks("/proc/locks");
    std::string line;
    const pid_t self = ::getpid();
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->" after the
        // number.
        std::istringstream fields(line);
        std::string number, kind, mode, access, where;
        long pid = 0;
        if (!(fields >> number >> kind >> mode >> access >> pid >> where) || kind != "FLOCK") {
            continue;
        }
        unsigned major = 0, minor = 0;
        unsigned long inode = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%lu", &major, &minor, &inode) != 3) {
            continue;
        }
        if (makedev(major, minor) == dev && inode == ino && pid > 0 && pid != self) {
            return static_cast<pid_t>(pid);
        }
    }
    return 0;
}

std::string processWorkingDirectory(pid_t pid) {
    std::error_code error;
    const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error);
    return error ? std::string() : cwd.string();
}

std::string processCommand(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string command;
    std::getline(in, command);
    return command;
}

std::string processDescribe(pid_t pid) {
    std::string text = "PID " + std::to_string(pid);
    const std::string cwd = processWorkingDirectory(pid);
    if (!cwd.empty()) {
        text += ", in " + cwd;
    }
    return text;
}

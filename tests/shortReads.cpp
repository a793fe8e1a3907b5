// Loaded into captorpipe with LD_PRELOAD by a test: answers each read and pread of a raw data
// file with at most 4096 bytes, as a file system that answers in pieces may, and at the exit
// writes how many reads it cut to the file that CAPTORPIPE_SHORT_READS names.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr std::size_t piece = 4096;

std::atomic<long> cut{0};

template <typename Function> Function next(const char* name) {
    void* found = ::dlsym(RTLD_NEXT, name);
    Function function = nullptr;
    std::memcpy(&function, &found, sizeof function);
    return function;
}

// Whether fd is open on a raw data file, from the name the kernel gives it.
bool rawDataFile(int fd) {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, target, sizeof target);
    if (length <= 0) {
        return false;
    }
    const std::string_view name(target, static_cast<std::size_t>(length));
    const std::size_t slash = name.rfind('/');
    return name.find("/RawDataFiles/", 0) != std::string_view::npos &&
           name.substr(slash + 1).rfind("RawData", 0) == 0;
}

std::size_t capped(int fd, std::size_t count) {
    if (count <= piece || !rawDataFile(fd)) {
        return count;
    }
    cut.fetch_add(1, std::memory_order_relaxed);
    return piece;
}

struct Report {
    ~Report() {
        if (const char* path = std::getenv("CAPTORPIPE_SHORT_READS")) {
            if (std::FILE* file = std::fopen(path, "w")) {
                std::fprintf(file, "%ld\n", cut.load());
                std::fclose(file);
            }
        }
    }
} report;

} // namespace

extern "C" ssize_t read(int fd, void* buffer, std::size_t count) {
    static const auto real = next<ssize_t (*)(int, void*, std::size_t)>("read");
    return real(fd, buffer, capped(fd, count));
}

extern "C" ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) {
    static const auto real = next<ssize_t (*)(int, void*, std::size_t, off_t)>("pread");
    return real(fd, buffer, capped(fd, count), offset);
}

extern "C" ssize_t pread64(int fd, void* buffer, std::size_t count, off_t offset) {
    return pread(fd, buffer, count, offset);
}

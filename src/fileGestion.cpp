#include "fileGestion.hpp"

#include "errorOutput.hpp"
#include "fileDescriptor.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

__extension__ typedef unsigned __int128 Wide;

// The value times 10^6, rounded to the nearest integer, a tie to the even one, from the value's
// exact binary form: what "%f" prints, as digits. False where that integer would not fit 64 bits
// (a magnitude from about 1.8e13 on), or the value is not finite.
bool scaledBySixDecimals(double value, std::uint64_t& scaled) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    const auto exponentBits = static_cast<unsigned>(bits >> 52) & 0x7FFu;
    std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    int exponent = -1074; // value = mantissa * 2^exponent
    if (exponentBits != 0) {
        mantissa |= std::uint64_t{1} << 52;
        exponent = static_cast<int>(exponentBits) - 1075;
    }
    if (exponent >= 0) {
        return false; // 2^52 and more, or not finite
    }
    const auto shift = static_cast<unsigned>(-exponent);
    const Wide product = Wide{mantissa} * 1000000u; // below 2^73
    if (shift >= 128) {
        scaled = 0; // below half of 10^-6
        return true;
    }
    const Wide whole = product >> shift;
    if (whole >= ~std::uint64_t{0}) {
        return false;
    }
    const Wide rest = product - (whole << shift);
    const Wide half = Wide{1} << (shift - 1);
    scaled = static_cast<std::uint64_t>(whole) +
             ((rest > half || (rest == half && (whole & 1) != 0)) ? 1 : 0);
    return true;
}

// "00", "01", ... "99".
constexpr auto twoDigits = [] {
    std::array<char, 200> table{};
    for (int i = 0; i < 100; ++i) {
        table[2 * i] = static_cast<char>('0' + i / 10);
        table[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return table;
}();

} // namespace

void appendFixed(std::string& out, double value) {
    // The widest fixed-point double: 309 integer digits, a sign, a point and 6 decimals.
    char text[330];
    std::uint64_t scaled = 0;
    if (!scaledBySixDecimals(value, scaled)) {
        auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
        out.append(text, result.ptr);
        return;
    }
    // A result line holds tens of these: the integer way takes half the time. Digits from the
    // last, two at a time: the six decimals, the point, then the integer part, at least "0".
    char* const end = text + sizeof text;
    char* p = end;
    for (int pair = 0; pair < 3; ++pair) {
        p -= 2;
        std::memcpy(p, &twoDigits[2 * (scaled % 100)], 2);
        scaled /= 100;
    }
    *--p = '.';
    do {
        p -= 2;
        std::memcpy(p, &twoDigits[2 * (scaled % 100)], 2);
        scaled /= 100;
    } while (scaled != 0);
    p += p[0] == '0' ? 1 : 0; // a pair's leading zero: "0" stays, as "00" does not
    if (std::signbit(value)) {
        *--p = '-';
    }
    out.append(p, end);
}

namespace {

bool isPipeOrSocket(mode_t mode) {
    return S_ISFIFO(mode) || S_ISSOCK(mode);
}

constexpr std::string_view notAFile = "a FIFO or a socket; result lines are only written to files";

} // namespace

int resultFileOpen(const char* fileName) {
    struct stat info {};
    if (::stat(fileName, &info) == 0 && isPipeOrSocket(info.st_mode)) {
        reportFileError(fileName, notAFile);
        return -1;
    }
    // Non-blocking, so that a FIFO put there meanwhile fails at once instead of waiting for a
    // reader; blocking again once it is known to be a file.
    FileDescriptor file(
        ::open(fileName, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0666));
    if (file.fd < 0) {
        if (errno == ENXIO) {
            reportFileError(fileName, notAFile);
        } else {
            reportFileError(fileName, errno);
        }
        return -1;
    }
    if (::fstat(file.fd, &info) != 0) {
        reportFileError(fileName, errno);
        return -1;
    }
    if (isPipeOrSocket(info.st_mode)) {
        reportFileError(fileName, notAFile);
        return -1;
    }
    const int flags = ::fcntl(file.fd, F_GETFL);
    if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        reportFileError(fileName, errno);
        return -1;
    }
    return file.release();
}

std::string resultLineText(const double* values, int valueCount) {
    std::string line;
    for (int i = 0; i < valueCount; ++i) {
        appendFixed(line, values[i]);
        line.append(i < valueCount - 1 ? " , " : "\n");
    }
    return line;
}

bool writeDataInFile(const char* fileName, const double* values, int valueCount) {
    const std::string line = resultLineText(values, valueCount);
    FileDescriptor file(resultFileOpen(fileName));
    if (file.fd < 0) {
        return false;
    }
    struct stat before {};
    const bool sized = ::fstat(file.fd, &before) == 0 && S_ISREG(before.st_mode);
    bool written = writeAll(file.fd, line);
    if (!written && sized) {
        // Leave no partial line behind for the next append to run into.
        const int err = errno;
        [[maybe_unused]] int ignored = ::ftruncate(file.fd, before.st_size);
        errno = err;
    }
    if (!closeKeepingError(file, written)) {
        reportFileError(fileName, errno);
        return false;
    }
    return true;
}

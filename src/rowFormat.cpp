#include "rowFormat.hpp"

#include "settings.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>

// The longest 64-bit number, "-9223372036854775808", and the comma after a timestamp fit.
static_assert(maxNumberText >= 20 + 1);

char* appendNumber(char* out, std::int64_t value) {
    return std::to_chars(out, out + maxNumberText, value).ptr;
}

namespace {

// "0000", "0001", ... "9999": four digits at a time, the first in the lowest byte.
constexpr auto fourDigits = [] {
    std::array<std::uint32_t, 10000> table{};
    for (std::uint32_t i = 0; i < 10000; ++i) {
        const std::uint32_t digits[4] = {i / 1000, i / 100 % 10, i / 10 % 10, i % 10};
        for (unsigned k = 0; k < 4; ++k) {
            table[i] |= (digits[k] + '0') << (8 * k);
        }
    }
    return table;
}();

// The eight decimal digits of a value below 10^8, leading zeros included, as text in one word
// whose lowest byte holds the first digit.
std::uint64_t eightDigits(std::uint32_t value) {
    return fourDigits[value / 10000] | std::uint64_t{fourDigits[value % 10000]} << 32;
}

// The widest captor magnitude has seven digits: one word holds it.
static_assert(maxCaptorText == 8 && std::uint32_t{1} << (8 * sampleWidth - 1) < 100000000);

// A captor value in decimal, as to_chars writes it. The sign and the digits go without a
// branch: the sign is always stored and kept only when negative, and all eight bytes of the
// digits are stored, so that up to maxCaptorText + 1 bytes at out may change. The count of
// digits comes from the text itself: its leading zeros are the low bytes that hold '0', all but
// the last byte, which is the units.
char* appendCaptor(char* out, std::int32_t value) {
    const bool negative = value < 0;
    *out = '-';
    out += negative;
    const auto bits = static_cast<std::uint32_t>(value);
    const std::uint32_t magnitude = negative ? 0u - bits : bits;
    const std::uint64_t digits = eightDigits(magnitude);
    // Every byte is a digit, at least '0': less '0' each holds its value, with no borrow.
    constexpr std::uint64_t units = std::uint64_t{1} << 56;
    const unsigned zeroBits =
        static_cast<unsigned>(std::countr_zero((digits - 0x3030303030303030u) | units)) & ~7u;
    std::uint64_t text = digits >> zeroBits;
    if constexpr (std::endian::native == std::endian::big) {
        text = __builtin_bswap64(text);
    }
    std::memcpy(out, &text, sizeof text);
    return out + 8 - zeroBits / 8;
}

} // namespace

RowFormat rowFormatFromSettings() {
    RowFormat format;
    format.last = maxInArray(selectionCaptors.data(), sizeSelectionArray);
    for (int captor = 1; captor <= captorCount; ++captor) {
        if (intInArray(captor, selectionCaptors.data(), sizeSelectionArray) == 0) {
            format.captors[format.count++] = captor;
        }
    }
    format.everyCaptor = format.count == captorCount && format.last == captorCount;
    return format;
}

namespace {

// Captors captor to captorCount of a row of every captor, each followed by its separator.
template <int captor> char* appendEveryCaptor(char* out, const unsigned char* record) {
    out = appendCaptor(out, decodeCaptor(record, captor));
    if constexpr (captor == captorCount) {
        *out++ = '\n';
        return out;
    } else {
        *out++ = ',';
        return appendEveryCaptor<captor + 1>(out, record);
    }
}

} // namespace

char* formatRow(RowFormat& format, char* out, std::int64_t stamp, const unsigned char* record) {
    if (stamp != format.stamp || format.stampLength == 0) {
        char* end = appendNumber(format.stampText, stamp);
        *end++ = ',';
        format.stamp = stamp;
        format.stampLength = static_cast<unsigned>(end - format.stampText);
    }
    std::memcpy(out, format.stampText, sizeof format.stampText);
    out += format.stampLength;
    if (format.everyCaptor) {
        return appendEveryCaptor<1>(out, record);
    }
    for (int i = 0; i < format.count; ++i) {
        const int captor = format.captors[i];
        out = appendCaptor(out, decodeCaptor(record, captor));
        *out++ = captor == format.last ? '\n' : ',';
    }
    return out;
}

int intInArray(int value, const int* array, int length) {
    for (int i = 0; i < length; ++i) {
        if (array[i] == value) {
            return 0;
        }
    }
    return -1;
}

int maxInArray(const int* array, int length) {
    int largest = 0;
    for (int i = 0; i < length; ++i) {
        largest = std::max(largest, array[i]);
    }
    return largest;
}

#include "getArray.hpp"

#include "fileDescriptor.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Past this size a file is read only until its first lines are in, so that a stray huge file
// cannot take the memory of the process.
constexpr std::size_t wholeFileLimit = 1024 * 1024;

// Reads the file open on fd: all of a raw data file, in one read; past wholeFileLimit, only until
// its first lineCount lines are in. handedSize: the size of a regular file that acquisition wrote,
// known without an fstat, read from its start whatever the descriptor's offset. A read may give
// less than asked before the end (some network and user-space filesystems do): the size, not a
// short read, says where the file ends.
bool readLines(int fd, const std::uint64_t* handedSize, int lineCount, std::vector<char>& text) {
    const bool handed = handedSize != nullptr;
    struct stat info {};
    if (!handed && ::fstat(fd, &info) != 0) {
        return false;
    }
    const bool regular = handed || S_ISREG(info.st_mode);
    const auto size = static_cast<std::size_t>(handed ? *handedSize : info.st_size);
    text.resize(regular ? std::min(size + 1, wholeFileLimit) : 64 * 1024);
    std::size_t used = 0;
    std::size_t counted = 0;
    std::size_t lines = 0;
    for (;;) {
        if (used == text.size()) {
            text.resize(2 * text.size());
        }
        const std::size_t room = text.size() - used;
        ssize_t got = handed ? ::pread(fd, text.data() + used, room, static_cast<off_t>(used))
                             : ::read(fd, text.data() + used, room);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) {
            break;
        }
        used += static_cast<std::size_t>(got);
        if (regular && used >= size) {
            break; // all of it, without another read to see the end
        }
        if (used >= wholeFileLimit) {
            lines += static_cast<std::size_t>(
                std::count(text.data() + counted, text.data() + used, '\n'));
            counted = used;
            if (lines >= static_cast<std::size_t>(std::max(lineCount, 0))) {
                break;
            }
        }
    }
    text.resize(used);
    return true;
}

// The longest run of digits the short way takes: 10^18 - 1 fits a 64-bit number with room.
constexpr std::ptrdiff_t shortDigits = 18;

// Accumulates the digits at q; stops at the first other character, or at stop when bounded (the
// last line, with no line feed after it). Answers the first character past the digits.
template <bool bounded>
const char* readDigits(const char* q, const char* stop, std::uint64_t& value) {
    std::uint64_t v = 0;
    for (;;) {
        if constexpr (bounded) {
            if (q == stop) {
                break;
            }
        }
        const unsigned digit = static_cast<unsigned char>(*q) - unsigned{'0'};
        if (digit > 9) {
            break;
        }
        v = v * 10 + digit;
        ++q;
    }
    value = v;
    return q;
}

// Fills cells from the line [p, lineEnd) (lineEnd its line feed, or the end of the text when
// bounded). Fields as acquisition writes them, an optional '-' and up to 18 digits ended by ','
// or the line's end, take the short way; anything else is converted leniently up to the next ','
// or the line's end. Fields past colCount are skipped.
template <bool bounded>
void parseLine(const char* p, const char* lineEnd, std::int64_t* cells, int colCount) {
    for (int field = 0; field < colCount; ++field) {
        const bool negative = (!bounded || p != lineEnd) && *p == '-';
        const char* const digits = p + negative;
        std::uint64_t value = 0;
        const char* q = readDigits<bounded>(digits, lineEnd, value);
        if (q != digits && q - digits <= shortDigits && (q == lineEnd || *q == ',')) {
            const auto magnitude = static_cast<std::int64_t>(value);
            cells[field] = negative ? -magnitude : magnitude;
        } else {
            q = static_cast<const char*>(
                std::memchr(p, ',', static_cast<std::size_t>(lineEnd - p)));
            if (q == nullptr) {
                q = lineEnd;
            }
            cells[field] = parseField(p, q);
        }
        if (q == lineEnd) {
            return;
        }
        p = q + 1;
    }
}

// Text as a word whose lowest byte is the first character.
std::uint64_t loadWord(const char* p) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    if constexpr (std::endian::native == std::endian::big) {
        word = __builtin_bswap64(word);
    }
    return word;
}

constexpr std::uint64_t eachByte(unsigned char byte) {
    return 0x0101010101010101u * byte;
}

// How many of the word's bytes are digits before the first that is not, up to all eight.
// Subtracting '0' leaves a digit's byte at 0..9, anything below '0' with its high bit set, and
// adding 0x76 sets the high bit of anything above '9'; a borrow or a carry only ever moves to
// the bytes after the one that caused it.
unsigned leadingDigits(std::uint64_t word) {
    const std::uint64_t lowered = word - eachByte('0');
    const std::uint64_t others = (lowered | (lowered + eachByte(0x76))) & eachByte(0x80);
    return others == 0 ? 8u : static_cast<unsigned>(std::countr_zero(others)) / 8;
}

// The value of the word's first count digits, 1 <= count <= 8: moved up so that zeros lead, then
// pairs, fours and the eight combined with a multiply each.
std::uint64_t digitsValue(std::uint64_t word, unsigned count) {
    std::uint64_t v = (word - eachByte('0')) << (8 * (8 - count));
    v = v * 10 + (v >> 8);
    v = ((v & 0x000000FF000000FFu) * (100 + (std::uint64_t{1000000} << 32)) +
         ((v >> 16) & 0x000000FF000000FFu) * (1 + (std::uint64_t{10000} << 32))) >>
        32;
    return v;
}

constexpr std::uint64_t powersOfTen[8] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

// The value of the count digits at p, 1 <= count <= 15, with 16 bytes readable there.
[[gnu::always_inline]] inline std::uint64_t fieldValue(const char* p, unsigned count) {
    const std::uint64_t first = loadWord(p);
    if (count <= 8) {
        return digitsValue(first, count);
    }
    return digitsValue(first, 8) * powersOfTen[count - 8] + digitsValue(loadWord(p + 8), count - 8);
}

// The way for rows as acquisition writes them: every field an optional '-' and 1 to 15 digits,
// ended by ',' or the line feed, with at least 17 bytes of text from each field's start. Fills
// cells as parseLine does and answers the start of the next line, or nullptr, having filled some
// cells with the values parseLine gives them, at the first field that is not of that form.
const char* parseRowWords(const char* p, const char* end, std::int64_t* cells, int colCount) {
    for (int field = 0; field < colCount; ++field) {
        if (end - p < 17) {
            return nullptr;
        }
        const bool negative = *p == '-';
        const char* const digits = p + negative;
        unsigned count = leadingDigits(loadWord(digits));
        if (count == 8) {
            count += leadingDigits(loadWord(digits + 8));
        }
        if (count == 0 || count == 16) {
            return nullptr;
        }
        const std::uint64_t value = fieldValue(digits, count);
        const char ended = digits[count];
        if (ended != ',' && ended != '\n') {
            return nullptr;
        }
        const auto magnitude = static_cast<std::int64_t>(value);
        cells[field] = negative ? -magnitude : magnitude;
        p = digits + count + 1;
        if (ended == '\n') {
            return p;
        }
    }
    // The fields past colCount are skipped.
    const auto* lineEnd =
        static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    return lineEnd == nullptr ? end : lineEnd + 1;
}

// Fills cells from the line at p and answers the start of the next line.
const char* parseRow(const char* p, const char* end, std::int64_t* cells, int colCount) {
    if (const char* next = parseRowWords(p, end, cells, colCount)) {
        return next;
    }
    const auto* lineEnd =
        static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (lineEnd == nullptr) {
        parseLine<true>(p, end, cells, colCount);
        return end;
    }
    // The line feed stops every run of digits: no bound to check on the way.
    parseLine<false>(p, lineEnd, cells, colCount);
    return lineEnd + 1;
}

#ifdef __SSE2__
// The bytes of a row the masks cover: a longer row takes the other ways.
constexpr std::ptrdiff_t maskedSpan = 128;
// Room past the masked bytes for the word loads of a field that starts near their end.
constexpr std::ptrdiff_t maskedRoom = maskedSpan + 16;

// What 64 bytes hold, a bit per byte: separators (',' or the line feed), line feeds, '-', and
// bytes that are neither a separator, a digit nor '-'.
struct ByteClasses {
    std::uint64_t separators = 0;
    std::uint64_t lineFeeds = 0;
    std::uint64_t minus = 0;
    std::uint64_t others = 0;
};

void classify(const char* p, unsigned shift, ByteClasses& classes) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i lineFeed = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'));
    const __m128i separator = _mm_or_si128(lineFeed, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(',')));
    // x - '0' is a digit's value exactly when it is at most 9 as an unsigned byte.
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i digit =
        _mm_cmpeq_epi8(_mm_max_epu8(_mm_sub_epi8(bytes, _mm_set1_epi8('0')), nine), nine);
    const __m128i minus = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('-'));
    const __m128i known = _mm_or_si128(_mm_or_si128(separator, digit), minus);
    const auto bits = [](__m128i v) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v)));
    };
    classes.separators |= bits(separator) << shift;
    classes.lineFeeds |= bits(lineFeed) << shift;
    classes.minus |= bits(minus) << shift;
    classes.others |= (bits(known) ^ 0xFFFF) << shift;
}

// The way for rows as acquisition writes them, with at least maskedRoom bytes of text from the
// row's start: where every separator is comes first, from the byte classes of the row, so that
// the fields are converted independently of each other instead of one after the other. Every
// field must be an optional '-' and 1 to 15 digits; the row ends within maskedSpan bytes. Fills
// cells as parseLine does and answers the start of the next line, or nullptr, having filled
// some cells with the values parseLine gives them, when the row is not of that form. before is
// the row before's start and beforeCells its cells, or nullptr: a first field the same as that
// row's, up to its separator, has that row's value (the rows of one read share its time).
const char* parseRowMasked(const char* p, std::int64_t* cells, int colCount, const char* before,
                           const std::int64_t* beforeCells) {
    ByteClasses low;
    ByteClasses high;
    // Sixteen bytes at a time, up to those that hold the row's line feed.
    for (unsigned k = 0; k < 4 && low.lineFeeds == 0; ++k) {
        classify(p + 16 * k, 16 * k, low);
    }
    for (unsigned k = 0; k < 4 && low.lineFeeds == 0 && high.lineFeeds == 0; ++k) {
        classify(p + 64 + 16 * k, 16 * k, high);
    }
    // The row's bytes, its line feed included.
    std::uint64_t lowSpan = 0;
    std::uint64_t highSpan = 0;
    if (low.lineFeeds != 0) {
        lowSpan = low.lineFeeds ^ (low.lineFeeds - 1);
    } else if (high.lineFeeds != 0) {
        lowSpan = ~std::uint64_t{0};
        highSpan = high.lineFeeds ^ (high.lineFeeds - 1);
    } else {
        return nullptr;
    }
    if ((low.others & lowSpan) != 0 || (high.others & highSpan) != 0) {
        return nullptr;
    }
    // A '-' only as a field's first byte: the row's first, or one right after a separator.
    const std::uint64_t lowStarts = low.separators << 1 | 1;
    const std::uint64_t highStarts = high.separators << 1 | low.separators >> 63;
    if ((low.minus & lowSpan & ~lowStarts) != 0 || (high.minus & highSpan & ~highStarts) != 0) {
        return nullptr;
    }
    std::uint64_t separators = low.separators & lowSpan;
    std::uint64_t highSeparators = high.separators & highSpan;
    const char* start = p;
    int field = 0;
    // The first field and its separator, when they fit the first 16 bytes.
    const auto firstAt = static_cast<unsigned>(std::countr_zero(separators | 1u << 16));
    if (before != nullptr && colCount > 0 && firstAt < 16) {
        const unsigned at = firstAt;
        const auto same = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(before)))));
        const unsigned field0 = (2u << at) - 1;
        if ((same & field0) == field0) {
            cells[0] = beforeCells[0];
            separators &= separators - 1;
            if (p[at] == '\n') {
                return p + at + 1;
            }
            start = p + at + 1;
            field = 1;
        }
    }
    for (;; ++field) {
        unsigned at = 0;
        if (separators != 0) {
            at = static_cast<unsigned>(std::countr_zero(separators));
            separators &= separators - 1;
        } else if (highSeparators != 0) {
            at = 64 + static_cast<unsigned>(std::countr_zero(highSeparators));
            highSeparators &= highSeparators - 1;
        } else {
            return nullptr; // not reached: the line feed is a separator
        }
        const char* const stop = p + at;
        if (field < colCount) {
            const bool negative = *start == '-';
            const char* const digits = start + negative;
            const auto count = static_cast<unsigned>(stop - digits);
            if (count == 0 || count > 15) {
                return nullptr;
            }
            const std::uint64_t value = fieldValue(digits, count);
            const auto magnitude = static_cast<std::int64_t>(value);
            cells[field] = negative ? -magnitude : magnitude;
        }
        if (*stop == '\n') {
            return stop + 1;
        }
        start = stop + 1;
    }
}
#endif

} // namespace

std::int64_t parseField(const char* begin, const char* end) {
    const char* p = begin;
    while (p != end && isBlank(*p)) {
        ++p;
    }
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // Accumulate toward the negative side, which has room for the most negative value.
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (; p != end && *p >= '0' && *p <= '9'; ++p) {
        int digit = *p - '0';
        if (value < (lowest + digit) / 10) {
            value = lowest;
            while (p != end && *p >= '0' && *p <= '9') {
                ++p;
            }
            break;
        }
        value = value * 10 - digit;
    }
    if (negative) {
        return value;
    }
    return value == lowest ? std::numeric_limits<std::int64_t>::max() : -value;
}

RawDataArray get(int rowCount, int colCount) {
    RawDataArray array;
    array.rowCount = rowCount;
    array.colCount = colCount;
    array.cells.assign(std::size_t(rowCount) * std::size_t(colCount), 0);
    return array;
}

bool fillArrayWithRawData(const char* fileName, RawDataArray& array, int rowCount, int colCount) {
    return fillArrayWithRawDataAt(AT_FDCWD, fileName, array, rowCount, colCount);
}

// Past this size the text of a file is not kept for the next one.
constexpr std::size_t keptTextLimit = 256 * 1024;

namespace {

bool fillArrayFrom(int fd, const std::uint64_t* handedSize, RawDataArray& array, int rowCount,
                   int colCount) {
    // One buffer a thread for the files it loads one after the other: no allocation, and no
    // bytes set before the read overwrites them, once it has held one block.
    thread_local std::vector<char> text;
    const bool read = readLines(fd, handedSize, rowCount, text);
    if (read) {
        parseRawData(std::string_view(text.data(), text.size()), array, rowCount, colCount);
    }
    if (text.capacity() > keptTextLimit) {
        std::vector<char>().swap(text);
    }
    return read;
}

} // namespace

bool fillArrayWithRawDataAt(int dirFd, const char* fileName, RawDataArray& array, int rowCount,
                            int colCount) {
    // Non-blocking, so that a FIFO put in the file's place reads as empty instead of waiting for
    // a writer; a regular file reads the same either way.
    const FileDescriptor file(::openat(dirFd, fileName, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    return file.fd >= 0 && fillArrayFrom(file.fd, nullptr, array, rowCount, colCount);
}

bool fillArrayWithRawDataFrom(int fd, std::uint64_t size, RawDataArray& array, int rowCount,
                              int colCount) {
    return fillArrayFrom(fd, &size, array, rowCount, colCount);
}

void parseRawData(std::string_view text, RawDataArray& array, int rowCount, int colCount) {
    const char* p = text.data();
    const char* const end = text.data() + text.size();
#ifdef __SSE2__
    const char* before = nullptr;
#endif
    for (int row = 0; row < rowCount && p != end; ++row) {
#ifdef __SSE2__
        if (end - p >= maskedRoom) {
            const char* next = parseRowMasked(p, array[row], colCount, before,
                                              before != nullptr ? array[row - 1] : nullptr);
            before = p;
            if (next != nullptr) {
                p = next;
                continue;
            }
        } else {
            before = p;
        }
#endif
        p = parseRow(p, end, array[row], colCount);
    }
}

bool checkArrayFullyFill(const RawDataArray& array, int rowCount, int /*colCount*/) {
    if (array.colCount < 1) {
        return rowCount <= 0; // no timestamp column: no row can show that a line filled it
    }
    for (int row = 0; row < rowCount; ++row) {
        if (array[row][0] == 0) {
            return false;
        }
    }
    return true;
}

void freeArray(RawDataArray& array, int /*rowCount*/) {
    array.cells.clear();
    array.cells.shrink_to_fit();
    array.rowCount = 0;
}

std::optional<RawDataArray> getRawDataArray(const char* fileName, int rowCount, int colCount) {
    RawDataArray array = get(rowCount, colCount);
    if (!fillArrayWithRawData(fileName, array, rowCount, colCount) ||
        !checkArrayFullyFill(array, rowCount, colCount)) {
        return std::nullopt;
    }
    return array;
}

void printArrayData(const RawDataArray& array, int rowCount, int colCount) {
    for (int row = 0; row < rowCount; ++row) {
        std::printf("line n°%d : ", row);
        for (int col = 0; col < colCount; ++col) {
            std::printf("%" PRId64 " , ", array[row][col]);
            if (col == colCount - 1) {
                std::printf("\n");
            }
        }
    }
}

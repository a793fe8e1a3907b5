// Any bytes, cut into any pieces, give the same rows as the same bytes read at once, with and
// without --resync; and the row writer gives the same rows a record at a time as in runs.
#include "acquisition.hpp"
#include "liveStatus.hpp"
#include "rawDataFile.hpp"
#include "rawInput.hpp"
#include "recordFraming.hpp"
#include "rowFormat.hpp"

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The rows (timestamps left out) and outcomes the reader gives for data, reading at most
// readLimit bytes at a time.
std::vector<std::string> readRows(const std::uint8_t* data, std::size_t size, std::size_t readLimit,
                                  bool resync) {
    int fds[2];
    if (::pipe(fds) != 0) {
        std::abort();
    }
    // The harness keeps inputs below the pipe's capacity, so this never blocks.
    if (size > 0 && ::write(fds[1], data, size) != static_cast<ssize_t>(size)) {
        std::abort();
    }
    ::close(fds[1]);
    RawInput input = rawInputOpen(fds[0]);
    input.readLimit = readLimit;
    input.resync = resync;
    RowFormat format = rowFormatFromSettings();
    std::vector<std::string> rows;
    const unsigned char* record = nullptr;
    std::int64_t stamp = 0;
    for (;;) {
        RawRead got = rawInputNext(input, record, stamp);
        if (got == RawRead::end) {
            break;
        }
        if (got == RawRead::syncCut) {
            rows.emplace_back("cut");
            continue;
        }
        char row[maxRowSize];
        rows.emplace_back(row, formatRow(format, row, 0, record));
    }
    ::close(fds[0]);
    rows.push_back("out of step at " + std::to_string(input.outOfStepRecord) + ", dropped " +
                   std::to_string(input.dropped));
    return rows;
}

// The text the row writer leaves for data, timestamps (the only numbers of twelve digits or more)
// left out: a record a call (room 0), or in runs up to the rows left in blocks of room.
std::string writtenText(const std::uint8_t* data, std::size_t size, std::size_t readLimit,
                        int room) {
    int fds[2];
    if (::pipe(fds) != 0 ||
        (size > 0 && ::write(fds[1], data, size) != static_cast<ssize_t>(size))) {
        std::abort();
    }
    ::close(fds[1]);
    RawInput input = rawInputOpen(fds[0]);
    input.readLimit = readLimit;
    // A record cut by the end is said: to nowhere, not on every run.
    static const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    LiveStatus quiet;
    quiet.fd = nowhere;
    input.status = &quiet;
    RawDataFile file;
    file.format = rowFormatFromSettings();
    cptData = 0;
    while (room == 0 ? writeOneRawData(input, file)
                     : writeRawData(input, file, room - cptData % room)) {
    }
    ::close(fds[0]);
    std::string text;
    std::size_t digits = 0;
    for (std::size_t i = 0; i <= file.used; ++i) {
        const char c = i < file.used ? file.rows[i] : '\n';
        if (c >= '0' && c <= '9') {
            ++digits;
            continue;
        }
        text.append(digits >= 12 ? std::string_view("T")
                                 : std::string_view(file.rows.data() + i - digits, digits));
        digits = 0;
        text += c;
    }
    text += " rows " + std::to_string(cptData) + ", records " + std::to_string(input.records) +
            ", out of step at " + std::to_string(input.outOfStepRecord) + ", dropped " +
            std::to_string(input.dropped);
    cptData = 0;
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 60000) {
        return 0;
    }
    const std::size_t piece = data[0] + 1u;
    for (bool resync : {false, true}) {
        const auto whole = readRows(data + 1, size - 1, SIZE_MAX, resync);
        const auto pieces = readRows(data + 1, size - 1, piece, resync);
        if (whole != pieces) {
            std::abort();
        }
        // Every record is 26 bytes, or 44 after a sync marker: never more rows than that allows
        // (the last entry is the counts).
        if (whole.size() - 1 > (size - 1) / rawRecordSize) {
            std::abort();
        }
    }
    const int room = 1 + data[0] % 7 * 83;
    if (writtenText(data + 1, size - 1, piece, 0) != writtenText(data + 1, size - 1, piece, room)) {
        std::abort();
    }
    return 0;
}

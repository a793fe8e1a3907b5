// Any bytes, cut into any pieces, give the same rows as the same bytes read at once, with and
// without --resync.
#include "simulateFlux.hpp"

#include <cstdint>
#include <cstdlib>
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
    return 0;
}

#include "resultRepair.hpp"

#include "errorOutput.hpp"
#include "getArray.hpp"
#include "resultTable.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

std::int64_t mtimeOf(const struct stat& info) {
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

// Opens a result file for the start's checks. Says why on standard error when it cannot.
bool openAtStart(const char* name, ResultAtStart& result) {
    result = ResultAtStart{};
    FileDescriptor file(::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (file.fd < 0) {
        if (errno == ENOENT || errno == ELOOP) {
            return true;
        }
        reportFileError(name, errno);
        return false;
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
        reportFileError(name, errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        return true;
    }
    result.present = true;
    result.ino = info.st_ino;
    result.size = static_cast<std::int64_t>(info.st_size);
    result.mtimeNs = mtimeOf(info);
    result.file = std::move(file);
    return true;
}

// Counts a file's lines in one pass over it, unless done. Says why when it cannot.
bool scanAtStart(const char* name, ResultAtStart& result) {
    if (result.scanned || !result.present) {
        return true;
    }
    if (!resultScanWhole(result.file.fd, result.size, result.scan)) {
        reportFileError(name, errno);
        return false;
    }
    result.scanned = true;
    result.lines = result.scan.lines;
    return true;
}

namespace {

// Cuts a result file back to size and syncs it. Says why on standard error when it cannot.
bool truncateResult(OutputFiles& files, const char* name, std::int64_t size) {
    FileDescriptor file(::open(name, O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (file.fd < 0 || files.truncate(file.fd, size) != 0 || files.dataSync(file.fd) != 0) {
        reportFileError(name, errno);
        return false;
    }
    return true;
}

} // namespace

// Cuts each result file that is still the recorded one back to its recorded size; matched says
// whether every recorded file was found. The inode alone identifies a file: a file system may
// come back under another device number after a reboot.
bool cutBackToRecord(OutputFiles& files, const StateRecord& record, bool& matched) {
    matched = true;
    for (int i = 0; i < resultFileCount; ++i) {
        const FileMark& mark = record.marks[i];
        struct stat info {};
        if (mark.size < 0) {
            continue;
        }
        if (::lstat(resultTable[i].name, &info) != 0 || !S_ISREG(info.st_mode) ||
            static_cast<std::uint64_t>(info.st_ino) != mark.ino) {
            matched = false;
            continue;
        }
        if (info.st_size > mark.size && !truncateResult(files, resultTable[i].name, mark.size)) {
            return false;
        }
    }
    return true;
}

std::string plural(std::int64_t count, std::string_view one) {
    std::string text = std::to_string(count) + " ";
    text += one;
    if (count != 1) {
        text += 's';
    }
    return text;
}

// What a cut can leave at a result file's end: NUL bytes of pages whose size reached the disk
// before their data, after whole lines or in the middle of one. Those are cut back, to the end of
// the last whole line. Anything else out of place is a user's business. A file the record vouches
// for (vouched) is known whole up to its size, and only its last byte is read; any other is read
// once, whole. Says why on standard error; false when the start must stop.
bool repairTail(OutputFiles& files, const char* name, ResultAtStart& result, bool vouched,
                bool& cut, bool checkOnly) {
    cut = false;
    if (!result.present || result.size == 0) {
        return true;
    }
    if (vouched && !result.scanned) {
        bool ended = false;
        if (!resultScanEndsLine(result.file.fd, result.size, ended)) {
            reportFileError(name, errno);
            return false;
        }
        if (ended) {
            return true;
        }
        // Not what the record says was written: the whole file is looked at.
    }
    if (!scanAtStart(name, result)) {
        return false;
    }
    const ResultScan& scan = result.scan;
    const std::int64_t nulAt = scan.lastNonNul + 1;
    std::int64_t keep = scan.size;
    if (nulAt < scan.size) {
        // The partial line the NUL bytes follow went with them.
        keep = scan.lastNewline + 1;
    }
    if (scan.firstNul >= 0 && scan.firstNul < keep) {
        reportFileError(name, "byte " + std::to_string(scan.firstNul + 1) +
                                  ": a NUL byte inside the file; captorpipe cuts back only what "
                                  "a cut leaves at its end. Remove the damaged lines, keeping the "
                                  "files line for line in step, and start again");
        return false;
    }
    if (keep == scan.size && scan.lastNewline != scan.size - 1) {
        reportFileError(name, "byte " + std::to_string(scan.lastNewline + 2) +
                                  ": a last line without its line feed; captorpipe never cuts a "
                                  "line it did not write. End the line or remove it, and start "
                                  "again");
        return false;
    }
    if (keep == scan.size || checkOnly) {
        return true;
    }
    if (!truncateResult(files, name, keep)) {
        return false;
    }
    cut = true;
    reportFileError(name, plural(scan.size - keep, "byte") +
                              " left at its end by a cut cut back (" +
                              plural(scan.size - nulAt, "NUL byte") + ")");
    // The lines counted are those before the NUL bytes: all of them stay.
    result.size = keep;
    return true;
}

namespace {

// Cuts a file back by its last count lines. Says why when it cannot.
bool dropLastLines(OutputFiles& files, const char* name, ResultAtStart& result,
                   std::int64_t count) {
    std::int64_t end = result.size;
    std::string line;
    for (std::int64_t i = 0; i < count && end > 0; ++i) {
        std::int64_t start = 0;
        if (!resultScanLineBefore(result.file.fd, end, line, start)) {
            reportFileError(name, errno);
            return false;
        }
        end = start;
    }
    if (end == result.size) {
        return true;
    }
    if (!truncateResult(files, name, end)) {
        return false;
    }
    result.size = end;
    result.lines -= count;
    return true;
}

} // namespace

namespace {

// A numbered file (the block index among them) describes lines that exist: after a cut, its lines
// past the result files' end go; otherwise such a line is no crash's doing, and stops the start.
// Read from its end, a line at a time, as far as such lines go.
InStep keepNumberedInStep(OutputFiles& files, int index, ResultAtStart& result,
                          std::int64_t resultLines, bool afterCut) {
    if (!result.present) {
        return InStep::ok;
    }
    const char* name = resultTable[index].name;
    const char* what = index == resultTableFind(blockIndexFileName) ? "index lines" : "lines";
    std::int64_t keep = result.size;
    std::int64_t dropped = 0;
    std::string line;
    while (keep > 0) {
        std::int64_t start = 0;
        if (!resultScanLineBefore(result.file.fd, keep, line, start)) {
            reportFileError(name, errno);
            return InStep::failed;
        }
        const std::int64_t number = parseField(line.data(), line.data() + line.size());
        if (start == 0 || number <= resultLines) {
            break; // the header, or a line of a block that has its lines
        }
        if (!afterCut) {
            reportFileError(name, "byte " + std::to_string(start + 1) +
                                      ": a line for result line " + std::to_string(number) +
                                      ", past the result files' " + std::to_string(resultLines) +
                                      "; captorpipe never cuts a line it did not write. Remove "
                                      "the " +
                                      what +
                                      " past the result files' end, and start "
                                      "again");
            return InStep::damaged;
        }
        keep = start;
        ++dropped;
    }
    if (keep == result.size) {
        return InStep::ok;
    }
    if (!truncateResult(files, name, keep)) {
        return InStep::failed;
    }
    result.size = keep;
    if (result.lines >= 0) {
        result.lines -= dropped;
    }
    return InStep::ok;
}

} // namespace

// Without a record that fits, a power line with no average line beside it can only be the first
// half of an interrupted finish, of the block that is still waiting: it is cut back. After NUL
// bytes were cut, the line-per-block files are cut back to the shortest, since the lines of one
// block are written together. Files out of step otherwise are a user's doing: the start stops.
// Says why on standard error.
InStep keepInStep(OutputFiles& files, ResultAtStart (&results)[resultFileCount], bool afterCut,
                  bool loneFirstRule) {
    std::int64_t counts[resultFileCount];
    std::int64_t fewest = -1;
    std::int64_t most = -1;
    for (int i = 0; i < resultFileCount; ++i) {
        counts[i] = -1;
        if (resultTable[i].kind != LineKind::perBlock || !results[i].present) {
            continue;
        }
        if (results[i].lines < 0 && !scanAtStart(resultTable[i].name, results[i])) {
            return InStep::failed;
        }
        counts[i] = results[i].lines;
        fewest = fewest < 0 ? counts[i] : std::min(fewest, counts[i]);
        most = std::max(most, counts[i]);
    }
    if (fewest < 0) {
        return InStep::ok;
    }
    const bool loneFirst = loneFirstRule && counts[0] >= 0 && counts[0] == fewest + 1 &&
                           counts[0] == most &&
                           std::count(counts, counts + resultFileCount, most) == 1;
    if (fewest != most && !afterCut && !loneFirst) {
        std::string what;
        for (int i = 0; i < resultFileCount; ++i) {
            if (counts[i] >= 0) {
                what += (what.empty() ? "" : ", ") + plural(counts[i], "line") + " in " +
                        resultTable[i].name;
            }
        }
        reportFileError(
            resultTable[0].name,
            "the result files are not in step (" + what +
                "), which no crash leaves; line N of each must describe the same "
                "block. Remove the lines of the blocks one file lacks, and start again");
        return InStep::damaged;
    }
    if (fewest != most) {
        for (int i = 0; i < resultFileCount; ++i) {
            if (counts[i] > fewest &&
                !dropLastLines(files, resultTable[i].name, results[i], counts[i] - fewest)) {
                return InStep::failed;
            }
            if (counts[i] > fewest && afterCut) {
                reportFileError(resultTable[i].name,
                                plural(counts[i] - fewest, "line") +
                                    " of blocks whose other lines a cut took cut back, to keep "
                                    "the result files in step");
            }
        }
    }
    for (int i = 0; i < resultFileCount; ++i) {
        if (resultTable[i].kind == LineKind::numbered) {
            const InStep step =
                keepNumberedInStep(files, i, results[i], fewest, afterCut || loneFirst);
            if (step != InStep::ok) {
                return step;
            }
        }
    }
    return InStep::ok;
}

/*
 * Keeps the CSV file of markers in step with the annotations of a recording. Lines are built and
 * parsed by a matching pair of functions, so that text quoted by the one is read back unchanged by
 * the other. Appending goes through a descriptor handed to the caller, while reconciling opens the
 * file by itself, reads it from a given offset, and keeps the header and the lines whose sample
 * and text the recording also holds. What it drops is reported on standard error.
 */
#include "markerFile.hpp"

#include "bdfRecording.hpp"
#include "errorOutput.hpp"
#include "fileDescriptor.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

const std::string fileName(markerFileName);

// Removed markers said one by one up to this many, then counted.
constexpr int markersSaid = 10;

// Takes a number and the comma after it off the front of line: "500,2,x" gives 500 and leaves
// "2,x". A number that ends the line is refused, since a field must follow. On failure line is not
// advanced.
template <class Number> bool takeNumber(std::string_view& line, Number& value) {
    const auto [end, err] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (err != std::errc() || end == line.data() || end == line.data() + line.size() ||
        *end != ',') {
        return false;
    }
    line.remove_prefix(static_cast<std::size_t>(end - line.data()) + 1);
    return true;
}

} // namespace

std::string markerFileLine(std::int64_t run, std::uint64_t sample, std::uint64_t block,
                           std::int64_t readMillis, std::string_view text) {
    std::string line = std::to_string(run) + "," + std::to_string(sample) + "," +
                       std::to_string(block) + "," + std::to_string(readMillis) + ",";
    // Outer spaces are quoted too, so that they visibly belong to the text. The text say "hi" has
    // quotes in it and ends the line as "say ""hi""".
    const bool quoted = text.find_first_of(",\"") != std::string_view::npos ||
                        (!text.empty() && (text.front() == ' ' || text.back() == ' '));
    if (!quoted) {
        return line + std::string(text) + "\n";
    }
    line += '"';
    for (char c : text) {
        line += c;
        if (c == '"') {
            line += '"';
        }
    }
    return line + "\"\n";
}

// The run, block and read time must parse but are then dropped. On false, sample and text may
// already have been changed, so use them only after true.
bool markerFileParseLine(std::string_view line, std::uint64_t& sample, std::string& text) {
    std::int64_t run = 0;
    std::int64_t read = 0;
    std::uint64_t block = 0;
    if (!takeNumber(line, run) || !takeNumber(line, sample) || !takeNumber(line, block) ||
        !takeNumber(line, read)) {
        return false;
    }
    text.clear();
    // Unquoted text runs to the end of the line, commas included, but a quote or a control
    // character that would break the line refuses it.
    if (line.empty() || line.front() != '"') {
        if (line.find_first_of("\"\r\n") != std::string_view::npos ||
            line.find('\0') != line.npos) {
            return false;
        }
        text = line;
        return !text.empty();
    }
    for (std::size_t at = 1; at < line.size(); ++at) {
        if (line[at] != '"') {
            text += line[at];
        } else if (at + 1 < line.size() && line[at + 1] == '"') {
            text += '"';
            ++at;
        } else {
            // A lone quote closes the text and must be the line's last character; an empty text is
            // refused here as well.
            return at + 1 == line.size() && !text.empty();
        }
    }
    return false;
}

// The caller owns the descriptor returned, or gets -1. The header is written only into an empty
// file, so reopening one with lines adds nothing.
int markerFileOpen() {
    FileDescriptor file(
        ::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    struct stat info {};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0) {
        return -1;
    }
    if (info.st_size == 0 && !writeAll(file.fd, markerFileHeader)) {
        return -1;
    }
    return file.release();
}

// A file that cannot be looked at counts as 0 bytes, like an empty one.
std::int64_t markerFileSize() {
    struct stat info {};
    return ::stat(fileName.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : 0;
}

// The offset from must be the start of a line, as the bytes before it are neither read nor
// changed. True also covers a missing file and a recording whose annotations cannot be read; false
// means the file itself could not be read or rewritten.
bool markerFileReconcile(OutputFiles& files, const std::string& recording, std::int64_t from) {
    FileDescriptor file(::open(fileName.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (file.fd < 0) {
        if (errno == ENOENT) {
            return true;
        }
        reportFileError(fileName, errno);
        return false;
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got =
            ::pread(file.fd, buffer, sizeof buffer,
                    static_cast<off_t>(from + static_cast<std::int64_t>(bytes.size())));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            reportFileError(fileName, errno);
            return false;
        }
        if (got == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    if (bytes.empty()) {
        return true;
    }
    std::vector<BdfAnnotation> held;
    std::string why;
    struct stat info {};
    // With no recording there, held stays empty and every marker line read is removed.
    if (::stat(recording.c_str(), &info) == 0 && !bdfRecordingAnnotations(recording, held, &why)) {
        reportFileError(recording, "its annotations cannot be read (" + why +
                                       "), so markers.csv is left as it is");
        return true;
    }
    // Each annotation matches one line at most.
    std::multiset<std::pair<std::uint64_t, std::string>> byPlace;
    for (BdfAnnotation& one : held) {
        byPlace.emplace(one.sample, std::move(one.text));
    }
    std::string kept;
    std::uint64_t removed = 0;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t end = bytes.find('\n', at);
        if (end == std::string::npos) {
            reportFileError(fileName, "a last line without its line feed, left by a cut; removed");
            break;
        }
        const std::string_view line(bytes.data() + at, end - at);
        at = end + 1;
        if (line == markerFileHeader.substr(0, markerFileHeader.size() - 1)) {
            kept.append(line);
            kept += '\n';
            continue;
        }
        std::uint64_t sample = 0;
        std::string text;
        if (!markerFileParseLine(line, sample, text)) {
            reportFileError(fileName, "a line torn by a cut; removed");
            ++removed;
            continue;
        }
        const auto found = byPlace.find(std::pair{sample, text});
        if (found != byPlace.end()) {
            // Erases this one entry, not all equal ones: two identical lines against a single
            // annotation leave the first and remove the second.
            byPlace.erase(found);
            kept.append(line);
            kept += '\n';
            continue;
        }
        // With 13 unmatched markers and no torn line, 10 are named and the summary below says 3
        // more.
        if (++removed <= markersSaid) {
            reportFileError(fileName, "the marker at sample " + std::to_string(sample) + ", \"" +
                                          text + "\", is not in " + recording +
                                          " (cut back, or cut short before it got there); removed");
        }
    }
    if (removed > markersSaid) {
        reportFileError(fileName, std::to_string(removed - markersSaid) +
                                      " more markers not in the recording; removed");
    }
    // Lines are kept whole and unchanged, so equal sizes mean that nothing was dropped and the
    // file needs no write.
    if (kept.size() == bytes.size()) {
        return true;
    }
    // What stays is in the order it was, at most as long: written over the lines, then the
    // file cut to it.
    if (!files.writeAllAt(file.fd, kept, static_cast<off_t>(from)) ||
        files.truncate(file.fd,
                       static_cast<off_t>(from + static_cast<std::int64_t>(kept.size()))) != 0 ||
        files.dataSync(file.fd) != 0) {
        reportFileError(fileName, errno);
        return false;
    }
    return true;
}

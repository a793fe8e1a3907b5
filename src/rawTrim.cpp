#include "rawTrim.hpp"

#include "errorOutput.hpp"
#include "fileDescriptor.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// Reads fd from where it stands to its end; false with errno set when a read fails.
bool readToEnd(int fd, std::string& text) {
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return got == 0;
        }
        text.append(chunk, static_cast<std::size_t>(got));
    }
}

// Where text is left after dropCount reads of at most 255 characters, each ending after a line
// feed, as fgets into 256 bytes reads.
std::size_t afterDroppedReads(std::string_view text, int dropCount) {
    std::size_t at = 0;
    for (int i = 0; i < dropCount && at < text.size(); ++i) {
        const std::size_t limit = std::min(text.size(), at + 255);
        const std::size_t lineEnd = text.find('\n', at);
        at = lineEnd < limit ? lineEnd + 1 : limit;
    }
    return at;
}

} // namespace

bool clearRawData(int dropCount) {
    FileDescriptor source(::open("rawData.csv", O_RDONLY | O_CLOEXEC));
    if (source.fd < 0) {
        return false;
    }
    std::string content;
    if (!readToEnd(source.fd, content)) {
        reportFileError("rawData.csv", errno);
        return false;
    }
    source.close();
    const std::string_view rest =
        std::string_view(content).substr(afterDroppedReads(content, dropCount));

    FileDescriptor target(::open("newFile.csv", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (target.fd < 0) {
        reportFileError("newFile.csv", errno);
        return false;
    }
    // The new content is complete on disk before it takes the old name, in one step.
    if (!writeAllAndClose(target, rest) || std::rename("newFile.csv", "rawData.csv") != 0) {
        reportFileError("newFile.csv", errno);
        std::remove("newFile.csv");
        return false;
    }
    return true;
}

/*
 * Reads marker lines on a thread of its own and queues them, parsed, for acquisition. open()
 * prepares the input and the descriptors the thread waits on, so it comes before start(), which
 * sets run() going; run() calls readAvailable(), which hands bytes to endLines(), which parses
 * whole lines and passes them to push(). take() empties the queue from the other side and wakes a
 * reader waiting for room. The mutex guards the queue and the stop flag, while the part line, the
 * unread bytes and the line count belong to the reader thread alone. stop() wakes the thread,
 * which reads what is left before it ends.
 */
#include "markerInput.hpp"

#include "bdfRecording.hpp"
#include "errorOutput.hpp"
#include "markerFile.hpp"
#include "rawInput.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The bytes of the character that begins escaped text at at: an escape (\xHH or \\), a UTF-8
// sequence (escapeName() leaves only well-formed ones), or one byte.
std::size_t characterBytes(std::string_view text, std::size_t at) {
    // Unsigned, since a plain char may be negative from 0x80 up and would fail the comparisons
    // below.
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t size = 1;
    if (lead == '\\') {
        size = at + 1 < text.size() && text[at + 1] == 'x' ? 4 : 2;
    } else if (lead >= 0xf0) {
        size = 4;
    } else if (lead >= 0xe0) {
        size = 3;
    } else if (lead >= 0xc0) {
        size = 2;
    }
    // An escape or sequence cut short by the end of the text counts only the bytes there are, so a
    // caller never steps past the end.
    return std::min(size, text.size() - at);
}

// How far into escaped text the longest whole characters of at most most bytes go.
std::size_t wholeCharacters(std::string_view text, std::size_t most) {
    std::size_t at = 0;
    while (at < text.size()) {
        // With most at 5, the text ab followed by the escape \x07 gives 2: the escape would end at
        // byte 6, and half of it is worth nothing.
        const std::size_t next = at + characterBytes(text, at);
        if (next > most) {
            break;
        }
        at = next;
    }
    return at;
}

} // namespace

MarkerLine markerParseLine(std::string_view line) {
    MarkerLine parsed;
    // The carriage return goes before the blanks: it is not a blank itself, and would keep those
    // in front of it from being trimmed.
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    line = trimmed(line);
    if (line.empty()) {
        return parsed;
    }
    std::string_view text = line;
    if (line.front() == '@') {
        const char* const digits = line.data() + 1;
        const char* const end = line.data() + line.size();
        std::int64_t sample = -1;
        // from_chars() takes a minus sign but no plus, and answers its start when it finds no
        // number. A number too large still moves the end past its digits, so the range test below
        // can tell it from text that is no number.
        const auto [after, err] = std::from_chars(digits, end, sample);
        // Set ahead of the checks so that each early return carries it; only a line that passes
        // them all becomes atSample.
        parsed.kind = MarkerLine::Kind::bad;
        // For a lone @ digits is the end of the line: the first test then holds, and *digits is
        // not read.
        if (after == digits || *digits == '-' || *digits == '+') {
            parsed.why = "not @N TEXT: N, the sample, is a number from 0";
            return parsed;
        }
        if (err == std::errc::result_out_of_range) {
            parsed.why = "@N: N is past the last sample a run can have";
            return parsed;
        }
        // A line such as @12 ends right after its number and passes here, to be refused below for
        // its missing text; @12abc is refused here.
        if (after != end && !blank(*after)) {
            parsed.why = "not @N TEXT: N, the sample, is followed by a blank and the text";
            return parsed;
        }
        text = trimmed(std::string_view(after, static_cast<std::size_t>(end - after)));
        if (text.empty()) {
            parsed.why = "@N with no text after it";
            return parsed;
        }
        parsed.kind = MarkerLine::Kind::atSample;
        parsed.sample = static_cast<std::uint64_t>(sample);
    } else {
        parsed.kind = MarkerLine::Kind::live;
    }
    // Escaping comes before the cut because it lengthens the text: a control byte becomes four
    // bytes, and the limit is on what is stored.
    parsed.text = escapeName(text);
    const std::size_t kept = wholeCharacters(parsed.text, bdfMaxAnnotationText);
    if (kept < parsed.text.size()) {
        parsed.text.resize(kept);
        parsed.cut = true;
    }
    return parsed;
}

MarkerInput::~MarkerInput() {
    stop();
}

// The path is examined before it is opened, as the flags depend on its type, and the descriptor is
// examined again after.
bool MarkerInput::open(const std::string& path, std::string* err) {
    name_ = path;
    const auto fail = [err](std::string why) {
        if (err != nullptr) {
            *err = std::move(why);
        }
        return false;
    };
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return fail(std::strerror(errno));
    }
    if (S_ISDIR(info.st_mode)) {
        return fail("a directory; --markers reads a FIFO or a regular file");
    }
    if (!S_ISFIFO(info.st_mode) && !S_ISREG(info.st_mode)) {
        return fail("not a FIFO or a regular file, which --markers reads");
    }
    fifo_ = S_ISFIFO(info.st_mode);
    // O_RDWR: the FIFO opens with no writer, and never hangs up when its writers go.
    file_ =
        FileDescriptor(::open(path.c_str(), (fifo_ ? O_RDWR | O_NONBLOCK : O_RDONLY) | O_CLOEXEC));
    if (file_.fd < 0) {
        return fail(std::strerror(errno));
    }
    if (::fstat(file_.fd, &info) != 0) {
        return fail(std::strerror(errno));
    }
    // fifo_ and the open flags came from the path's earlier state. A descriptor of the other type
    // would be waited on in the wrong way.
    if (S_ISFIFO(info.st_mode) != fifo_ || (!fifo_ && !S_ISREG(info.st_mode))) {
        return fail("replaced while it was opened");
    }
    // Each marker read would be written there, and read again.
    struct stat output {};
    // Device and inode are compared, not names, so another path or a link to the same file is
    // caught too.
    if (!fifo_ && ::stat(std::string(markerFileName).c_str(), &output) == 0 &&
        output.st_dev == info.st_dev && output.st_ino == info.st_ino) {
        return fail("the file markers are written to; --markers reads another");
    }
    if (!fifo_) {
        // poll() always finds a regular file readable, so the thread waits on inotify instead. The
        // watch is set before the first read: a line appended between a read and the wait leaves
        // an event pending.
        watch_ = FileDescriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (watch_.fd < 0 || ::inotify_add_watch(watch_.fd, path.c_str(), IN_MODIFY) < 0) {
            return fail(std::string("cannot watch it for appended lines: ") + std::strerror(errno));
        }
    }
    stopFd_ = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stopFd_.fd < 0) {
        return fail(std::strerror(errno));
    }
    return true;
}

bool MarkerInput::start() {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
        errno = error.code().value();
        return false;
    }
    return true;
}

void MarkerInput::take(std::vector<MarkerRead>& out, std::size_t most) {
    {
        // The lines are added after what out already holds. The flag is updated under the same
        // lock as the queue, so a push() cannot come between the two.
        const std::lock_guard<std::mutex> lock(mutex_);
        while (most > 0 && !queue_.empty()) {
            out.push_back(std::move(queue_.front()));
            queue_.pop_front();
            --most;
        }
        waiting_.store(!queue_.empty(), std::memory_order_relaxed);
    }
    room_.notify_one();
}

void MarkerInput::stop() {
    // True when the thread never started or was already joined, so the destructor may follow an
    // explicit stop().
    if (!thread_.joinable()) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex: otherwise the reader could test the flag, miss the change and the
        // notification, and then sleep on.
        stopping_ = true;
    }
    room_.notify_all();
    const std::uint64_t one = 1;
    // The reader may be in either of two waits: the notification ends the one for room, this write
    // the one in poll(). Nothing reads the eventfd, so it stays readable even if poll() is entered
    // later.
    [[maybe_unused]] const ssize_t ignored = ::write(stopFd_.fd, &one, sizeof one);
    thread_.join();
}

void MarkerInput::push(MarkerRead read, bool stopping) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Only the stop needs this test. Before it, endLines() has seen room, and no other thread adds
    // to the queue.
    if (stopping && queue_.size() >= markerQueueLimit) {
        ++lost_;
        return;
    }
    queue_.push_back(std::move(read));
    waiting_.store(true, std::memory_order_relaxed);
}

// Lines may be split anywhere between reads: with ab in partial_, the bytes c, line feed, de end
// the line abc, leave de in partial_ and answer 4.
std::size_t MarkerInput::endLines(std::string_view bytes, bool stopping) {
    std::size_t used = 0;
    while (used < bytes.size()) {
        if (!stopping) {
            // Room is checked before any byte of a line is used, so the bytes not counted in the
            // answer can be offered again unchanged.
            const std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.size() >= markerQueueLimit) {
                return used;
            }
        }
        const std::string_view rest = bytes.substr(used);
        const std::size_t end = rest.find('\n');
        const std::string_view piece = rest.substr(0, end);
        // With 4090 bytes held, 6 more fit; a piece of 10 gives its first 6 and marks the line
        // overlong. Later pieces add nothing, so memory stays bounded until the line feed comes.
        const std::size_t room = markerMaxLine - std::min(markerMaxLine, partial_.size());
        partial_.append(piece.substr(0, room));
        overlong_ = overlong_ || piece.size() > room;
        if (end == std::string_view::npos) {
            return bytes.size();
        }
        used += end + 1;
        // Blank lines are counted though they are not queued, so the numbers match the input's.
        ++lines_;
        MarkerRead read;
        read.line = markerParseLine(partial_);
        read.number = lines_;
        read.readMillis = millis();
        read.samplesThen = samples_.load(std::memory_order_relaxed);
        read.overlong = overlong_;
        partial_.clear();
        overlong_ = false;
        if (read.line.kind != MarkerLine::Kind::none) {
            push(std::move(read), stopping);
        }
    }
    return used;
}

// Reads what the input holds now, while the queue has room (or all of it, up to a bound, when
// stopping); true when it stopped for want of room with more to read.
bool MarkerInput::readAvailable(bool stopping) {
    char buffer[8192];
    // At the stop, a writer that never pauses is not followed for ever.
    std::size_t budget = stopping ? std::size_t{1} << 20 : SIZE_MAX;
    if (!fifo_) {
        // A file written anew from its start is read from its start.
        struct stat info {};
        // An offset past the size, say 500 in a file now of 120 bytes, shows that the file was
        // shortened. The part line held came from the old contents and must not be joined to the
        // new.
        const off_t at = ::lseek(file_.fd, 0, SEEK_CUR);
        if (::fstat(file_.fd, &info) == 0 && at > info.st_size) {
            ::lseek(file_.fd, 0, SEEK_SET);
            partial_.clear();
            overlong_ = false;
        }
    }
    // The bytes read when the queue filled come first.
    if (!unread_.empty()) {
        const std::size_t used = endLines(unread_, stopping);
        unread_.erase(0, used);
        if (!unread_.empty()) {
            return true;
        }
    }
    while (budget > 0) {
        // Never asks for more than the budget, so the subtraction below cannot wrap.
        const ssize_t got = ::read(file_.fd, buffer, std::min(sizeof buffer, budget));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false; // EAGAIN on the FIFO, the end of the file for now, or a read error
        }
        budget -= static_cast<std::size_t>(got);
        const std::string_view bytes(buffer, static_cast<std::size_t>(got));
        const std::size_t used = endLines(bytes, stopping);
        if (used < bytes.size()) {
            // unread_ is empty here, having been used up above, so nothing is overwritten.
            unread_.assign(bytes.substr(used)); // the queue is full
            return true;
        }
    }
    return false;
}

void MarkerInput::run() {
    for (;;) {
        {
            // The lock ends with this block, before reading: endLines() and push() take the same
            // mutex, which is not recursive.
            std::unique_lock<std::mutex> lock(mutex_);
            room_.wait(lock, [this] { return stopping_ || queue_.size() < markerQueueLimit; });
            if (stopping_) {
                break;
            }
        }
        // Reading comes before poll(), as what a regular file already holds raises no inotify
        // event.
        if (readAvailable(false)) {
            continue; // the queue is full: wait for room, not for the input
        }
        pollfd fds[2] = {{fifo_ ? file_.fd : watch_.fd, POLLIN, 0}, {stopFd_.fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[1].revents != 0) {
            break;
        }
        if (!fifo_) {
            char events[4096];
            // The events only say that something was written. They are drained so that poll() can
            // sleep again, and before the next read, so that a later write raises a new one.
            while (::read(watch_.fd, events, sizeof events) > 0) {
            }
        }
    }
    // With stopping true a full queue no longer holds the reader back: lines beyond it are counted
    // in lost_.
    readAvailable(true);
    if (!partial_.empty() || overlong_) {
        endLines("\n", true); // a last line without its line feed
    }
}

// Event markers: lines read from a FIFO or a regular file (--markers) while the run goes, each
// of which marks a sample of the recording.
//
// DESIGN. A reader thread of its own reads the lines, so that nothing a writer does (or fails to
// do) ever holds acquisition up. A FIFO is opened O_RDWR: the reader is then a writer too, never
// sees the FIFO hang up when the last writer goes, and a writer that comes back is read on. It
// waits in poll() on the FIFO and a stop descriptor, and wakes for nothing else: a writer away
// costs nothing. A regular file is read from its start, then what is appended, when inotify says
// it was written. A TEXT line marks the sample being read when the line is read: the count of
// samples acquisition published last (it publishes after each read of the input, every
// batchWaitMillis at most live). "@N TEXT" marks sample N of the run. Lines go to acquisition
// through a bounded queue: when it is full, the reader stops reading, and a writer that goes on
// is held by its own pipe, never acquisition.
#pragma once

#include "fileDescriptor.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

/// The longest line kept: the bytes of a longer one after it are read and left out.
inline constexpr std::size_t markerMaxLine = 4096;
/// The lines waiting for acquisition, at most.
inline constexpr std::size_t markerQueueLimit = 64;

/// One line of the markers input, parsed.
struct MarkerLine {
    enum class Kind {
        /// Empty, or blanks only: no marker.
        none,
        /// TEXT: the sample being read.
        live,
        /// @N TEXT: sample N.
        atSample,
        /// Begins with @ but is no @N TEXT; why says how.
        bad,
    };
    Kind kind = Kind::none;
    std::uint64_t sample = 0;
    /// As the recording and markers.csv hold it: escaped as messages escape names (a control
    /// byte, one outside well-formed UTF-8, as \xHH; a backslash as \\), then cut at a character
    /// to bdfMaxAnnotationText bytes at most.
    std::string text;
    /// The text was cut to fit.
    bool cut = false;
    std::string why;
};

/// Parses one line, without its line feed: a carriage return at its end and blanks around the
/// text are left out. A line that begins with @ is "@N TEXT", N a sample number in decimal (up
/// to 2^63 - 1), then blanks, then the text; anything else beginning with @ is bad.
MarkerLine markerParseLine(std::string_view line);

/// A line read, with when it was read.
struct MarkerRead {
    MarkerLine line;
    /// Its line number in the input, from 1.
    std::uint64_t number = 0;
    /// UTC milliseconds when it was read, and the samples acquisition had published then.
    std::int64_t readMillis = 0;
    std::uint64_t samplesThen = 0;
    /// The bytes after markerMaxLine that were left out.
    bool overlong = false;
};

/// The reader of a --markers input.
class MarkerInput {
  public:
    MarkerInput() = default;
    MarkerInput(const MarkerInput&) = delete;
    MarkerInput& operator=(const MarkerInput&) = delete;
    ~MarkerInput();

    /// Opens path, which must be a FIFO or a regular file, without waiting for a writer; false
    /// with the reason in err ("a directory; --markers reads a FIFO or a regular file").
    bool open(const std::string& path, std::string* err);
    /// Starts the reader thread; false with errno set.
    bool start();
    /// The samples acquisition has read so far, which a TEXT line read from now on marks.
    void publishSamples(std::uint64_t samples) {
        samples_.store(samples, std::memory_order_relaxed);
    }
    /// Whether lines wait: cheap enough for every turn of acquisition.
    bool waiting() const { return waiting_.load(std::memory_order_relaxed); }
    /// Moves up to most of the lines waiting, in the order they were read, into out.
    void take(std::vector<MarkerRead>& out, std::size_t most);
    /// Reads what is there still (a FIFO's buffered lines, the rest of a file), keeping up to
    /// markerQueueLimit lines and counting the rest in lost, and ends the thread.
    void stop();
    /// Lines left out at the stop, the queue being full.
    std::uint64_t lost() const { return lost_; }
    const std::string& name() const { return name_; }

  private:
    void run();
    bool readAvailable(bool stopping);
    /// Ends the lines in bytes, up to a full queue unless stopping; answers the bytes used.
    std::size_t endLines(std::string_view bytes, bool stopping);
    void push(MarkerRead read, bool stopping);

    std::string name_;
    FileDescriptor file_;
    FileDescriptor watch_;
    FileDescriptor stopFd_;
    bool fifo_ = false;
    std::thread thread_;
    std::atomic<std::uint64_t> samples_{0};
    std::atomic<bool> waiting_{false};
    std::mutex mutex_;
    std::condition_variable room_;
    bool stopping_ = false;
    std::deque<MarkerRead> queue_;
    std::uint64_t lost_ = 0;
    // The line being read: its bytes so far, whether it is past markerMaxLine, its number.
    std::string partial_;
    /// Bytes read but not yet split into lines, the queue being full.
    std::string unread_;
    bool overlong_ = false;
    std::uint64_t lines_ = 0;
};

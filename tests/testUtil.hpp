// Small helpers for the tests: temporary directories, files, raw records, and running the built
// programs.
#pragma once

#include "getArray.hpp"
#include "processRunner.hpp"
#include "recordLayout.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testUtil {

namespace fs = std::filesystem;

/// A fresh directory, removed with everything in it at the end of the scope.
struct TempDir {
    fs::path path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

/// The layout the program expects: work/ beside RawDataFiles/.
struct Layout : TempDir {
    fs::path work;
    fs::path raw;
    Layout();
    /// A second working directory beside work/, sharing RawDataFiles/.
    fs::path sibling(const std::string& name) const;
};

/// Puts a global back as it was at the end of the scope, even when an assertion fails on the way.
template <class T> class ScopedGlobal {
  public:
    explicit ScopedGlobal(T& global) : global_(global) { std::memcpy(&saved_, &global, sizeof(T)); }
    ~ScopedGlobal() { std::memcpy(&global_, &saved_, sizeof(T)); }
    ScopedGlobal(const ScopedGlobal&) = delete;
    ScopedGlobal& operator=(const ScopedGlobal&) = delete;

  private:
    T& global_;
    T saved_;
};

/// Changes the working directory for the scope.
struct ScopedChdir {
    fs::path previous;
    explicit ScopedChdir(const fs::path& to);
    ~ScopedChdir();
};

/// The names in dir, sorted, without the dot-files.
std::vector<std::string> listFiles(const fs::path& dir);

/// Sends a descriptor (standard error, standard output) to a file of its own for the scope;
/// release() gives it back and answers what was written.
class OutputCapture {
  public:
    explicit OutputCapture(int fd);
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;
    /// Puts the descriptor back and answers what was written to it, stdio's buffers included.
    std::string release();

  private:
    TempDir dir_;
    int fd_;
    int saved_ = -1;
};

struct StderrCapture : OutputCapture {
    StderrCapture();
};

struct StdoutCapture : OutputCapture {
    StdoutCapture();
};

std::string readFile(const fs::path& path);
void writeFile(const fs::path& path, std::string_view content);
std::vector<std::string> lines(std::string_view text);
std::vector<std::string> split(std::string_view line, char separator);

/// One raw record with the given captor values, captor 1 first.
std::string record(const std::array<std::int32_t, captorCount>& values);

/// A complete block of nRow rows of nCol fields with every captor at value.
RawDataArray constantBlock(std::int64_t value);
/// A complete block whose captors differ: captor 1 counts the rows from 1, an even captor c is
/// -c throughout and an odd one c * 65536.
RawDataArray rampBlock();
/// A result line of captorCount values all written as text.
/// A state file's record slot of size bytes as the writer lays it out: body, a space, its
/// checksum in eight hex digits, padded with spaces, a line feed last. For records of a format
/// or a table other than this build's, which its writer cannot make.
std::string stateSlot(std::string body, std::size_t size);
std::string uniformResultLine(const std::string& text);

/// What the program says when the result lines of block 1 fail with error: that block's raw
/// data file is kept, and so are those of the later blocks, up to blocks.
std::string keptBlockMessages(const std::string& error, int blocks);

/// The array as a raw data file would hold it.
std::string blockText(const RawDataArray& array);

struct RunResult {
    /// The exit status, or 128 + the signal that ended the program.
    int status = -1;
    std::string out;
    std::string err;
};

struct RunOptions {
    fs::path cwd;
    std::string input;
    /// Feed the input in pieces of this many bytes (0: all at once), pausing between them.
    std::size_t piece = 0;
    int pauseMicros = 0;
    /// Keep standard input open, with no end, until the program exits.
    bool holdOpen = false;
    /// Send this signal stopAfterMillis after the start (0: none), or after stopAfterFile exists
    /// when it is given.
    int stopSignal = 0;
    int stopAfterMillis = 0;
    fs::path stopAfterFile;
    /// The largest file the program may write (RLIMIT_FSIZE); 0: no limit.
    long fileSizeLimit = 0;
    /// The most descriptors the program may hold (RLIMIT_NOFILE); 0: no limit.
    long descriptorLimit = 0;
    /// NAME=value settings added to the program's environment.
    std::vector<std::string> environment;
    /// Signals the program starts with ignored, as nohup or trap '' leave them.
    std::vector<int> ignoredSignals;
    /// Standard descriptors the program starts with closed.
    std::vector<int> closedDescriptors;
    /// Standard error on a pipe whose reader is already gone, as after 2>&1 | head -1.
    bool stderrToClosedPipe = false;
};

RunResult run(const std::vector<std::string>& argv, const RunOptions& options);

/// Waits for child and answers its exit status, or 128 + the signal that ended it. A child that
/// has not ended within a minute is killed and gives -2, so that a hang fails the test.
int waitExit(Process& child);

/// A run in the layout's work directory fed with input at about 25000 records a second, in
/// pieces that cut records.
RunOptions pacedFeed(const Layout& layout, std::string input);

/// The built programs.
extern const std::string pipeBin;
extern const std::string simBin;

/// What captorsim writes with these options.
std::string simulate(const std::vector<std::string>& options);

/// Whether /usr/bin/strace is there, for the tests that inject faults through it.
bool haveStrace();

/// Runs captorpipe on input in the layout's work directory.
RunResult runPipe(const Layout& layout, std::string input, std::size_t piece = 0,
                  int pauseMicros = 0);

/// Runs argv with standard error on a pipe that is full when it starts and is read only after
/// stallMillis, as a stalled reader would; answers what the program wrote there and sets status.
std::string stalledStderr(const std::vector<std::string>& argv, int stallMillis, int& status);

/// Runs round rounds times, each given a moment from 0 to below maxMillis drawn from a fresh random
/// seed. The seed, and the moment as "<verb> after N ms", are traced with any failure.
void atRandomMoments(int rounds, int maxMillis, const std::string& verb,
                     const std::function<void(int millis)>& round);

/// Writes data into the write end of a pipe in pieces from another thread, and closes it.
void feedPipe(int fd, std::string data, std::size_t piece, int pauseMicros);

/// The read end of a pipe that holds input and has no writer left: a reader gets input, then
/// the end.
int endedPipe(const std::string& input);

/// What acquireRows wrote: the rows, their count, and millis() before and after.
struct Acquired {
    std::string text;
    int rows = 0;
    std::int64_t before = 0;
    std::int64_t after = 0;
};

/// Feeds input through a pipe in pieces, runs the acquisition's row writer until the input ends,
/// and answers the rows it wrote.
Acquired acquireRows(const std::string& input, std::size_t piece, int pauseMicros = 0);

} // namespace testUtil

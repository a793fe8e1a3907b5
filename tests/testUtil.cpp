/*
 * Gives the tests temporary folders, captured output, expected texts and child processes. A Layout
 * puts a work folder beside RawDataFiles, so a program or test running in work reaches the raw
 * files as ../RawDataFiles. The block and line builders make input and the exact text to compare
 * results with. runPipe and simulate go through run, which turns RunOptions into a ProcessSetup,
 * starts the child, may signal it, and collects its status and output. The folder, directory and
 * capture helpers undo their work in their destructors, so the order in which a test declares them
 * matters.
 */
#include "testUtil.hpp"

#include "acquisition.hpp"
#include "blockState.hpp"
#include "rawDataFile.hpp"
#include "rawInput.hpp"
#include "settings.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace testUtil {

// mkdtemp replaces the X's in place, so pattern holds the real name only after the call, and path
// is set from it last.
TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "captorpipe-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    // The folder is the test's own whatever the umask (mkdtemp's 0700 is narrowed by it), so that
    // a test that sets one still reaches the folders it makes.
    ::chmod(pattern.c_str(), 0700);
    path = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a file system failure during cleanup from throwing out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

Layout::Layout() : work(path / "work"), raw(path / "RawDataFiles") {
    fs::create_directory(work);
    fs::create_directory(raw);
}

fs::path Layout::sibling(const std::string& name) const {
    fs::path dir = path / name;
    fs::create_directory(dir);
    return dir;
}

// The working directory belongs to the whole process, not to a thread. Declared after the Layout
// it enters, this object is destroyed first, so the process has left the folder before it is
// removed.
ScopedChdir::ScopedChdir(const fs::path& to) : previous(fs::current_path()) {
    fs::current_path(to);
}

ScopedChdir::~ScopedChdir() {
    fs::current_path(previous);
}

// Directories, FIFOs and links are listed too, by name alone; names starting with a dot, such as
// .captorpipe-state, are left out. The iterator gives no fixed order, hence the sort, which goes
// by characters: RawData10.csv comes before RawData2.csv.
std::vector<std::string> listFiles(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.front() != '.') {
            names.push_back(std::move(name));
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

OutputCapture::OutputCapture(int fd) : fd_(fd), saved_(::dup(fd)) {
    // Text still buffered from before the capture must go to the old destination, so it is flushed
    // before the descriptor is redirected.
    std::fflush(nullptr);
    const int file = ::open((dir_.path / "output").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (saved_ < 0 || file < 0) {
        throw std::runtime_error("cannot capture descriptor " + std::to_string(fd));
    }
    ::dup2(file, fd_);
    ::close(file);
}

OutputCapture::~OutputCapture() {
    release();
}

// Restores the descriptor and returns what was written meanwhile. Only the first call gives the
// text: saved_ becomes -1, so a later call, the destructor's included, returns an empty string and
// touches no descriptor.
std::string OutputCapture::release() {
    if (saved_ < 0) {
        return {};
    }
    // Flushed while fd_ still leads to the file; after the dup2 below, buffered text would miss
    // the capture.
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
    return readFile(dir_.path / "output");
}

StderrCapture::StderrCapture() : OutputCapture(STDERR_FILENO) {}

StdoutCapture::StdoutCapture() : OutputCapture(STDOUT_FILENO) {}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A final line feed adds no empty line, and a last line without one still counts: "a\nb" and
// "a\nb\n" both give a and b, while empty text gives no lines. Use readFile where the last line
// feed matters.
std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> result;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        result.emplace_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return result;
}

// Unlike lines(), keeps a trailing empty field: "a," gives "a" and "", and an empty line gives one
// empty field.
std::vector<std::string> split(std::string_view line, char separator) {
    std::vector<std::string> fields;
    for (;;) {
        std::size_t end = line.find(separator);
        fields.emplace_back(line.substr(0, end));
        if (end == std::string_view::npos) {
            return fields;
        }
        line.remove_prefix(end + 1);
    }
}

std::string record(const std::array<std::int32_t, captorCount>& values) {
    unsigned char bytes[rawRecordSize] = {};
    for (int captor = 1; captor <= captorCount; ++captor) {
        // Captors are numbered from 1, the values from 0.
        encodeCaptor(bytes, captor, values[static_cast<std::size_t>(captor - 1)]);
    }
    return std::string(reinterpret_cast<const char*>(bytes), rawRecordSize);
}

// Column 0 holds timestamps rising by one per row from 1700000000000; each other cell holds value.
// Tests expect these timestamps in the block index, so changing the base changes their results.
RawDataArray constantBlock(std::int64_t value) {
    RawDataArray array = get(nRow, nCol);
    for (int r = 0; r < nRow; ++r) {
        array[r][0] = 1700000000000 + r;
        for (int c = 1; c < nCol; ++c) {
            array[r][c] = value;
        }
    }
    return array;
}

RawDataArray rampBlock() {
    RawDataArray array = get(nRow, nCol);
    for (int r = 0; r < nRow; ++r) {
        array[r][0] = 1700000000000 + r;
        for (int c = 1; c < nCol; ++c) {
            // Column 1 counts the rows from 1; the others are constant but differ from each other,
            // so mixed-up columns show. Even ones are negative (column 2 is -2), odd ones need
            // more than 16 bits (column 3 is 196608).
            array[r][c] = c == 1 ? r + 1 : (c % 2 == 0 ? -c : c * 65536);
        }
    }
    return array;
}

// The checksum covers the body alone, before the space and its eight hex digits are added. Spaces
// and a line feed then fill the slot to exactly size bytes. The body may have at most size - 10
// characters, 246 for a 256-byte slot; a longer one would have its checksum cut by the resize.
std::string stateSlot(std::string body, std::size_t size) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", blockStateChecksum(body));
    body += ' ';
    body += digits;
    body.resize(size - 1, ' ');
    return body + '\n';
}

std::string uniformResultLine(const std::string& text) {
    std::string line;
    for (int i = 0; i < captorCount; ++i) {
        line += text + (i + 1 < captorCount ? " , " : "\n");
    }
    return line;
}

// The expected messages when block 1's lines could not be written and the blocks after it were
// kept. One block gives no line about later ones, two name RawData2.csv alone, and four give "3
// later blocks kept unanalysed, RawData2.csv to RawData4.csv".
std::string keptBlockMessages(const std::string& error, int blocks) {
    std::string messages = "captorpipe: " + error + "\n";
    messages += "captorpipe: ../RawDataFiles/RawData1.csv: kept, since its result lines could not "
                "all be written\n";
    if (blocks == 2) {
        messages += "captorpipe: ../RawDataFiles: 1 later block kept unanalysed, RawData2.csv; "
                    "the next start analyses them\n";
    } else if (blocks > 2) {
        messages += "captorpipe: ../RawDataFiles: " + std::to_string(blocks - 1) +
                    " later blocks kept unanalysed, RawData2.csv to RawData" +
                    std::to_string(blocks) + ".csv; the next start analyses them\n";
    }
    return messages;
}

std::string blockText(const RawDataArray& array) {
    std::string text;
    for (int r = 0; r < array.rowCount; ++r) {
        for (int c = 0; c < array.colCount; ++c) {
            text += std::to_string(array[r][c]) + (c + 1 < array.colCount ? "," : "\n");
        }
    }
    return text;
}

const std::string pipeBin = CAPTORPIPE_BIN;
const std::string simBin = CAPTORSIM_BIN;

std::string simulate(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {simBin};
    argv.insert(argv.end(), options.begin(), options.end());
    RunResult result = run(argv, {});
    if (result.status != 0) {
        throw std::runtime_error("captorsim failed: " + result.err);
    }
    return result.out;
}

RunResult runPipe(const Layout& layout, std::string input, std::size_t piece, int pauseMicros) {
    RunOptions options;
    options.cwd = layout.work;
    options.input = std::move(input);
    options.piece = piece;
    options.pauseMicros = pauseMicros;
    return run({pipeBin}, options);
}

int waitExit(Process& child) {
    return processWait(child, 60000).status;
}

// Small pieces with pauses spread the input over time, so that a test can act while the program is
// still reading: 130100 bytes make 100 pieces, about 0.2 s at 2 ms each.
RunOptions pacedFeed(const Layout& layout, std::string input) {
    RunOptions options;
    options.cwd = layout.work;
    options.input = std::move(input);
    options.piece = 1301;
    options.pauseMicros = 2000;
    return options;
}

// Returns what the program wrote to a stderr that was full when it started and stayed unread for
// stallMillis.
std::string stalledStderr(const std::vector<std::string>& argv, int stallMillis, int& status) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const FileDescriptor readEnd(fds[0]);
    FileDescriptor writeEnd(fds[1]);
    // Filled without blocking, then blocking again: the program meets a full pipe that waits.
    ::fcntl(writeEnd.fd, F_SETFL, O_NONBLOCK);
    const std::string chunk(4096, '.');
    std::size_t filled = 0;
    // Ends when a write fails because the pipe is full. filled counts the dots, to be taken off
    // the front of the text later.
    for (ssize_t put = 0; (put = ::write(writeEnd.fd, chunk.data(), chunk.size())) > 0;) {
        filled += static_cast<std::size_t>(put);
    }
    ::fcntl(writeEnd.fd, F_SETFL, 0);
    ProcessSetup setup;
    setup.argv = argv;
    setup.err = processStreamFrom(writeEnd.fd);
    Process child;
    processStart(child, setup);
    // While this process holds a write end, the read below would never meet the end of the file.
    writeEnd.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(stallMillis));
    // Read before waiting for the exit, since the program may be blocked until the pipe is
    // drained.
    const std::string text = processReadToEnd(readEnd.fd);
    status = waitExit(child);
    // The min keeps substr from throwing if fewer bytes came back than were put in.
    return text.substr(std::min(filled, text.size()));
}

// Takes over fd and closes it, which is how the reader sees the end of the input.
void feedPipe(int fd, std::string data, std::size_t piece, int pauseMicros) {
    processFeed(fd, data, piece, pauseMicros);
    ::close(fd);
}

int endedPipe(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Nobody reads yet, so the input must fit in the pipe's buffer or this write blocks for good.
    // The caller owns the returned read end.
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    return fds[0];
}

Acquired acquireRows(const std::string& input, std::size_t piece, int pauseMicros) {
    testUtil::TempDir dir;
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    Acquired result;
    result.before = millis();
    // Fed from another thread, so that input larger than the pipe's buffer can be read here as it
    // arrives.
    std::thread feeder(testUtil::feedPipe, fds[1], input, piece, pauseMicros);
    RawInput in = rawInputOpen(fds[0]);
    RawDataFile file;
    EXPECT_TRUE(rawDataFileOpen(file, (dir.path / "rows.csv").string()));
    // The row counter is shared by the whole program: zeroed here so that rows counts this input
    // alone, and again below for whoever runs next.
    cptData = 0;
    while (writeOneRawData(in, file)) {
    }
    feeder.join();
    ::close(fds[0]);
    EXPECT_TRUE(rawDataFileClose(file));
    result.after = millis();
    result.rows = cptData;
    cptData = 0;
    result.text = testUtil::readFile(dir.path / "rows.csv");
    return result;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    ProcessSetup setup;
    setup.argv = argv;
    setup.cwd = options.cwd;
    setup.in = processStream(StreamKind::bytes);
    setup.input = options.input;
    setup.inputPiece = options.piece;
    setup.inputPauseMicros = options.pauseMicros;
    setup.holdInputOpen = options.holdOpen;
    setup.out = processStream(StreamKind::capture);
    setup.err = processStream(StreamKind::capture);
    // Its read end closed at once: the program writes to a pipe whose reader is gone.
    FileDescriptor closedPipe;
    if (options.stderrToClosedPipe) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        ::close(fds[0]);
        closedPipe.fd = fds[1];
        setup.err = processStreamFrom(closedPipe.fd);
    }
    // Any other descriptor the program would have is closed in it anyway.
    ProcessStream* standard[] = {&setup.in, &setup.out, &setup.err};
    // Applied last, so closing descriptor 2 wins over stderrToClosedPipe.
    for (int fd : options.closedDescriptors) {
        if (fd >= 0 && fd <= 2) {
            *standard[fd] = processStream(StreamKind::closed);
        }
    }
    setup.environment = options.environment;
    setup.ignoredSignals = options.ignoredSignals;
    if (options.fileSizeLimit > 0) {
        setup.limits.push_back({RLIMIT_FSIZE, static_cast<rlim_t>(options.fileSizeLimit)});
    }
    if (options.descriptorLimit > 0) {
        setup.limits.push_back({RLIMIT_NOFILE, static_cast<rlim_t>(options.descriptorLimit)});
    }
    // A program that stops reading must not kill the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    Process child;
    processStart(child, setup);
    closedPipe.close();
    if (options.stopSignal != 0) {
        // With a file to wait for, polls for it for about 20 s at least; the signal is sent even
        // if it never appears. stopAfterMillis is counted from the end of this wait.
        for (int waited = 0;
             !options.stopAfterFile.empty() && waited < 20000 && !fs::exists(options.stopAfterFile);
             waited += 5) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(options.stopAfterMillis));
        processSignal(child, options.stopSignal);
    }

    RunResult result;
    result.status = waitExit(child);
    result.out = processOutput(child, STDOUT_FILENO);
    result.err = processOutput(child, STDERR_FILENO);
    return result;
}

void atRandomMoments(int rounds, int maxMillis, const std::string& verb,
                     const std::function<void(int millis)>& round) {
    std::random_device seeds;
    const unsigned seed = seeds();
    // A failure prints the seed and the delay, since the moments differ from run to run.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int i = 0; i < rounds; ++i) {
        // Gives 0 to maxMillis - 1; maxMillis must be above zero, as it is the divisor.
        const int millis = static_cast<int>(random() % static_cast<unsigned>(maxMillis));
        SCOPED_TRACE(verb + " after " + std::to_string(millis) + " ms");
        round(millis);
    }
}

bool haveStrace() {
    return ::access("/usr/bin/strace", X_OK) == 0;
}

} // namespace testUtil

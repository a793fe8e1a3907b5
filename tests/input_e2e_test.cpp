// End-to-end runs of the built captorpipe on real inputs: the command line, a FILE, a
// pseudo-terminal standing for a serial line, closed descriptors, ignored signals, streams out of
// step with their markers, and a terminal on standard error.
#include "rowFormat.hpp"
#include "testUtil.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using testUtil::Layout;
using testUtil::lines;
using testUtil::pipeBin;
using testUtil::readFile;
using testUtil::run;
using testUtil::RunOptions;
using testUtil::RunResult;
using testUtil::simulate;

const std::string marker(syncMarker);

// The rows of a raw data file without their timestamps.
std::vector<std::string> values(const std::string& text) {
    std::vector<std::string> rows;
    for (const std::string& row : lines(text)) {
        rows.push_back(row.substr(row.find(',') + 1));
    }
    return rows;
}

// The values of the row of each record, as the program writes them.
std::vector<std::string> rowsOf(const std::vector<std::string>& records) {
    RowFormat format = rowFormatFromSettings();
    std::vector<std::string> rows;
    for (const std::string& bytes : records) {
        char row[maxRowSize];
        char* end = formatRow(format, row, 0, reinterpret_cast<const unsigned char*>(bytes.data()));
        rows.emplace_back(static_cast<const char*>(row + 2),
                          static_cast<const char*>(end - 1)); // past "0," and without the line feed
    }
    return rows;
}

// Records whose bytes run through every value, the terminal's special characters among them.
std::vector<std::string> everyByteRecords(int count) {
    std::vector<std::string> records;
    for (int i = 0; i < count; ++i) {
        std::string bytes(rawRecordSize, '\0');
        for (std::size_t b = 0; b < rawRecordSize; ++b) {
            bytes[b] = static_cast<char>((static_cast<std::size_t>(i) * rawRecordSize + b) % 251);
        }
        records.push_back(bytes);
    }
    return records;
}

std::string joined(const std::vector<std::string>& records, const std::string& between = "") {
    std::string out;
    for (const std::string& record : records) {
        out += between + record;
    }
    return out;
}

bool waitFor(const std::function<bool()>& done, int millis = 20000) {
    for (int waited = 0; waited < millis; waited += 5) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// A pseudo-terminal: the test holds the master side.
struct Pty {
    int master = -1;
    std::string slave;
    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        slave = ::ptsname(master);
    }
    ~Pty() { closeMaster(); }
    void closeMaster() {
        if (master >= 0) {
            ::close(master);
            master = -1;
        }
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
};

std::vector<std::string> readAsRecords(const std::string& data);

// -------------------------------------------------------------------------------------------
// The command line.

TEST(CommandLine, RefusalsAndFileInput) {
    Layout layout;
    const std::string input = simulate({"--records", "1250"});
    const fs::path recording = layout.path / "recording.bin";
    testUtil::writeFile(recording, input);
    const fs::path fifo = layout.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        std::string message;
    };
    const Case refused[] = {
        {"unknown option", {"--outptu", "x"}, 64, "captorpipe: --outptu: unknown option\n"},
        {"missing value", {"--baud"}, 64, "captorpipe: --baud needs a value\n"},
        {"speed 0", {"--baud", "0"}, 64, "captorpipe: --baud 0: not a standard line speed\n"},
        {"odd speed", {"--baud", "12345"}, 64, "not a standard line speed\n"},
        {"speed not a number", {"--baud", "fast"}, 64, "not a standard line speed\n"},
        {"second FILE", {recording.string(), "other"}, 64, "other: only one FILE is read\n"},
        {"--baud on a pipe", {"--baud", "115200"}, 64, "standard input is not a terminal\n"},
        {"--baud on a file", {"--baud", "9600", recording.string()}, 64, "is not a terminal\n"},
        {"missing FILE",
         {"missing.bin"},
         66,
         "captorpipe: missing.bin: No such file or directory\n"},
        {"FILE a directory", {"."}, 66, "captorpipe: .: Is a directory\n"},
        // Refused before the open, which would wait for a writer that never comes.
        {"--baud on a FIFO", {"--baud", "9600", fifo.string()}, 64, "is not a terminal\n"},
        {"an empty FILE", {""}, 66, "captorpipe: : No such file or directory\n"},
        // Nothing recorded into a file named --resync, and no run without the resync asked for.
        {"an option for a value",
         {"--bdf", "--resync", recording.string()},
         64,
         "captorpipe: --bdf needs a value, and --resync is an option: write --bdf=--resync for a "
         "value of that text\n"},
        {"a recording named -",
         {"--bdf", "-", recording.string()},
         64,
         "captorpipe: --bdf -: a recording is written to a file, not to standard output; write "
         "./- for a file named -\n"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        RunOptions options;
        options.cwd = layout.work;
        options.input = input;
        std::vector<std::string> argv = {pipeBin};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        auto result = run(argv, options);
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("usage: captorpipe") != std::string::npos, c.status == 64);
        EXPECT_TRUE(testUtil::listFiles(layout.raw).empty()); // nothing read or written
    }

    // FILE and "-" give the rows standard input gives, and FILE needs no standard input.
    auto rowsAfter = [&](const std::vector<std::string>& arguments, std::vector<int> closed) {
        Layout fresh;
        RunOptions options;
        options.cwd = fresh.work;
        options.input = input;
        options.closedDescriptors = std::move(closed);
        std::vector<std::string> argv = {pipeBin};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto result = run(argv, options);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(lines(readFile(fresh.work / "averageData.csv")).size(), 2u);
        std::string rows;
        for (const std::string& row : values(readFile(fresh.raw / "RawData3.csv"))) {
            rows += row + "\n";
        }
        EXPECT_EQ(lines(rows).size(), 250u);
        return readFile(fresh.work / "averageData.csv") + readFile(fresh.work / "powerData.csv") +
               rows;
    };
    const std::string fromStdin = rowsAfter({}, {});
    EXPECT_EQ(rowsAfter({recording.string()}, {}), fromStdin);
    EXPECT_EQ(rowsAfter({recording.string()}, {0}), fromStdin);
    EXPECT_EQ(rowsAfter({"-"}, {}), fromStdin);
    EXPECT_EQ(rowsAfter({"--", recording.string()}, {}), fromStdin);
}

// -------------------------------------------------------------------------------------------
// Serial lines.

// Runs captorpipe on the slave side of pty, named as FILE or redirected to standard input, with
// the given extra arguments, into child; the test feeds the master side. Standard error goes to
// errPath.
void startOnLine(Process& child, const Layout& layout, const Pty& pty, bool asFile,
                 const std::vector<std::string>& extra, const fs::path& errPath) {
    ProcessSetup setup;
    setup.argv = {pipeBin};
    setup.argv.insert(setup.argv.end(), extra.begin(), extra.end());
    if (asFile) {
        setup.argv.push_back(pty.slave);
    }
    setup.cwd = layout.work;
    setup.newSession = true; // no controlling terminal: the line is only a device
    const FileDescriptor err(
        ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    FileDescriptor line;
    if (asFile) {
        setup.in = processStream(StreamKind::null);
    } else {
        line.fd = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        setup.in = processStreamFrom(line.fd);
    }
    setup.out = processStream(StreamKind::null);
    setup.err = processStreamFrom(err.fd);
    processStart(child, setup);
}

bool isRaw(const termios& settings) {
    return (settings.c_lflag & (ECHO | ICANON | ISIG | IEXTEN)) == 0 &&
           (settings.c_iflag & (IXON | ICRNL | INLCR | IGNCR | ISTRIP)) == 0 &&
           (settings.c_oflag & OPOST) == 0 && (settings.c_cflag & CSIZE) == CS8 &&
           settings.c_cc[VMIN] == 1 && settings.c_cc[VTIME] == 0;
}

// The line's settings are those it had before the program ran.
void expectSettingsAsBefore(const Pty& pty, const termios& before) {
    termios after{};
    ASSERT_EQ(::tcgetattr(pty.master, &after), 0);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before));
}

void writeAllTo(int fd, const std::string& data) {
    if (!writeAll(fd, data)) {
        ADD_FAILURE() << "write to the master: " << std::strerror(errno);
    }
}

TEST(SerialLine, RawForTheRunRestoredAfterAStopHangUpGives74) {
    // 1250 records: two blocks, then 250 rows of the third.
    const std::vector<std::string> records = everyByteRecords(1250);
    const std::string stream = joined(records);
    for (char special : {'\x03', '\x04', '\x0d', '\x11', '\x13', '\x0a', '\x1a', '\x7f'}) {
        ASSERT_NE(stream.find(special), std::string::npos);
    }
    const std::vector<std::string> expected = rowsOf(records);
    struct Case {
        const char* name;
        bool asFile;
        bool hangUp;
    };
    const Case cases[] = {
        {"FILE, stopped", true, false},
        {"standard input, stopped", false, false},
        {"FILE, hung up", true, true},
        {"standard input, hung up", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout layout;
        Pty pty;
        termios before{};
        ASSERT_EQ(::tcgetattr(pty.master, &before), 0);
        ASSERT_FALSE(isRaw(before));
        const fs::path errPath = layout.path / "stderr";
        Process child;
        startOnLine(child, layout, pty, c.asFile, {"--baud", "115200"}, errPath);
        // Write only once the line is raw: before that, the terminal would take the bytes for
        // line editing and echo them.
        termios during{};
        ASSERT_TRUE(waitFor([&] {
            return ::tcgetattr(pty.master, &during) == 0 && (during.c_lflag & (ECHO | ICANON)) == 0;
        }));
        EXPECT_TRUE(isRaw(during));
        EXPECT_EQ(::cfgetospeed(&during), B115200);
        EXPECT_EQ(::cfgetispeed(&during), B115200);
        writeAllTo(pty.master, stream);
        const fs::path last = layout.raw / "RawData3.csv";
        ASSERT_TRUE(waitFor([&] {
            return lines(readFile(layout.work / "averageData.csv")).size() == 2 &&
                   lines(readFile(last)).size() == 250;
        })) << readFile(errPath);
        // Nothing came back to the device.
        pollfd echo{pty.master, POLLIN, 0};
        EXPECT_EQ(::poll(&echo, 1, 100), 0);

        if (c.hangUp) {
            pty.closeMaster();
            EXPECT_EQ(testUtil::waitExit(child), 74);
            // Named after the device, also when it is standard input.
            EXPECT_EQ(readFile(errPath), "captorpipe: " + pty.slave + ": the line hung up\n");
        } else {
            processSignal(child, SIGTERM);
            EXPECT_EQ(testUtil::waitExit(child), 143);
            EXPECT_EQ(readFile(errPath), "");
            expectSettingsAsBefore(pty, before);
        }
        // Every row exact, in order: those of the analysed blocks through their results, the
        // rest in the file left.
        std::vector<std::string> tail(expected.begin() + 1000, expected.end());
        EXPECT_EQ(values(readFile(last)), tail);
        Layout piped;
        ASSERT_EQ(testUtil::runPipe(piped, stream).status, 0);
        EXPECT_EQ(readFile(layout.work / "averageData.csv"),
                  readFile(piped.work / "averageData.csv"));
        EXPECT_EQ(readFile(layout.work / "powerData.csv"), readFile(piped.work / "powerData.csv"));
        EXPECT_EQ(testUtil::listFiles(layout.raw), std::vector<std::string>{"RawData3.csv"});
    }
}

// Another process reads the same line, as a stray terminal program or a second capture would:
// the bytes a wake-up announced may be gone by the time of the read. A stop must still end the
// run at once, whether it comes while the records flow, or after they stopped and the wait is
// for bytes that will not come. Each case is run a few times, the steal being a matter of chance.
TEST(SerialLine, StopWithASecondReaderOnTheLine) {
    const std::vector<std::string> records = everyByteRecords(200);
    struct Case {
        const char* name;
        bool asFile;
        bool feedStopsFirst;
    };
    const Case cases[] = {
        {"standard input, while the records flow", false, false},
        {"standard input, after they stopped", false, true},
        {"FILE, after they stopped", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int trial = 0; trial < 4; ++trial) {
            SCOPED_TRACE(trial);
            Layout layout;
            Pty pty;
            const fs::path errPath = layout.path / "stderr";
            Process child;
            startOnLine(child, layout, pty, c.asFile, {}, errPath);
            termios during{};
            ASSERT_TRUE(waitFor([&] {
                return ::tcgetattr(pty.master, &during) == 0 &&
                       (during.c_lflag & (ECHO | ICANON)) == 0;
            }));
            // The second reader, as greedy as the program.
            std::atomic<bool> done{false};
            std::atomic<std::size_t> stolen{0};
            std::thread thief([&] {
                const FileDescriptor line(
                    ::open(pty.slave.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
                char buffer[64];
                while (!done.load()) {
                    pollfd ready{line.fd, POLLIN, 0};
                    if (::poll(&ready, 1, 10) > 0) {
                        const ssize_t got = ::read(line.fd, buffer, sizeof buffer);
                        stolen += got > 0 ? static_cast<std::size_t>(got) : 0;
                    }
                }
            });
            for (std::size_t i = 0; i < records.size(); ++i) {
                writeAllTo(pty.master, records[i]);
                std::this_thread::sleep_for(std::chrono::milliseconds(1 + trial));
                if (!c.feedStopsFirst && i == records.size() / 2) {
                    processSignal(child, SIGINT);
                }
            }
            if (c.feedStopsFirst) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50 * trial));
                processSignal(child, SIGINT);
            }
            const ProcessExit exit = processWait(child, 10000);
            done = true;
            thief.join();
            EXPECT_EQ(exit.status, 130) << "still waiting after a stop; " << stolen.load()
                                        << " bytes went to the other reader";
            EXPECT_EQ(readFile(errPath), "");
        }
    }
}

// The program as nobody, with no group of root's.
std::vector<std::string> asNobody(const std::vector<std::string>& argv) {
    std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid", "nobody",
                                     "--regid",          "nogroup", "--clear-groups"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

// Whether the line is exclusive (TIOCEXCL), as a fresh descriptor sees it. TIOCEXCL keeps every
// program but root's from opening the line: to an ordinary user, a refusal with EBUSY says it.
int exclusiveFlag(const std::string& slave) {
    const FileDescriptor line(::open(slave.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (line.fd < 0 && errno == EBUSY && ::geteuid() != 0) {
        return 1;
    }
    int exclusive = -1;
    EXPECT_EQ(::ioctl(line.fd, TIOCGEXCL, &exclusive), 0) << std::strerror(errno);
    return exclusive;
}

// A device line is the run's alone: a second captorpipe, root's or another user's, is refused
// with 75 and told which instance holds it; a reader that opened it first is named, and the run
// refused; once the run is over the line is as open to others as it was. A line the user may not
// read names its group.
TEST(SerialLine, ClaimedForTheRunOtherReadersNamed) {
    const bool root = ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0;
    {
        Layout layout;
        Pty pty;
        const fs::path errPath = layout.path / "stderr";
        Process first;
        startOnLine(first, layout, pty, true, {}, errPath);
        termios during{};
        ASSERT_TRUE(waitFor([&] {
            return ::tcgetattr(pty.master, &during) == 0 && (during.c_lflag & (ECHO | ICANON)) == 0;
        }));
        EXPECT_EQ(exclusiveFlag(pty.slave), 1);
        Layout other;
        RunOptions options;
        options.cwd = other.work;
        const std::string holder = "captorpipe: " + pty.slave +
                                   ": in use by another captorpipe (PID " +
                                   std::to_string(first.pid);
        // As the same user (root here, whom TIOCEXCL does not stop: the lock does), FILE or
        // standard input.
        const RunResult second = run({pipeBin, pty.slave}, options);
        EXPECT_EQ(second.status, 75);
        EXPECT_EQ(second.err, holder + ", in " + fs::canonical(layout.work).string() + ")\n");
        const RunResult onStdin =
            run({"/bin/sh", "-c", "exec \"$0\" < \"$1\"", pipeBin, pty.slave}, options);
        if (::geteuid() == 0) {
            EXPECT_EQ(onStdin.status, 75);
            EXPECT_EQ(onStdin.err.rfind(holder, 0), 0u) << onStdin.err;
        } else {
            // An ordinary user's shell cannot even open the line for captorpipe's input.
            EXPECT_NE(onStdin.status, 0);
            EXPECT_NE(onStdin.err.find("busy"), std::string::npos) << onStdin.err;
        }
        if (root) {
            // Another user, who may open the line but whom TIOCEXCL stops at the open; the
            // holder's directory is not theirs to see.
            ASSERT_EQ(::chmod(pty.slave.c_str(), 0666), 0);
            const RunResult nobody = run(asNobody({pipeBin, pty.slave}), options);
            EXPECT_EQ(nobody.status, 75);
            EXPECT_EQ(nobody.err, holder + ")\n");
        }
        EXPECT_EQ(lines(readFile(other.work / "averageData.csv")).size(), 0u);
        processSignal(first, SIGTERM);
        EXPECT_EQ(testUtil::waitExit(first), 143);
        EXPECT_EQ(readFile(errPath), "");
        EXPECT_EQ(exclusiveFlag(pty.slave), 0);
    }
    {
        // A reader that was there first.
        Layout layout;
        Pty pty;
        ProcessSetup setup;
        setup.argv = {"/bin/cat", pty.slave};
        setup.in = processStream(StreamKind::null);
        setup.out = processStream(StreamKind::null);
        setup.newSession = true;
        Process cat;
        processStart(cat, setup);
        const std::string fdLink = "/proc/" + std::to_string(cat.pid) + "/fd/3";
        ASSERT_TRUE(waitFor([&] {
            std::error_code error;
            return fs::read_symlink(fdLink, error).string() == pty.slave;
        }));
        RunOptions options;
        options.cwd = layout.work;
        const RunResult refused = run({pipeBin, "--baud", "115200", pty.slave}, options);
        EXPECT_EQ(refused.status, 75);
        EXPECT_EQ(refused.err, "captorpipe: " + pty.slave + ": also open for reading in cat (PID " +
                                   std::to_string(cat.pid) +
                                   "), which would take a share of its bytes; stop it, then start "
                                   "again\n");
        // Nothing touched: neither the line's settings nor the folder.
        termios after{};
        ASSERT_EQ(::tcgetattr(pty.master, &after), 0);
        EXPECT_FALSE(isRaw(after));
        EXPECT_EQ(exclusiveFlag(pty.slave), 0);
        EXPECT_TRUE(testUtil::listFiles(layout.raw).empty());
        processSignal(cat, SIGTERM);
        testUtil::waitExit(cat);
    }
    if (root) {
        // A line of group tty, mode 0660, that nobody is not a member of.
        Layout layout;
        Pty pty;
        ASSERT_EQ(::chmod(pty.slave.c_str(), 0660), 0);
        RunOptions options;
        options.cwd = layout.work;
        const RunResult denied = run(asNobody({pipeBin, pty.slave}), options);
        EXPECT_EQ(denied.status, 66);
        struct stat info {};
        ASSERT_EQ(::stat(pty.slave.c_str(), &info), 0);
        const group* owner = ::getgrgid(info.st_gid);
        ASSERT_NE(owner, nullptr);
        const std::string name = owner->gr_name;
        EXPECT_EQ(denied.err, "captorpipe: " + pty.slave +
                                  ": Permission denied; the line belongs to group " + name +
                                  ": join it with sudo usermod -aG " + name +
                                  " nobody, then log in again\n");
    }
}

TEST(SerialLine, StopWhileAnEarlierRunsBlocksAreAnalysedRestoresTheLine) {
    // A thousand blocks of an earlier run wait: the line is set up first, then they are analysed
    // before any input is read. A stop meanwhile ends the process at once, with the line put back.
    Layout layout;
    const std::string block = testUtil::blockText(testUtil::constantBlock(7));
    constexpr int waiting = 1000;
    for (int n = 1; n <= waiting; ++n) {
        testUtil::writeFile(layout.raw / ("RawData" + std::to_string(n) + ".csv"), block);
    }
    Pty pty;
    termios before{};
    ASSERT_EQ(::tcgetattr(pty.master, &before), 0);
    const fs::path errPath = layout.path / "stderr";
    Process child;
    startOnLine(child, layout, pty, true, {"--baud", "115200"}, errPath);
    const fs::path lastWaiting = layout.raw / ("RawData" + std::to_string(waiting) + ".csv");
    ASSERT_TRUE(waitFor([&] { return !fs::exists(layout.raw / "RawData1.csv"); }));
    processSignal(child, SIGTERM);
    EXPECT_EQ(testUtil::waitExit(child), 143);
    // It ended while blocks still waited, and put the line back as it found it.
    EXPECT_TRUE(fs::exists(lastWaiting));
    expectSettingsAsBefore(pty, before);
    // The next start analyses the rest: every block once.
    ASSERT_EQ(testUtil::runPipe(layout, "").status, 0);
    EXPECT_EQ(lines(readFile(layout.work / "averageData.csv")).size(),
              static_cast<std::size_t>(waiting));
    EXPECT_EQ(lines(readFile(layout.work / "powerData.csv")).size(),
              static_cast<std::size_t>(waiting));
}

// -------------------------------------------------------------------------------------------
// Signals and descriptors.

TEST(Descriptors, ClosedOnesAndAClosedStderrPipe) {
    // A marker out of step makes the program say something, and --resync says one more line at
    // the end: neither may stop or kill the run.
    const std::string shifted = simulate({"--records", "1250", "--sync-every", "1"}).substr(7);
    struct Case {
        const char* name;
        std::vector<int> closed;
        bool closedPipe;
        std::vector<std::string> arguments;
        int status;
    };
    const Case cases[] = {
        {"standard input closed", {0}, false, {}, 66},
        {"standard output closed", {1}, false, {}, 0},
        {"standard error closed", {2}, false, {}, 0},
        {"standard error closed, --resync", {2}, false, {"--resync"}, 0},
        {"standard output and error closed", {1, 2}, false, {}, 0},
        {"standard error a closed pipe", {}, true, {}, 0},
        {"standard error a closed pipe, --resync", {}, true, {"--resync"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout layout;
        RunOptions options;
        options.cwd = layout.work;
        options.input = shifted;
        options.closedDescriptors = c.closed;
        options.stderrToClosedPipe = c.closedPipe;
        std::vector<std::string> argv = {pipeBin};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        auto result = run(argv, options);
        EXPECT_EQ(result.status, c.status) << result.err;
        if (c.status == 66) {
            EXPECT_EQ(result.err, "captorpipe: standard input: closed; give the input as FILE or "
                                  "on standard input\n");
            EXPECT_TRUE(testUtil::listFiles(layout.raw).empty());
            continue;
        }
        const std::size_t blocks =
            (c.arguments.empty() ? readAsRecords(shifted).size() : 1249) / 500;
        EXPECT_EQ(lines(readFile(layout.work / "powerData.csv")).size(), blocks);
        EXPECT_EQ(lines(readFile(layout.work / "averageData.csv")).size(), blocks);
        // The rows of the whole input are on disk: every record in the default mode, all but
        // the first one, which the shift cut, with --resync.
        const std::size_t rows = c.arguments.empty() ? readAsRecords(shifted).size() : 1249;
        const std::string last = "RawData" + std::to_string(rows / 500 + 1) + ".csv";
        EXPECT_EQ(testUtil::listFiles(layout.raw), std::vector<std::string>{last});
        EXPECT_EQ(lines(readFile(layout.raw / last)).size(), rows % 500);
    }
}

TEST(Signals, IgnoredAtStartStayIgnored) {
    // The input lasts about a second; the signal comes in the middle of it.
    const std::string input = simulate({"--records", "5000"});
    for (int signal : {SIGHUP, SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        Layout layout;
        RunOptions options;
        options.cwd = layout.work;
        options.input = input;
        options.piece = 2600;
        options.pauseMicros = 20000;
        options.ignoredSignals = {signal};
        options.stopSignal = signal;
        options.stopAfterFile = layout.raw / "RawData2.csv";
        auto result = run({pipeBin}, options);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(lines(readFile(layout.work / "powerData.csv")).size(), 10u);
        EXPECT_EQ(testUtil::listFiles(layout.raw), std::vector<std::string>{"RawData11.csv"});
    }
}

TEST(Stop, InsideAMarkedRecordDropsItSilently) {
    // 700 records, then a marker and 10 bytes of the record after it, and nothing more.
    for (std::size_t partial : {0, 7, 10, 25}) {
        SCOPED_TRACE(partial);
        Layout layout;
        RunOptions options;
        options.cwd = layout.work;
        const std::string records = simulate({"--records", "701"});
        options.input = records.substr(0, 700 * rawRecordSize) + marker +
                        records.substr(700 * rawRecordSize, partial);
        options.holdOpen = true;
        options.stopSignal = SIGTERM;
        options.stopAfterFile = layout.work / "powerData.csv";
        options.stopAfterMillis = 300;
        auto result = run({pipeBin}, options);
        EXPECT_EQ(result.status, 143);
        EXPECT_EQ(result.err, "");
        const std::string rows = readFile(layout.raw / "RawData2.csv");
        EXPECT_EQ(lines(rows).size(), 200u);
        EXPECT_EQ(rows.back(), '\n'); // no dangling timestamp
    }
}

// -------------------------------------------------------------------------------------------
// Streams out of step.

// The rows of data read as the program reads without --resync: a marker is skipped only where a
// record would begin, and the record after it is not looked at again.
std::vector<std::string> readAsRecords(const std::string& data) {
    std::vector<std::string> records;
    std::size_t at = 0;
    while (data.size() - at >= rawRecordSize) {
        if (data.compare(at, marker.size(), marker) == 0) {
            if (data.size() - at < marker.size() + rawRecordSize) {
                break;
            }
            at += marker.size();
        }
        records.push_back(data.substr(at, rawRecordSize));
        at += rawRecordSize;
    }
    return rowsOf(records);
}

TEST(OutOfStep, DefaultReadsAsBeforeResyncRealigns) {
    const std::vector<std::string> r = everyByteRecords(12);
    auto from = [&](std::size_t first, std::size_t last) {
        return std::vector<std::string>(r.begin() + static_cast<long>(first),
                                        r.begin() + static_cast<long>(last));
    };
    const std::string fragment = r[11].substr(0, 20);
    struct Case {
        const char* name;
        std::string input;
        // Without --resync: the record named in the message, 0 for no message.
        int outOfStepRecord;
        // With --resync: the records written, and the bytes dropped.
        std::vector<std::string> resynced;
        std::size_t dropped;
    };
    const Case cases[] = {
        {"in step", joined(from(0, 6), marker), 0, from(0, 6), 0},
        {"7 bytes of junk first", r[0].substr(0, 7) + joined(from(1, 6), marker), 1, from(1, 6), 7},
        {"starts 7 bytes into a marked record", joined(from(0, 6), marker).substr(7), 2, from(1, 6),
         11 + 26},
        {"a marker straddling two records",
         marker + joined(from(0, 3)) + fragment + marker + joined(from(3, 6)), 4, from(0, 6), 20},
        {"a marker cutting a record once aligned",
         marker + joined(from(0, 2)) + r[9].substr(0, 13) + marker + joined(from(2, 5), marker), 3,
         from(0, 5), 13},
        {"a final fragment", marker + r[0] + r[1].substr(0, 4), 0, {r[0]}, 4},
        {"a marker cutting the record after a marker",
         marker + r[0] + marker + r[9].substr(0, 5) + marker + r[1],
         2,
         {r[0], r[1]},
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Layout layout;
            auto result = testUtil::runPipe(layout, c.input);
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(values(readFile(layout.raw / "RawData1.csv")), readAsRecords(c.input));
            if (c.outOfStepRecord == 0) {
                EXPECT_EQ(result.err, "");
            } else {
                EXPECT_EQ(result.err, "captorpipe: standard input: record " +
                                          std::to_string(c.outOfStepRecord) +
                                          ": a sync marker out of step with the records, read "
                                          "as record bytes; captorpipe --resync realigns on the "
                                          "markers\n");
            }
        }
        {
            Layout layout;
            RunOptions options;
            options.cwd = layout.work;
            options.input = c.input;
            // In small pieces too, so that the look-ahead waits for the bytes.
            for (std::size_t piece : {std::size_t{0}, std::size_t{5}}) {
                SCOPED_TRACE(piece);
                options.piece = piece;
                // The run before left its unfinished block there: this one says it replaces it.
                const fs::path first = layout.raw / "RawData1.csv";
                const std::uintmax_t left = fs::exists(first) ? fs::file_size(first) : 0;
                const std::string replaced =
                    left == 0 ? ""
                              : "captorpipe: ../RawDataFiles/RawData1.csv: replaces the "
                                "unfinished block an earlier run left there (" +
                                    std::to_string(left) + (left == 1 ? " byte" : " bytes") +
                                    ", never analysed)\n";
                auto result = run({pipeBin, "--resync"}, options);
                EXPECT_EQ(result.status, 0);
                EXPECT_EQ(values(readFile(first)), rowsOf(c.resynced));
                EXPECT_EQ(result.err,
                          replaced + "captorpipe: standard input: " + std::to_string(c.dropped) +
                              (c.dropped == 1 ? " byte" : " bytes") +
                              " dropped to keep in step with the sync markers\n");
            }
        }
    }

    // With no marker at all, --resync writes nothing and says so.
    Layout layout;
    const std::string unmarked = joined(from(0, 4));
    RunOptions options;
    options.cwd = layout.work;
    options.input = unmarked;
    auto result = run({pipeBin, "--resync"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(layout.raw / "RawData1.csv"), "");
    EXPECT_EQ(result.err, "captorpipe: standard input: no sync marker came, so nothing was "
                          "written; " +
                              std::to_string(unmarked.size()) + " bytes dropped\n");

    // Markers and nothing else: in step, but no record; said, not "0 bytes dropped".
    Layout onlyMarkers;
    options.cwd = onlyMarkers.work;
    options.input = "xyz" + marker + marker + marker;
    result = run({pipeBin, "--resync"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(onlyMarkers.raw / "RawData1.csv"), "");
    EXPECT_EQ(result.err, "captorpipe: standard input: sync markers came but no record, so "
                          "nothing was written; 3 bytes dropped\n");
}

// captorsim puts a marker before the first record: its stream read with --resync loses nothing,
// and gives the rows it gives without.
TEST(OutOfStep, SimulatedStreamWithMarkersLosesNothingToResync) {
    const std::string marked = simulate({"--records", "1100", "--sync-every", "50"});
    Layout plain, resynced;
    ASSERT_EQ(testUtil::runPipe(plain, marked).status, 0);
    RunOptions options;
    options.cwd = resynced.work;
    options.input = marked;
    const RunResult result = run({pipeBin, "--resync"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "captorpipe: standard input: 0 bytes dropped to keep in step with the "
                          "sync markers\n");
    EXPECT_EQ(lines(readFile(resynced.work / "averageData.csv")).size(), 2u);
    EXPECT_EQ(readFile(resynced.work / "averageData.csv"),
              readFile(plain.work / "averageData.csv"));
    EXPECT_EQ(values(readFile(resynced.raw / "RawData3.csv")),
              values(readFile(plain.raw / "RawData3.csv")));
    EXPECT_EQ(lines(readFile(resynced.raw / "RawData3.csv")).size(), 100u);
}

TEST(OutOfStep, ShiftedSimulatedStreamResyncGivesTheRecordsAfterTheFirstMarker) {
    Layout plain;
    const std::string marked = simulate({"--records", "1600", "--sync-every", "1"});
    ASSERT_EQ(testUtil::runPipe(plain, marked).status, 0);
    // Cut 7 bytes: the first whole marker is the one before the second record.
    Layout layout;
    RunOptions options;
    options.cwd = layout.work;
    options.input = marked.substr(7);
    options.piece = 1301;
    auto result = run({pipeBin, "--resync"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "captorpipe: standard input: 37 bytes dropped to keep in step with the "
                          "sync markers\n");
    // The rows are those of records 2 to 1600.
    Layout second;
    const std::string fromSecond = marked.substr(marker.size() + rawRecordSize);
    ASSERT_EQ(testUtil::runPipe(second, fromSecond).status, 0);
    EXPECT_EQ(readFile(layout.work / "averageData.csv"), readFile(second.work / "averageData.csv"));
    EXPECT_EQ(values(readFile(layout.raw / "RawData4.csv")),
              values(readFile(second.raw / "RawData4.csv")));
    EXPECT_EQ(lines(readFile(layout.raw / "RawData4.csv")).size(), 99u);
}

// With --resync, a stream with no marker is said to while it runs, once 26,000 bytes (two
// blocks' worth) have shown none; one that ends before that is said to only at its end.
TEST(OutOfStep, ResyncWithoutMarkersSaysSoWhileItRuns) {
    const std::string unmarked = simulate({"--records", "1001"});
    const std::string live = "captorpipe: standard input: no sync marker in the first 26000 bytes, "
                             "so nothing is written until one comes; a device that sends none is "
                             "read without --resync\n";
    {
        // 999 records, 25974 bytes: under the mark.
        Layout layout;
        RunOptions options;
        options.cwd = layout.work;
        options.input = unmarked.substr(0, 999 * rawRecordSize);
        const RunResult result = run({pipeBin, "--resync"}, options);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "captorpipe: standard input: no sync marker came, so nothing was "
                              "written; 25974 bytes dropped\n");
    }
    Layout layout;
    const fs::path errPath = layout.path / "stderr";
    const FileDescriptor err(
        ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ProcessSetup setup;
    setup.argv = {pipeBin, "--resync"};
    setup.cwd = layout.work;
    setup.in = processStream(StreamKind::pipe);
    setup.out = processStream(StreamKind::null);
    setup.err = processStreamFrom(err.fd);
    Process child;
    processStart(child, setup);
    writeAllTo(child.input.fd, unmarked);
    ASSERT_TRUE(waitFor([&] { return readFile(errPath) == live; })) << readFile(errPath);
    // Said while its input is still open, and once: the end counts every byte.
    writeAllTo(child.input.fd, unmarked);
    child.input.close();
    EXPECT_EQ(testUtil::waitExit(child), 0);
    EXPECT_EQ(readFile(errPath), live + "captorpipe: standard input: no sync marker came, so "
                                        "nothing was written; 52052 bytes dropped\n");
}

// -------------------------------------------------------------------------------------------
// A terminal on standard error.

// Runs captorpipe with standard error on a pseudo-terminal's slave and input from a pipe fed by
// feed, and answers what the terminal showed. hold, when given, runs while the program does.
struct TerminalShown {
    int status = -1;
    std::string terminal;
};

TerminalShown runWithTerminalStderr(const Layout& layout, const std::vector<std::string>& extra,
                                    const std::function<void(int feed)>& feed,
                                    const std::function<void(int slave)>& hold = {},
                                    const std::vector<std::string>& environment = {}) {
    Pty pty;
    ProcessSetup setup;
    setup.environment = environment;
    setup.argv = {pipeBin};
    setup.argv.insert(setup.argv.end(), extra.begin(), extra.end());
    setup.cwd = layout.work;
    FileDescriptor slave(::open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    setup.in = processStream(StreamKind::pipe);
    setup.out = processStream(StreamKind::null);
    setup.err = processStreamFrom(slave.fd);
    Process child;
    processStart(child, setup);
    TerminalShown shown;
    std::thread reader([&] { shown.terminal = processReadToEnd(pty.master); });
    // The feed owns the write end and closes it.
    std::thread feeder([&, input = child.input.fd] { feed(input); });
    child.input.fd = -1;
    if (hold) {
        hold(slave.fd);
    }
    feeder.join();
    shown.status = testUtil::waitExit(child);
    slave.close(); // with the program gone too, the reader sees EIO and stops
    reader.join();
    return shown;
}

TEST(Terminal, SummaryIsTheLastLine) {
    struct Case {
        const char* name;
        int records;
        std::string summary;
    };
    const Case cases[] = {
        {"a partial block left", 5250,
         "captorpipe: 5250 records, 10 blocks analysed; ../RawDataFiles/RawData11.csv keeps the "
         "last 250 rows, an unfinished block, not analysed; a later run replaces it"},
        {"one of each", 501,
         "captorpipe: 501 records, 1 block analysed; ../RawDataFiles/RawData2.csv keeps the last "
         "row, an unfinished block, not analysed; a later run replaces it"},
        {"one record", 1,
         "captorpipe: 1 record, 0 blocks analysed; ../RawDataFiles/RawData1.csv keeps the last "
         "row, an unfinished block, not analysed; a later run replaces it"},
        {"whole blocks", 1000,
         "captorpipe: 1000 records, 2 blocks analysed; ../RawDataFiles/RawData3.csv is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout layout;
        const std::string input = simulate({"--records", std::to_string(c.records)});
        auto shown =
            runWithTerminalStderr(layout, {}, [&](int fd) { testUtil::feedPipe(fd, input, 0, 0); });
        EXPECT_EQ(shown.status, 0);
        const std::string end = c.summary + "\r\n";
        ASSERT_GE(shown.terminal.size(), end.size()) << shown.terminal;
        EXPECT_EQ(shown.terminal.substr(shown.terminal.size() - end.size()), end) << shown.terminal;
        EXPECT_EQ(shown.terminal.find(" 1 blocks"), std::string::npos);
    }

    // Blocks kept are counted apart.
    Layout layout;
    fs::create_directory(layout.work / "powerData.csv"); // cannot be written
    const std::string input = simulate({"--records", "1500"});
    auto shown =
        runWithTerminalStderr(layout, {}, [&](int fd) { testUtil::feedPipe(fd, input, 0, 0); });
    EXPECT_EQ(shown.status, 74);
    EXPECT_NE(shown.terminal.find("captorpipe: 1500 records, 0 blocks analysed, 3 blocks kept in "
                                  "../RawDataFiles; ../RawDataFiles/RawData4.csv is empty\r\n"),
              std::string::npos)
        << shown.terminal;
}

TEST(Terminal, ADumbTerminalIsErasedWithSpaces) {
    Layout layout;
    fs::create_directory(layout.work / "powerData.csv"); // a message while the status shows
    const std::string input = simulate({"--records", "500"});
    auto shown = runWithTerminalStderr(
        layout, {}, [&](int fd) { testUtil::feedPipe(fd, input, 0, 0); }, {}, {"TERM=dumb"});
    EXPECT_EQ(shown.status, 74);
    EXPECT_EQ(shown.terminal.find('\033'), std::string::npos) << shown.terminal;
    // A message goes over the line of 80 columns that is taken when the terminal gives none, all
    // but its last column, which would wrap on some terminals.
    const std::string erase = "\r" + std::string(79, ' ') + "\r";
    EXPECT_NE(shown.terminal.find(erase + "captorpipe: powerData.csv: "), std::string::npos)
        << shown.terminal;
}

TEST(Terminal, FileInputShowsTheShareReadAndTheTimeLeft) {
    Layout layout;
    const fs::path recording = layout.path / "recording.bin";
    testUtil::writeFile(recording, simulate({"--records", "1000"}));
    auto shown = runWithTerminalStderr(layout, {recording.string()}, [](int fd) { ::close(fd); });
    EXPECT_EQ(shown.status, 0);
    // A terminal that gives no width is taken as 80 columns, where the short form shows both.
    EXPECT_NE(shown.terminal.find("%  0:00:"), std::string::npos) << shown.terminal;
    EXPECT_NE(shown.terminal.find(" left"), std::string::npos);
    // The status lines, before the erase that makes way for the summary.
    const std::string statusLines = shown.terminal.substr(0, shown.terminal.rfind("\r\033[K"));
    for (const std::string& line : testUtil::split(statusLines, '\r')) {
        if (!line.empty()) {
            EXPECT_LT(line.size(), 3u + 80u) << line; // a status line under 80 columns
        }
    }
    EXPECT_EQ(lines(readFile(layout.work / "powerData.csv")).size(), 2u);
}

TEST(Terminal, HeldTerminalNeverHoldsAcquisition) {
    // Paced input, with a marker out of step so that a message comes too while the terminal
    // takes no output.
    Layout layout;
    const std::string input = simulate({"--records", "2000", "--sync-every", "500"}).substr(3);
    std::atomic<bool> holding{false};
    std::size_t linesWhileHeld = 0;
    auto shown = runWithTerminalStderr(
        layout, {},
        [&](int fd) {
            while (!holding.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            testUtil::feedPipe(fd, input, 2600, 50000); // 2000 records a second
        },
        [&](int slave) {
            EXPECT_EQ(::tcflow(slave, TCOOFF), 0);
            holding.store(true);
            // The rows keep reaching the file and the blocks their results, held as it is.
            EXPECT_TRUE(waitFor([&] {
                return lines(readFile(layout.work / "averageData.csv")).size() >= 3;
            })) << "acquisition held by the terminal";
            linesWhileHeld = lines(readFile(layout.work / "averageData.csv")).size();
            ::tcflow(slave, TCOON);
        });
    EXPECT_GE(linesWhileHeld, 3u);
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(lines(readFile(layout.work / "averageData.csv")).size(), 4u);
}

} // namespace

namespace {

// A FILE named to take the terminal over: in every message it shows escaped, and no control byte
// of it reaches standard error, a pipe or a terminal.
TEST(HostileNames, FileNameIsEscapedInEveryMessage) {
    Layout layout;
    const std::string evil = "evil\x1b]0;pwned\x07\x1b[2J\nfake line\xff.bin";
    const std::string shown = "evil\\x1b]0;pwned\\x07\\x1b[2J\\x0afake line\\xff.bin";
    const fs::path recording = layout.path / evil;
    const std::string prefix = layout.path.string() + "/";
    // A marker out of step: three bytes cut from the front of a marked stream, after the marker
    // before its first record.
    testUtil::writeFile(
        recording, simulate({"--records", "600", "--sync-every", "500"}).substr(marker.size() + 3));
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"missing",
         {prefix + evil + ".missing"},
         66,
         "captorpipe: " + prefix + shown + ".missing: No such file or directory\n"},
        {"--baud",
         {"--baud", "9600", recording.string()},
         64,
         "captorpipe: --baud: " + prefix + shown + " is not a terminal\n"},
        {"out of step",
         {recording.string()},
         0,
         "captorpipe: " + prefix + shown + ": record 499: a sync marker out of step"},
        {"--resync count",
         {"--resync", recording.string()},
         0,
         "captorpipe: " + prefix + shown + ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout fresh;
        RunOptions options;
        options.cwd = fresh.work;
        std::vector<std::string> argv = {pipeBin};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        auto result = run(argv, options);
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find_first_of(std::string("\x1b\x07\xff")), std::string::npos);
    }

    // On a terminal too: the status line's own controls only, none of the name's.
    Layout onTerminal;
    auto terminal =
        runWithTerminalStderr(onTerminal, {recording.string()}, [](int fd) { ::close(fd); });
    EXPECT_EQ(terminal.status, 0);
    EXPECT_NE(terminal.terminal.find(shown + ": record 499: a sync marker out of step"),
              std::string::npos)
        << terminal.terminal;
    for (const std::string raw : {"\x1b]", "\x07", "\x1b[2J", "\xff"}) {
        EXPECT_EQ(terminal.terminal.find(raw), std::string::npos) << testing::PrintToString(raw);
    }
}

} // namespace

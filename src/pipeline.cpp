// DESIGN
//
// Two threads and one queue. The acquisition thread (simulateFlux) owns the raw data file being
// written, cptFile and cptData; it appends each completed, closed file to the queue and is the
// only writer of links. The consumer owns its cursor and everything behind it: it frees each
// element once it has moved past it, which is safe because the acquisition thread only ever
// touches the tail, and the tail is never behind the cursor.
//
// Ordering: a link is stored with release after its element is complete and loaded with acquire,
// so the consumer sees a whole name. rawDataWriteFlag is cleared with release after the last
// append, so a consumer that reads it cleared (acquire) sees every element linked before.
//
// Sleeping: cptQueueEvents is bumped (release) and notified after every append and after the
// flag is cleared. The consumer reads it before looking at the flag and the links, and waits
// only for it to move past that value, so no wake-up can be missed and nothing spins.
//
// Backlog: after each block the consumer is done with, cptBlocksDone is bumped (release) and a
// byte goes into a pipe. Before it queues another file, acquisition waits while maxWaitingBlocks
// completed files wait, polling that pipe beside the stop pipe, so that a replay faster than the
// analysis holds a bounded number of files on disk and a stop still ends the wait.
//
// A kept block: once a block's lines could not all be written, or its file not read back, the
// consumer keeps that block's file and every later one, unanalysed, so that the result lines stay
// in block order; it still counts them as done, so that acquisition no longer waits for it. The
// next start finds them complete in the raw data folder and analyses them, in order.
//
// The end travels from the input: the acquisition thread sees it, clears the flag and bumps the
// counter; the consumer wakes, finishes what is queued, frees its last element and returns. A
// stop signal takes the same road: its handler writes to a self-pipe that acquisition polls beside
// the input, and acquisition ends as if the input had. Once both threads are joined, the signal
// is raised again on the main thread. A consumer that cannot be started writes to the same pipe.
//
// Not guaranteed: a second stop signal ends the process at once, with the queued blocks not yet
// analysed; they are complete on disk, and the next start analyses them.
#include "pipeline.hpp"

#include "commandLine.hpp"
#include "fileGestion.hpp"
#include "inputLine.hpp"
#include "liveStatus.hpp"
#include "queue.hpp"
#include "simulateFlux.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string_view>
#include <system_error>
#include <thread>
#include <unistd.h>

int nRow = 500;
int nCol = 9;
double freqEch = 250.0;
int selectionCaptors[8] = {1, 2, 3, 4, 5, 6, 7, 8};
int sizeSelectionArray = 8;
int cptFile = 1;

std::atomic<bool> rawDataWriteFlag{false};
QueueElement* firstRawDataQueue = nullptr;
int cptData = 0;
double period = 0.0;
double invTimeBandWidth = 0.0;
std::atomic<std::uint32_t> cptQueueEvents{0};
std::atomic<std::uint32_t> cptBlocksDone{0};
std::atomic<std::uint32_t> cptBlocksKept{0};
int blocksDoneFd = -1;

namespace {

// The wake-up pipe of the backlog wait, for the life of the process.
struct BlocksDonePipe {
    int fds[2] = {-1, -1};
    BlocksDonePipe() {
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            fds[0] = fds[1] = -1;
        }
    }
    ~BlocksDonePipe() {
        for (int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
};

BlocksDonePipe& blocksDonePipe() {
    static BlocksDonePipe pipe;
    return pipe;
}

// Follows the queue and runs analyse on each block's file name; see the DESIGN comment for what
// happens once a block is kept.
template <class Analyse> bool consumeQueue(Analyse analyse) {
    QueueElement* cursor = firstRawDataQueue;
    bool allWritten = true;
    std::string firstKept;
    std::string lastKept;
    std::uint32_t laterKept = 0;
    for (;;) {
        const std::uint32_t seen = cptQueueEvents.load(std::memory_order_acquire);
        const bool lastPass = !rawDataWriteFlag.load(std::memory_order_acquire);
        while (QueueElement* next = queueGetNextE(cursor)) {
            queueRmFrstE(cursor);
            cursor = next;
            const char* name = queueGetTabChar(cursor);
            if (allWritten) {
                // Caught up, as always when recording live: each step is synced.
                const bool caughtUp = queueGetNextE(cursor) == nullptr;
                switch (analyse(name, caughtUp)) {
                case BlockOutcome::written:
                case BlockOutcome::incomplete:
                    break;
                case BlockOutcome::unreadable:
                    reportFileError(name, errno);
                    reportFileError(name, "kept, since it could not be read back");
                    allWritten = false;
                    break;
                case BlockOutcome::kept:
                    reportFileError(name, "kept, since its result lines could not all be written");
                    allWritten = false;
                    break;
                case BlockOutcome::unsettled:
                    allWritten = false;
                    break;
                }
                if (!allWritten) {
                    cptBlocksKept.fetch_add(1, std::memory_order_relaxed);
                }
            } else {
                cptBlocksKept.fetch_add(1, std::memory_order_relaxed);
                const std::string_view base =
                    std::string_view(name).substr(std::string_view(name).rfind('/') + 1);
                (laterKept == 0 ? firstKept : lastKept) = base;
                ++laterKept;
            }
            blockDoneNotify();
        }
        if (lastPass) {
            break;
        }
        cptQueueEvents.wait(seen, std::memory_order_acquire);
    }
    queueRmFrstE(cursor);
    firstRawDataQueue = nullptr;
    if (laterKept > 0) {
        std::string what =
            std::to_string(laterKept) +
            (laterKept == 1 ? " later block kept unanalysed, " + firstKept
                            : " later blocks kept unanalysed, " + firstKept + " to " + lastKept);
        reportFileError(rawFolderName, what + "; the next start analyses them");
    }
    return allWritten;
}

// A stop signal writes a byte here; the acquisition thread polls the other end with the input.
int stopPipe[2] = {-1, -1};
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

// Set while the blocks of an earlier run are analysed at start: a stop then ends the process at
// once, since they are safe on disk whenever it ends, and nothing has been read yet.
std::atomic<bool> stopEndsAtOnce{false};
static_assert(std::atomic<bool>::is_always_lock_free, "used from a signal handler");

extern "C" void onStopSignal(int signal) {
    const int savedErrno = errno;
    int none = 0;
    if (!stopSignal.compare_exchange_strong(none, signal) ||
        stopEndsAtOnce.load(std::memory_order_relaxed)) {
        // A second stop: end at once. What is not analysed yet is complete on disk.
        inputLineRestoreFromSignal();
        ::signal(signal, SIG_DFL);
        ::raise(signal);
    }
    [[maybe_unused]] ssize_t ignored = ::write(stopPipe[1], "", 1);
    errno = savedErrno;
}

constexpr int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Installs the stop handlers for the life of the run and puts the previous ones back after. A
// stop signal ignored at start (nohup, trap '' HUP) stays ignored.
struct StopSignals {
    struct sigaction previous[3] = {};
    bool handled[3] = {};
    bool installed = false;

    StopSignals() {
        if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            stopPipe[0] = stopPipe[1] = -1;
            reportFileError("stop pipe", errno);
            return;
        }
        stopSignal.store(0);
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0; // no SA_RESTART: a blocked call returns at once
        for (int i = 0; i < 3; ++i) {
            if (::sigaction(stopSignals[i], nullptr, &previous[i]) == 0 &&
                previous[i].sa_handler != SIG_IGN) {
                handled[i] = ::sigaction(stopSignals[i], &action, nullptr) == 0;
            }
        }
        installed = true;
    }

    ~StopSignals() {
        if (!installed) {
            return;
        }
        for (int i = 0; i < 3; ++i) {
            if (handled[i]) {
                ::sigaction(stopSignals[i], &previous[i], nullptr);
            }
        }
        ::close(stopPipe[0]);
        ::close(stopPipe[1]);
        stopPipe[0] = stopPipe[1] = -1;
    }
};

} // namespace

BlockSettings pipelineBlockSettings(Statistics statistics) {
    return {nRow, nCol, period, invTimeBandWidth, statistics};
}

bool threadCalculBoth() {
    const BlockSettings settings = pipelineBlockSettings(Statistics::both);
    return consumeQueue(
        [&](const char* name, bool durable) { return blockAnalyse(name, settings, durable); });
}

bool threadCalculPower() {
    const BlockSettings settings = pipelineBlockSettings(Statistics::powerOnly);
    return consumeQueue(
        [&](const char* name, bool durable) { return blockAnalyse(name, settings, durable); });
}

bool threadCalculAverage() {
    const BlockSettings settings = pipelineBlockSettings(Statistics::averageOnly);
    return consumeQueue(
        [&](const char* name, bool durable) { return blockAnalyse(name, settings, durable); });
}

void blockDoneNotify() {
    cptBlocksDone.fetch_add(1, std::memory_order_release);
    cptBlocksDone.notify_one();
    if (blocksDoneFd >= 0) {
        // A full pipe is readable already: the byte is not needed.
        [[maybe_unused]] ssize_t ignored = ::write(blocksDonePipe().fds[1], "", 1);
    }
}

void pipelineInit() {
    rawDataWriteFlag.store(true, std::memory_order_relaxed);
    period = 1.0 / freqEch;
    invTimeBandWidth = 1.0 / (static_cast<double>(nRow) * period);
    cptFile = 1;
    cptData = 0;
    cptBlocksDone.store(0, std::memory_order_relaxed);
    cptBlocksKept.store(0, std::memory_order_relaxed);
    blocksDoneFd = blocksDonePipe().fds[0];
    firstRawDataQueue = queueCreateEmpty();
}

namespace {

constexpr std::string_view usageText =
    "usage: captorpipe [--baud N] [--resync] [FILE]\n"
    "       captorpipe --help | --version\n"
    "\n"
    "Reads 26-byte raw records of eight captors from FILE, or from standard input when\n"
    "there is no FILE or it is -, until the input ends. Every 500 records (two seconds at\n"
    "250 records a second) become a raw data file, ../RawDataFiles/RawData<N>.csv,\n"
    "numbered from 1 on each run. Each completed file is analysed, its captor means\n"
    "appended to averageData.csv and its mean powers to powerData.csv in the working\n"
    "directory, and then deleted.\n"
    "\n"
    "A terminal FILE, or a terminal on standard input that is not the controlling one, is\n"
    "a serial line: it is put in raw mode for the run and its settings are put back at\n"
    "exit. The stream needs 6,500 bytes a second: 115200 baud or more.\n"
    "\n"
    "  --baud N   set the serial line's speed (50 to 4000000, the standard speeds)\n"
    "  --resync   keep in step with the sync markers: drop the bytes before the first\n"
    "             one, and the record a marker out of step cuts into\n"
    "  --help     print this and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0    the input ended and every completed block was analysed\n"
    "  64   a wrong command line\n"
    "  66   FILE, or a closed standard input, cannot be read\n"
    "  71   a pipeline thread could not be started\n"
    "  73   ../RawDataFiles is missing, its blocks belong to another working directory,\n"
    "       or RawData1.csv cannot be created\n"
    "  74   a raw data or result file could not be written, a block not read back, the\n"
    "       input not read, or the serial line hung up; the blocks concerned stay in\n"
    "       ../RawDataFiles\n"
    "  75   another captorpipe is using ../RawDataFiles or this directory\n"
    "  129, 130, 143  stopped by SIGHUP, SIGINT or SIGTERM, after the queued blocks\n"
    "\n"
    "Complete raw data files left by an earlier run (after a crash or an error) are\n"
    "analysed at the next start, before any input is read.\n";

int usageError(const std::string& why) {
    errorOutputWrite("captorpipe: " + why + "\n" + commandLineUsage);
    return exitUsage;
}

// Ends the process as the stop signal would have, once everything is written.
void raiseStop(int signal) {
    if (signal != 0) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
}

} // namespace

int pipelineMain(int argc, char** argv) {
    // Before anything opens a file, so that none lands on 0, 1 or 2.
    const bool stdinClosed = inputLineStandardDescriptors();
    // A file size limit then shows as EFBIG on the write, which keeps the block, rather than as
    // a kill in the middle of a line; a closed pipe on standard error as EPIPE, and the message
    // is dropped.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    errorOutputOpen();

    const CommandLine options = commandLineParse(std::vector<std::string>(argv + 1, argv + argc));
    if (options.help) {
        return writeAll(STDOUT_FILENO, usageText) ? exitOk : exitIoErr;
    }
    if (options.version) {
        return writeAll(STDOUT_FILENO, "captorpipe " CAPTORPIPE_VERSION "\n") ? exitOk : exitIoErr;
    }
    if (!options.error.empty()) {
        return usageError(options.error);
    }
    if (stdinClosed && commandLineReadsStdin(options)) {
        reportFileError("standard input", "closed; give the input as FILE or on standard input");
        return exitNoInput;
    }
    // Before the open: a FIFO with no writer yet would hold the usage error up, and one with a
    // writer would be broken under it.
    if (options.baud != 0 && !inputLineMayBeTerminal(options.file)) {
        return usageError(
            "--baud: " + (commandLineReadsStdin(options) ? "standard input" : options.file) +
            " is not a terminal");
    }
    InputLine line;
    if (const int err = inputLineOpen(line, options.file); err != 0) {
        reportFileError(line.name, err);
        return exitNoInput;
    }
    if (options.baud != 0 && !inputLineIsTerminal(line)) {
        return usageError("--baud: " + line.name + " is not a terminal");
    }
    if (const int err = inputLineSetUp(line, options.baud); err != 0) {
        reportFileError(line.name, err);
        return exitIoErr;
    }
    if (line.kind == InputKind::controllingTerminal) {
        reportFileError(line.name, "a terminal; raw records are expected here, for example: "
                                   "captorsim --seconds 60 | captorpipe");
    }
    AcqInput source;
    source.fd = line.fd;
    source.name = line.name;
    source.deviceLine = line.kind == InputKind::deviceLine;
    source.resync = options.resync;

    PipelineOutcome outcome;
    if (errorOutputIsTerminal()) {
        LiveStatus status = liveStatusCreate(errorOutputFd(), millis());
        if (line.kind == InputKind::regularFile) {
            status.inputSize = line.size;
        }
        outcome = pipelineRunInput(source, &status);
        inputLineRestore(line);
        liveStatusClear(status);
        if (outcome.ran) {
            const std::uint32_t kept = cptBlocksKept.load();
            const std::string summary =
                liveStatusSummary(outcome.totals.records, cptBlocksDone.load() - kept, kept,
                                  outcome.totals.lastFile, outcome.totals.rowsLeft);
            errorOutputWrite(summary + "\n");
        }
    } else {
        outcome = pipelineRunInput(source, nullptr);
        inputLineRestore(line);
    }
    raiseStop(outcome.stoppedBy);
    return outcome.status;
}

namespace {

int runThreads(const AcqInput& source, LiveStatus* status, AcqTotals& totals) {
    pipelineInit();
    AcqStatus acquired = AcqStatus::end;
    bool consumed = true;
    const int stopFd = stopPipe[0];
    std::thread acquisition;
    try {
        acquisition = std::thread([&acquired, &source, stopFd, status, &totals] {
            acquired = acquire(source, stopFd, status, &totals);
        });
    } catch (const std::system_error& error) {
        reportFileError("acquisition thread", error.code().value());
        queueRmFrstE(firstRawDataQueue);
        firstRawDataQueue = nullptr;
        return exitOsErr;
    }
    std::thread consumer;
    try {
        consumer = std::thread([&consumed] { consumed = threadCalculBoth(); });
    } catch (const std::system_error& error) {
        reportFileError("consumer thread", error.code().value());
        // Nothing would analyse the blocks: acquisition stops at once, as on a stop signal. The
        // files it completed stay on disk for the next start.
        [[maybe_unused]] ssize_t ignored = ::write(stopPipe[1], "", 1);
        acquisition.join();
        for (QueueElement* element = firstRawDataQueue; element != nullptr;) {
            element = queueNextDelFrst(element);
        }
        firstRawDataQueue = nullptr;
        return exitOsErr;
    }
    acquisition.join();
    consumer.join();
    if (acquired == AcqStatus::cantCreate) {
        return exitCantCreate;
    }
    if (acquired != AcqStatus::end || !consumed) { // a hang-up among them
        return exitIoErr;
    }
    return exitOk;
}

} // namespace

int pipelineRun(int inputFd, LiveStatus* status) {
    AcqInput source;
    source.fd = inputFd;
    const PipelineOutcome outcome = pipelineRunInput(source, status);
    if (status != nullptr) {
        liveStatusClear(*status);
    }
    raiseStop(outcome.stoppedBy);
    return outcome.status;
}

PipelineOutcome pipelineRunInput(const AcqInput& source, LiveStatus* status) {
    PipelineOutcome outcome;
    RawFolderHold folder;
    switch (rawFolderOpen()) {
    case FolderOpen::ok:
        break;
    case FolderOpen::cantOpen:
        outcome.status = exitCantCreate;
        return outcome;
    case FolderOpen::inUse:
        outcome.status = exitInUse;
        return outcome;
    case FolderOpen::failed:
        outcome.status = exitIoErr;
        return outcome;
    }
    // The stop handlers come first: a stop while the earlier run's blocks are analysed ends the
    // process at once, and still puts a serial line's settings back.
    StopSignals stop;
    if (!stop.installed) {
        outcome.status = exitOsErr;
        return outcome;
    }
    // The settings the consumer will use; the derived values are the same on every run.
    pipelineInit();
    queueRmFrstE(firstRawDataQueue);
    firstRawDataQueue = nullptr;
    // A block set aside unread is on disk but out of the results: the run goes on, and says so
    // in its status.
    bool setAside = false;
    stopEndsAtOnce.store(true);
    const Recovery recovered = blockRecoverLeftovers(pipelineBlockSettings(Statistics::both));
    stopEndsAtOnce.store(false);
    switch (recovered) {
    case Recovery::ok:
        break;
    case Recovery::setAside:
        setAside = true;
        break;
    case Recovery::foreign:
        outcome.status = exitCantCreate;
        return outcome;
    case Recovery::failed:
        // Never start a run that could overwrite a complete block not yet analysed.
        outcome.status = exitIoErr;
        return outcome;
    }
    outcome.status = runThreads(source, status, outcome.totals);
    outcome.stoppedBy = stopSignal.load();
    outcome.ran = true;
    if (outcome.status == exitOk && setAside) {
        outcome.status = exitIoErr;
    }
    return outcome;
}

// Start-up and the two threads. How they hand blocks over, and how the end travels from the input
// or a stop signal to the consumer, is in handoff.cpp.
#include "pipeline.hpp"

#include "commandLine.hpp"
#include "fileGestion.hpp"
#include "handoff.hpp"
#include "inputLine.hpp"
#include "liveStatus.hpp"
#include "settings.hpp"
#include "simulateFlux.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

// Follows the queue and analyses each block's file as settings say; see the DESIGN comment in
// handoff.cpp for what happens once a block is kept.
bool consumeQueue(const BlockSettings& settings) {
    bool allWritten = true;
    std::string firstKept;
    std::string lastKept;
    std::uint32_t laterKept = 0;
    handoffConsume([&](const char* name, bool caughtUp) {
        if (!allWritten) {
            cptBlocksKept.fetch_add(1, std::memory_order_relaxed);
            const std::string_view base =
                std::string_view(name).substr(std::string_view(name).rfind('/') + 1);
            (laterKept == 0 ? firstKept : lastKept) = base;
            ++laterKept;
            return;
        }
        // Caught up, as always when recording live: each step is synced.
        switch (blockAnalyse(name, settings, caughtUp)) {
        case BlockOutcome::written:
        case BlockOutcome::incomplete:
            return;
        case BlockOutcome::unreadable:
            reportFileError(name, errno);
            reportFileError(name, keptUnreadable);
            break;
        case BlockOutcome::kept:
            reportFileError(name, keptUnwritten);
            break;
        case BlockOutcome::unsettled:
            break;
        }
        allWritten = false;
        cptBlocksKept.fetch_add(1, std::memory_order_relaxed);
    });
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
constexpr std::size_t stopSignalCount = std::size(stopSignals);

// Installs the stop handlers for the life of the run and puts the previous ones back after. A
// stop signal ignored at start (nohup, trap '' HUP) stays ignored.
struct StopSignals {
    struct sigaction previous[stopSignalCount] = {};
    bool handled[stopSignalCount] = {};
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
        for (std::size_t i = 0; i < stopSignalCount; ++i) {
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
        for (std::size_t i = 0; i < stopSignalCount; ++i) {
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
    return consumeQueue(pipelineBlockSettings(Statistics::both));
}

bool threadCalculPower() {
    return consumeQueue(pipelineBlockSettings(Statistics::powerOnly));
}

bool threadCalculAverage() {
    return consumeQueue(pipelineBlockSettings(Statistics::averageOnly));
}

void pipelineInit() {
    settingsDeriveTiming();
    cptFile = 1;
    cptData = 0;
    handoffInit();
}

namespace {

constexpr std::string_view usageText =
    "usage: captorpipe [--baud N] [--resync] [--bdf BDFFILE [--start TIME]] [FILE]\n"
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
    "  --bdf BDFFILE\n"
    "             also write every record to BDFFILE, a new BDF+ recording: eight\n"
    "             signals at 250 Hz, with annotations where the stream lost its step;\n"
    "             an existing BDFFILE is refused\n"
    "  --start TIME\n"
    "             the real time of the first record for the recording, ISO 8601 with\n"
    "             its zone (2026-12-24T09:30:00.250Z); by default its timestamp\n"
    "  --help     print this and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0    the input ended and every completed block was analysed\n"
    "  64   a wrong command line\n"
    "  66   FILE, or a closed standard input, cannot be read\n"
    "  71   a pipeline thread could not be started\n"
    "  73   ../RawDataFiles is missing, its blocks belong to another working directory,\n"
    "       RawData1.csv cannot be created, or BDFFILE exists or cannot be created\n"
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
    // An existing recording is never written over: said before the input is even opened.
    if (!options.bdf.empty()) {
        struct stat existing {};
        if (::lstat(options.bdf.c_str(), &existing) == 0) {
            reportFileError(options.bdf, "exists; a recording is never written over, so give "
                                         "--bdf a new name");
            return exitCantCreate;
        }
        if (errno != ENOENT) {
            reportFileError(options.bdf, errno);
            return exitCantCreate;
        }
    }
    InputLine line;
    if (!inputLineOpenFile(line, options.file)) {
        reportFileError(line.name, errno);
        return exitNoInput;
    }
    if (options.baud != 0 && !inputLineIsTerminal(line)) {
        return usageError("--baud: " + line.name + " is not a terminal");
    }
    if (!inputLinePrepare(line, options.baud)) {
        reportFileError(line.name, errno);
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
    source.bdf.path = options.bdf;
    source.bdf.startGiven = options.startGiven;
    source.bdf.startMillis = options.startMillis;
    if (line.kind == InputKind::regularFile) {
        source.bdf.replayOf = line.name;
    }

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
        handoffFreeQueue();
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
        handoffFreeQueue();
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
    handoffFreeQueue();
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
    // Made once nothing can refuse the run any more, and before any input is read.
    BdfRecording recording;
    AcqInput withRecording = source;
    if (!source.bdf.path.empty()) {
        if (!bdfRecordingCreate(recording, source.bdf, millis())) {
            reportFileError(source.bdf.path, errno);
            outcome.status = exitCantCreate;
            return outcome;
        }
        withRecording.recording = &recording;
    }
    outcome.status = runThreads(withRecording, status, outcome.totals);
    outcome.stoppedBy = stopSignal.load();
    outcome.ran = true;
    if (outcome.status == exitOk && setAside) {
        outcome.status = exitIoErr;
    }
    return outcome;
}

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
// Backlog: cptBlocksDone is bumped (release) and notified after each block the consumer is done
// with. Before it completes another file, acquisition sleeps while maxWaitingBlocks completed
// files wait, so a replay faster than the analysis holds a bounded number of files on disk.
//
// The end travels from the input: the acquisition thread sees it, clears the flag and bumps the
// counter; the consumer wakes, finishes what is queued, frees its last element and returns. A
// stop signal takes the same road: its handler writes to a self-pipe that acquisition polls beside
// the input, and acquisition ends as if the input had. Once both threads are joined, the signal
// is raised again on the main thread.
#include "pipeline.hpp"

#include "average.hpp"
#include "fileGestion.hpp"
#include "getArray.hpp"
#include "liveStatus.hpp"
#include "power.hpp"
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

namespace {

// Follows the queue, runs analyse on each block's file name, and deletes the file when analyse
// says its lines are written (or the block was incomplete).
template <class Analyse> bool consumeQueue(Analyse analyse) {
    QueueElement* cursor = firstRawDataQueue;
    bool allWritten = true;
    for (;;) {
        const std::uint32_t seen = cptQueueEvents.load(std::memory_order_acquire);
        const bool lastPass = !rawDataWriteFlag.load(std::memory_order_acquire);
        while (QueueElement* next = queueGetNextE(cursor)) {
            queueRmFrstE(cursor);
            cursor = next;
            const char* name = queueGetTabChar(cursor);
            if (analyse(name)) {
                std::remove(name);
            } else {
                // Its lines are missing from the result files: the block stays for a later run.
                reportFileError(name, "kept, since its result lines could not all be written");
                allWritten = false;
            }
            cptBlocksDone.fetch_add(1, std::memory_order_release);
            cptBlocksDone.notify_one();
        }
        if (lastPass) {
            break;
        }
        cptQueueEvents.wait(seen, std::memory_order_acquire);
    }
    queueRmFrstE(cursor);
    firstRawDataQueue = nullptr;
    return allWritten;
}

// A stop signal writes a byte here; the acquisition thread polls the other end with the input.
int stopPipe[2] = {-1, -1};
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

extern "C" void onStopSignal(int signal) {
    const int savedErrno = errno;
    int none = 0;
    stopSignal.compare_exchange_strong(none, signal);
    [[maybe_unused]] ssize_t ignored = ::write(stopPipe[1], "", 1);
    errno = savedErrno;
}

constexpr int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Installs the stop handlers for the life of the run and puts the previous ones back after.
struct StopSignals {
    struct sigaction previous[3] = {};
    bool installed = false;

    StopSignals() {
        if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            stopPipe[0] = stopPipe[1] = -1;
            return;
        }
        stopSignal.store(0);
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0; // no SA_RESTART: a blocked call returns at once
        for (int i = 0; i < 3; ++i) {
            ::sigaction(stopSignals[i], &action, &previous[i]);
        }
        installed = true;
    }

    ~StopSignals() {
        if (!installed) {
            return;
        }
        for (int i = 0; i < 3; ++i) {
            ::sigaction(stopSignals[i], &previous[i], nullptr);
        }
        ::close(stopPipe[0]);
        ::close(stopPipe[1]);
        stopPipe[0] = stopPipe[1] = -1;
    }
};

} // namespace

bool threadCalculBoth() {
    return consumeQueue([](const char* name) {
        // One load serves both statistics; the power line goes first.
        std::optional<RawDataArray> array = getRawDataArray(name, nRow, nCol);
        if (!array) {
            return true;
        }
        ResultRecord record{};
        powerCalculation(*array, record, nRow, nCol, period, invTimeBandWidth);
        bool written = writeDataInFile("powerData.csv", record.data(), 8);
        averageCalculation(*array, record, nRow, nCol);
        written = writeDataInFile("averageData.csv", record.data(), 8) && written;
        return written;
    });
}

bool threadCalculPower() {
    return consumeQueue(
        [](const char* name) { return power(name, nRow, nCol, period, invTimeBandWidth) >= 0; });
}

bool threadCalculAverage() {
    return consumeQueue([](const char* name) { return average(name, nRow, nCol) >= 0; });
}

void pipelineInit() {
    rawDataWriteFlag.store(true, std::memory_order_relaxed);
    period = 1.0 / freqEch;
    invTimeBandWidth = 1.0 / (static_cast<double>(nRow) * period);
    cptFile = 1;
    cptData = 0;
    cptBlocksDone.store(0, std::memory_order_relaxed);
    firstRawDataQueue = queueCreateEmpty();
}

namespace {

constexpr std::string_view usageText =
    "usage: captorpipe [--help | --version]\n"
    "\n"
    "Reads 26-byte raw records of eight captors from standard input until it ends.\n"
    "Every 500 records (two seconds at 250 records a second) become a raw data file,\n"
    "../RawDataFiles/RawData<N>.csv, numbered from 1 on each run. Each completed file is\n"
    "analysed, its captor means appended to averageData.csv and its mean powers to\n"
    "powerData.csv in the working directory, and then deleted.\n"
    "\n"
    "Exit status:\n"
    "  0    the input ended and every completed block was analysed\n"
    "  71   a pipeline thread could not be started\n"
    "  73   ../RawDataFiles/RawData1.csv cannot be created\n"
    "  74   a raw data or result file could not be written, or the input not read\n"
    "  129, 130, 143  stopped by SIGHUP, SIGINT or SIGTERM, after the queued blocks\n";

} // namespace

int pipelineMain(int argc, char** argv) {
    // Options other than these two are ignored.
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--help") {
            return writeAll(STDOUT_FILENO, usageText) ? exitOk : exitIoErr;
        }
        if (option == "--version") {
            return writeAll(STDOUT_FILENO, "captorpipe " CAPTORPIPE_VERSION "\n") ? exitOk
                                                                                  : exitIoErr;
        }
    }
    if (::isatty(STDIN_FILENO) == 1) {
        reportFileError("standard input", "a terminal; raw records are expected here, for example: "
                                          "captorsim --seconds 60 | captorpipe");
    }
    if (::isatty(STDERR_FILENO) == 1) {
        LiveStatus status = liveStatusCreate(STDERR_FILENO, millis());
        return pipelineRun(STDIN_FILENO, &status);
    }
    return pipelineRun(STDIN_FILENO);
}

int pipelineRun(int inputFd, LiveStatus* status) {
    int result = exitOk;
    int stoppedBy = 0;
    {
        StopSignals stop;
        result = pipelineRunThreads(inputFd, stopPipe[0], status);
        stoppedBy = stopSignal.load();
    }
    if (status != nullptr) {
        liveStatusClear(*status);
    }
    if (stoppedBy != 0) {
        // Everything is written: end the way the signal would have ended the process at once.
        std::signal(stoppedBy, SIG_DFL);
        std::raise(stoppedBy);
    }
    return result;
}

int pipelineRunThreads(int inputFd, int stopFd, LiveStatus* status) {
    pipelineInit();
    AcqStatus acquired = AcqStatus::end;
    bool consumed = true;
    std::thread acquisition;
    try {
        acquisition = std::thread([&acquired, inputFd, stopFd, status] {
            acquired = simulateFlux(inputFd, stopFd, status);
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
        // Without a consumer the completed blocks stay on disk; acquisition ends with the input.
        acquisition.join();
        return exitOsErr;
    }
    acquisition.join();
    consumer.join();
    if (acquired == AcqStatus::cantCreate) {
        return exitCantCreate;
    }
    if (acquired != AcqStatus::end || !consumed) {
        return exitIoErr;
    }
    return exitOk;
}

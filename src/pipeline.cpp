// Start-up and the two threads. How they hand blocks over, and how the end travels from the input
// or a stop signal to the consumer, is in handoff.cpp.
#include "pipeline.hpp"

#include "acquisition.hpp"
#include "commandLine.hpp"
#include "errorOutput.hpp"
#include "fileDescriptor.hpp"
#include "handoff.hpp"
#include "inputLine.hpp"
#include "liveStatus.hpp"
#include "markerFile.hpp"
#include "markerInput.hpp"
#include "publisher.hpp"
#include "rawDataFile.hpp"
#include "rawInput.hpp"
#include "recordFraming.hpp"
#include "settings.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <pthread.h>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

// The run's input, as the blocks' index lines and the state file name it.
BlockOrigin runOrigin;
// The run's recording while the threads run: synced with the blocks' lines.
BdfRecording* runRecording = nullptr;
// The run's markers.csv while the threads run: synced after the recording; -1 for none.
int runMarkersFd = -1;
constexpr int replayGroupBlocks = 128;
bool runSyncsRawFiles = false;
// What acquisition says of the run as it ends, for the consumer once it has seen the end.
const AcqTotals* runTotals = nullptr;
// Whether the consumer gave every block handed over its lines.
bool runAllWritten = false;
// The run's finish, from the recovery at start to the end of the run.
BlockFinish* runFinish = nullptr;
// Where the run's blocks are published, once the recovery at start is done.
Publisher* runPublisher = nullptr;

// Follows the queue and analyses each batch of blocks as settings say; see the DESIGN comment in
// handoff.cpp for what happens once a block is kept.
bool consumeQueue(BlockFinish& finish, const BlockSettings& settings) {
    bool allWritten = true;
    std::string firstKept;
    std::string lastKept;
    std::uint32_t laterKept = 0;
    // The last block handed over, for the record once one is kept.
    int lastHanded = 0;
    std::uint64_t lastHandedEnd = 0;
    auto keepLater = [&](const HandedBlock& block) {
        cptBlocksKept.fetch_add(1, std::memory_order_relaxed);
        (laterKept == 0 ? firstKept : lastKept) = rawDataFileName(block.number);
        ++laterKept;
    };
    // Deleting the raw data files whose lines are durable is left to whichever thread would
    // otherwise wait: in a replay faster than the analysis, that is acquisition.
    finish.shareDeletions(true);
    handoffConsume(
        [&](std::span<const HandedBlock> blocks, bool caughtUp) {
            if (!blocks.empty()) {
                lastHanded = blocks.back().number;
                lastHandedEnd = blocks.back().inputEnd;
            }
            if (!allWritten) {
                for (const HandedBlock& block : blocks) {
                    keepLater(block);
                }
                return;
            }
            BlockOutcome failed = BlockOutcome::written;
            const std::size_t done = finish.batch(blocks, settings, caughtUp, failed);
            if (done == blocks.size()) {
                return;
            }
            const HandedBlock& first = blocks[done];
            switch (failed) {
            case BlockOutcome::written:
            case BlockOutcome::incomplete:
                break;
            case BlockOutcome::unreadable:
                reportFileError(first.name, errno);
                reportFileError(first.name, keptUnreadable);
                break;
            case BlockOutcome::kept:
                reportFileError(first.name, keptUnwritten);
                break;
            case BlockOutcome::unsettled:
                break;
            }
            allWritten = false;
            cptBlocksKept.fetch_add(1, std::memory_order_relaxed);
            for (const HandedBlock& block : blocks.subspan(done + 1)) {
                keepLater(block);
            }
        },
        [&finish] { return finish.deleteShared(); });
    // After a failure the record stays as it was, for the next start to undo what it says. A
    // replay that stopped on an error before its input ended is not over: the record says how
    // far its lines go, and the next start names the place again.
    const bool cutShort =
        settings.origin.kind == OriginKind::file && runTotals != nullptr && runTotals->stoppedShort;
    if (allWritten && !(cutShort ? finish.settle() : finish.end())) {
        allWritten = false;
    }
    runAllWritten = allWritten;
    finish.shareDeletions(false);
    // A replay read from standard input cannot be read again to find where the blocks kept here
    // end; the record says where the last one does. What fails here was said, and the next start
    // names the place the record had.
    if (!allWritten && settings.origin.kind == OriginKind::file && lastHanded != 0) {
        [[maybe_unused]] const bool noted = finish.noteKept(lastHanded, lastHandedEnd);
    }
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

BlockSettings pipelineBlockSettings(ResultRows rows) {
    BlockSettings settings;
    settings.rowCount = nRow;
    settings.colCount = nCol;
    settings.step = period;
    settings.factor = invTimeBandWidth;
    settings.rows = rows;
    settings.origin = runOrigin;
    settings.syncRawFiles = runSyncsRawFiles;
    if (runRecording != nullptr) {
        settings.recordingFd = runRecording->descriptor.fd;
        settings.recordingName = runRecording->path.c_str();
        settings.tracksSamples = true;
    }
    settings.markersFd = runMarkersFd;
    settings.publisher = runPublisher;
    // A replay's raw data files can be made again: its lines are synced a group at a time.
    settings.groupBlocks = runOrigin.kind == OriginKind::file ? replayGroupBlocks : 1;
    return settings;
}

namespace {

// Every result file but those of the statistics left out.
ResultRows allRowsBut(const char* name) {
    return allResultRows & ~resultRow(resultTableFind(name));
}

} // namespace

namespace {

// The run's finish; outside a run, one of the consumer's own, closed when it is done.
bool consumeWithFinish(const BlockSettings& settings) {
    if (runFinish != nullptr) {
        return consumeQueue(*runFinish, settings);
    }
    BlockFinish finish;
    const bool allWritten = consumeQueue(finish, settings);
    finish.close();
    return allWritten;
}

} // namespace

bool threadCalculBoth() {
    return consumeWithFinish(pipelineBlockSettings(allResultRows));
}

bool threadCalculPower() {
    return consumeWithFinish(pipelineBlockSettings(allRowsBut(averageDataFileName)));
}

bool threadCalculAverage() {
    return consumeWithFinish(pipelineBlockSettings(allRowsBut(powerDataFileName)));
}

void pipelineInit() {
    settingsDeriveTiming();
    cptFile = 1;
    cptData = 0;
    handoffInit();
}

namespace {

int usageError(const std::string& why) {
    errorOutputWrite("captorpipe: " + escapeName(why) + "\n" + commandLineUsage);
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

namespace {

// Where each of count blocks ends in the recording input from byte from, as acquisition read it.
void recordingBlockEnds(const std::string& input, bool resync, std::uint64_t from,
                        std::size_t count, std::vector<std::uint64_t>& ends) {
    FileDescriptor file(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd >= 0 && ::lseek(file.fd, static_cast<off_t>(from), SEEK_SET) >= 0) {
        [[maybe_unused]] const bool whole =
            rawInputRecordEnds(file.fd, resync, static_cast<unsigned>(nRow), count, ends);
    }
}

// After a replay was cut short: the offset of its input after the last block with lines, and
// the command that goes on from there, alone on its line so that it can be copied whole.
void sayWhereACutReplayGoesOn(const ReplayCut& replay) {
    if (!replay.cut) {
        return;
    }
    // A recording given on standard input has no name here: the user knows it.
    const bool named = replay.input != "standard input";
    if (!replay.placeKnown) {
        reportFileError(replay.input,
                        "a replay cut short: its lines end with block " +
                            std::to_string(std::max(replay.through, replay.lastRecovered)) +
                            "; where that is in the input is not known, since it "
                            "could not be read again");
        return;
    }
    std::string what = "a replay cut short: its lines end with block " +
                       std::to_string(replay.through) + ", at byte " +
                       std::to_string(replay.offset) + " of the input";
    if (replay.lastRecovered > replay.through) {
        what += " (blocks up to " + std::to_string(replay.lastRecovered) +
                " were recovered from their raw data files too, and would get their lines twice)";
    }
    if (!named) {
        what += ", RECORDING being the file it read";
    }
    reportFileError(replay.input, what + "; go on with:");
    errorOutputWrite("tail -c +" + std::to_string(replay.offset + 1) + " " +
                     (named ? shellQuoted(replay.input) : std::string("RECORDING")) +
                     " | captorpipe\n");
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
        return writeAll(STDOUT_FILENO, commandLineHelp) ? exitOk : exitIoErr;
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
    // The markers' input, opened before the input: a FIFO opens with no writer, and a wrong
    // PATH is said before any input is read.
    MarkerInput markers;
    if (!options.markers.empty()) {
        std::string why;
        if (!markers.open(options.markers, &why)) {
            reportFileError(options.markers, why);
            return exitNoInput;
        }
    }
    // Bound before the input is opened: an endpoint refused leaves nothing read or written.
    Publisher publisher;
    if (!options.publish.empty()) {
        std::string failed;
        std::string reason;
        if (!publisher.bind(options.publish, failed, reason)) {
            reportFileError(failed, reason);
            return exitCantCreate;
        }
    }
    InputLine line;
    if (!inputLineOpenFile(line, options.file)) {
        const int err = errno;
        if (err == EBUSY) {
            reportFileError(line.name, inputLineBusyReason(options.file));
            return exitInUse;
        }
        if (err == EACCES) {
            reportFileError(line.name, inputLineDeniedReason(options.file));
            return exitNoInput;
        }
        reportFileError(line.name, err);
        return exitNoInput;
    }
    // Two readers of one line each get a share of its bytes, and neither a whole record stream.
    if (const std::string others = inputLineOtherReaders(line); !others.empty()) {
        reportFileError(line.name, "also open for reading in " + others +
                                       ", which would take a share of its bytes; stop it, then "
                                       "start again");
        return exitInUse;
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
    source.regularFile = line.kind == InputKind::regularFile;
    source.resync = options.resync;
    source.bdf.path = options.bdf;
    source.bdf.startGiven = options.startGiven;
    source.bdf.startMillis = options.startMillis;
    source.bdf.scale = options.scale;
    source.bdf.live = line.kind != InputKind::regularFile;
    source.bdf.clockEveryMillis = std::int64_t{options.clockEverySeconds} * 1000;
    if (line.kind == InputKind::regularFile) {
        source.bdf.replayOf = line.name;
    }
    if (!options.markers.empty()) {
        source.markers = &markers;
    }
    if (!options.publish.empty()) {
        source.publisher = &publisher;
        source.waitSubscribers = options.waitSubscribers;
    }
    // Said once the queue is sent, whatever ended the run.
    const auto sayPublished = [&](const PipelineOutcome& ran) {
        if (source.publisher != nullptr) {
            // After every block's message: the last a subscriber gets of the run.
            const PublishField fields[] = {
                {"samples", static_cast<std::int64_t>(ran.totals.samples)}};
            publisher.finish(ran.ran ? publishEventMessage(ran.totals.run, "end", fields)
                                     : std::string());
            if (ran.ran) {
                reportFileError(publisher.name(), publisherSummary(publisher.counts()));
            }
        }
    };

    PipelineOutcome outcome;
    if (errorOutputIsTerminal()) {
        const LiveStatusResizeWatch resizes;
        LiveStatus status = liveStatusCreate(errorOutputFd(), millis());
        if (line.kind == InputKind::regularFile) {
            status.inputSize = line.size;
            status.inputFd = line.fd;
        }
        if (source.publisher != nullptr) {
            status.unsent = &publisher.unsentTotal();
        }
        outcome = pipelineRunInput(source, &status);
        inputLineRestore(line);
        liveStatusClear(status);
        if (outcome.ran) {
            const std::uint32_t kept = cptBlocksKept.load();
            std::string summary =
                liveStatusSummary(outcome.totals.records, cptBlocksDone.load() - kept, kept,
                                  outcome.totals.lastFile, outcome.totals.rowsLeft);
            if (outcome.totals.rowsLeft > 0) {
                summary += ", an unfinished block, not analysed; a later run replaces it";
            }
            errorOutputWrite(summary + "\n");
        }
        sayPublished(outcome);
    } else {
        outcome = pipelineRunInput(source, nullptr);
        inputLineRestore(line);
        sayPublished(outcome);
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
    // The threads never see a resize of the terminal: its handler runs on this thread, which
    // only waits for them, and interrupts none of their calls.
    sigset_t resize, before;
    sigemptyset(&resize);
    sigaddset(&resize, SIGWINCH);
    ::pthread_sigmask(SIG_BLOCK, &resize, &before);
    struct MaskBack {
        sigset_t* mask;
        ~MaskBack() { ::pthread_sigmask(SIG_SETMASK, mask, nullptr); }
    } maskBack{&before};
    runTotals = &totals;
    struct TotalsGone {
        ~TotalsGone() { runTotals = nullptr; }
    } totalsGone;
    std::thread acquisition;
    try {
        acquisition = std::thread([&acquired, &source, stopFd, status, &totals] {
            AcqInput input = source;
            if (runFinish != nullptr) {
                input.chore = [] { return runFinish->deleteShared(); };
            }
            acquired = acquire(input, stopFd, status, &totals);
        });
    } catch (const std::system_error& error) {
        reportFileError("acquisition thread", error.code().value());
        handoffFreeQueue();
        return exitOsErr;
    }
    std::thread consumer;
    try {
        consumer = std::thread([&consumed] { consumed = threadCalculBoth(); });
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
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
    case FolderOpen::unsafe:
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
    settingsDeriveTiming();
    runOrigin = BlockOrigin{};
    runOrigin.known = true;
    runOrigin.kind = source.deviceLine    ? OriginKind::device
                     : source.regularFile ? OriginKind::file
                                          : OriginKind::pipe;
    runOrigin.name = source.name;
    // Rows that cannot be read again are on disk before their block's lines are.
    runSyncsRawFiles = !source.regularFile;
    // A block set aside unread is on disk but out of the results: the run goes on, and says so
    // in its status.
    bool setAside = false;
    stopEndsAtOnce.store(true);
    // The result files are this run's alone, whatever links lead to them.
    BlockFinish finish;
    runFinish = &finish;
    struct FinishGone {
        ~FinishGone() { runFinish = nullptr; }
    } finishGone;
    switch (finish.open()) {
    case FinishOpen::ok:
        break;
    case FinishOpen::inUse:
        outcome.status = exitInUse;
        return outcome;
    case FinishOpen::failed:
        outcome.status = exitIoErr;
        return outcome;
    }
    StateTail next;
    next.hasInput = true;
    next.kind = runOrigin.kind;
    next.inputName = runOrigin.name;
    next.resync = source.resync;
    if (source.regularFile) {
        const off_t at = ::lseek(source.fd, 0, SEEK_CUR);
        next.inputStart = at > 0 ? static_cast<std::uint64_t>(at) : 0;
    }
    if (!source.bdf.path.empty()) {
        // Named before it exists: a crash after its creation leaves it to the next start.
        std::error_code ignored;
        next.recording =
            std::filesystem::absolute(source.bdf.path, ignored).lexically_normal().string();
    }
    BlockSettings recovery = pipelineBlockSettings(allResultRows);
    recovery.blockEnds = recordingBlockEnds;
    // The earlier run's recording, if a crash left it open, is made valid before any input is
    // read, and brought to the blocks that have lines; it says what it did.
    recovery.recoverRecording = bdfRecordingRecover;
    // Its markers' lines, to the markers it holds; this run's begin where markers.csv ends then.
    recovery.recoverMarkers = markerFileReconcile;
    recovery.markersSize = markerFileSize;
    next.markersFrom = source.markers != nullptr ? 0 : -1;
    const Recovery recovered = finish.recoverLeftovers(recovery, next);
    stopEndsAtOnce.store(false);
    switch (recovered) {
    case Recovery::ok:
        break;
    case Recovery::damaged:
    case Recovery::untrusted:
        outcome.status = exitCantCreate;
        return outcome;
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
    sayWhereACutReplayGoesOn(finish.recoveredReplay());
    // The subscribers a scripted run waits for: a stop meanwhile ends it before any input is read.
    if (source.publisher != nullptr && source.waitSubscribers > 0 &&
        !source.publisher->waitSubscribers(source.waitSubscribers, stopPipe[0])) {
        outcome.stoppedBy = stopSignal.load();
        outcome.status = exitOsErr;
        return outcome;
    }
    runPublisher = source.publisher;
    struct PublisherGone {
        ~PublisherGone() { runPublisher = nullptr; }
    } publisherGone;
    // Made once nothing can refuse the run any more, and before any input is read.
    BdfRecording recording;
    AcqInput withRecording = source;
    if (!source.bdf.path.empty()) {
        if (!bdfRecordingCreate(recording, source.bdf, millis())) {
            reportFileError(source.bdf.path, errno);
            outcome.status = exitCantCreate;
            return outcome;
        }
        if (finish.recoveredAnything()) {
            bdfRecordingNoteAt(recording, 0, bdfTextRecovered);
        }
        withRecording.recording = &recording;
        runRecording = &recording;
    }
    FileDescriptor markersFile;
    std::int64_t markersFrom = -1;
    if (source.markers != nullptr) {
        markersFrom = markerFileSize();
        markersFile = FileDescriptor(markerFileOpen());
        if (markersFile.fd < 0) {
            reportFileError(markerFileName, errno);
            outcome.status = exitCantCreate;
            return outcome;
        }
        if (!source.markers->start()) {
            reportFileError(source.markers->name(), errno);
            outcome.status = exitOsErr;
            return outcome;
        }
        withRecording.markersFd = markersFile.fd;
        runMarkersFd = markersFile.fd;
    }
    outcome.status = runThreads(withRecording, status, outcome.totals);
    runRecording = nullptr;
    runMarkersFd = -1;
    if (source.regularFile && outcome.totals.stoppedShort && runAllWritten) {
        // A user who starts the file again would give its first blocks their lines twice. With
        // blocks kept, the next start analyses them first, and names the place then.
        ReplayCut stoppedAt;
        stoppedAt.cut = true;
        stoppedAt.input = source.name;
        std::int64_t samples = -1;
        finish.durable(stoppedAt.through, stoppedAt.offset, samples);
        stoppedAt.offset += next.inputStart;
        stoppedAt.lastRecovered = stoppedAt.through;
        // Its recording ends there too, so that the run that goes on continues it.
        if (!source.bdf.path.empty() && samples >= 0) {
            if (bdfRecordingRecover(recording.path, samples, samples) && markersFrom >= 0) {
                markerFileReconcile(systemOutputFiles(), recording.absolutePath, markersFrom);
            }
        }
        sayWhereACutReplayGoesOn(stoppedAt);
    }
    finish.close();
    outcome.stoppedBy = stopSignal.load();
    outcome.ran = true;
    if (outcome.status == exitOk && setAside) {
        outcome.status = exitIoErr;
    }
    return outcome;
}

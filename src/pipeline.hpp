// Pipeline control: the built-in settings, the state the two pipeline threads share, start-up,
// and the block consumers.
#pragma once

#include "blockRecovery.hpp"

#include <atomic>
#include <cstdint>

#include "simulateFlux.hpp"

struct QueueElement;
struct LiveStatus;

// Settings, never changed while the program runs.
extern int nRow;
extern int nCol;
extern double freqEch;
extern int selectionCaptors[8];
extern int sizeSelectionArray;

// Run-time state. cptFile, the number of the raw data file being written, and cptData belong to
// the acquisition thread.
extern int cptFile;
extern std::atomic<bool> rawDataWriteFlag;
extern QueueElement* firstRawDataQueue;
extern int cptData;
extern double period;
extern double invTimeBandWidth;

/// Bumped by the acquisition thread after each append to the queue and once more after the flag
/// is cleared; the consumer sleeps on it.
extern std::atomic<std::uint32_t> cptQueueEvents;

/// Bumped by the consumer after each block it has finished with, or kept; acquisition waits for
/// it while maxWaitingBlocks completed files wait for the consumer.
extern std::atomic<std::uint32_t> cptBlocksDone;
inline constexpr std::uint32_t maxWaitingBlocks = 64;
/// Of those, the blocks kept on disk rather than analysed.
extern std::atomic<std::uint32_t> cptBlocksKept;
/// Readable after cptBlocksDone moved, so that the backlog wait can poll it beside the stop.
extern int blocksDoneFd;
/// Bumps cptBlocksDone and wakes a backlog wait.
void blockDoneNotify();

/// Exit statuses.
enum : int {
    exitOk = 0,
    exitUsage = 64,
    exitNoInput = 66,
    exitOsErr = 71,
    exitCantCreate = 73,
    exitIoErr = 74,
    exitInUse = 75,
};

/// Resets the run-time state, computes period and invTimeBandWidth and creates the queue head.
void pipelineInit();

/// The program: the command line, the input (FILE or standard input, a serial line set up for
/// the run), a hint when the input is the controlling terminal, and the live status and the
/// summary when standard error is a terminal; then the pipeline on that input.
int pipelineMain(int argc, char** argv);

/// How a run of the pipeline ended.
struct PipelineOutcome {
    int status = exitOk;
    /// The stop signal that ended acquisition, 0 for none; raised again by the caller.
    int stoppedBy = 0;
    /// Acquisition ran (the folder was locked and the leftovers analysed first).
    bool ran = false;
    AcqTotals totals;
};

/// pipelineRun on source, leaving the live status on and the stop signal to the caller, so that
/// the input's settings can be put back first.
PipelineOutcome pipelineRunInput(const AcqInput& source, LiveStatus* status);

/// Runs the pipeline on inputFd until it ends, and answers the exit status. First ../RawDataFiles
/// is locked and the complete blocks an earlier run left there are analysed. SIGINT, SIGTERM and
/// SIGHUP end acquisition as the end of the input would; once every queued block is done, the
/// signal is raised again with its default action. A second one ends the process at once.
int pipelineRun(int inputFd = 0, LiveStatus* status = nullptr);

/// The settings a block's analysis takes, for the given statistics.
BlockSettings pipelineBlockSettings(Statistics statistics);

// Consumer bodies. Each follows the queue until acquisition has ended and every queued block is
// done. Once a block is kept (its lines could not all be written, or its file not read back),
// every later block is kept too, unanalysed, so that the result lines stay in block order; the
// body then answers false. The raw data folder must be open.
bool threadCalculBoth();
bool threadCalculPower();
bool threadCalculAverage();

// Pipeline control: start-up, the stop signals, the two pipeline threads and the block consumers.
#pragma once

#include "acquisition.hpp"
#include "blockFinish.hpp"

struct LiveStatus;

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

/// Computes period and invTimeBandWidth, resets the hand-off and acquisition's counters, and
/// creates the queue head.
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

/// The settings a block's analysis takes, for the given result files.
BlockSettings pipelineBlockSettings(ResultRows rows);

// Consumer bodies. Each follows the queue until acquisition has ended and every queued block is
// done. Once a block is kept (its lines could not all be written, or its file not read back),
// every later block is kept too, unanalysed, so that the result lines stay in block order; the
// body then answers false. The raw data folder must be open.
bool threadCalculBoth();
bool threadCalculPower();
bool threadCalculAverage();

// A block's finish: each batch of blocks' result lines appended so that a cut at any instant
// leaves them whole or absent and never doubled, a raw data file deleted only once its lines are
// on stable storage, and, at start, the blocks an earlier run left behind analysed. One object
// holds it all for a run: the open result files, the state record, the group syncs and the
// deletions that wait. How the steps are ordered, and what is not guaranteed, is the DESIGN
// comment of blockFinish.cpp.
#pragma once

#include "blockState.hpp"
#include "handoff.hpp"
#include "outputFiles.hpp"
#include "rawFolder.hpp"
#include "resultTable.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class Publisher;

/// What a block's analysis needs: the shape of a block, the power's step and factor, the result
/// files to write and where the blocks come from.
struct BlockSettings {
    int rowCount = 0;
    int colCount = 0;
    double step = 0.0;
    double factor = 0.0;
    ResultRows rows = allResultRows;
    /// The run's input; its run time is filled in from the run's first block when 0.
    BlockOrigin origin;
    /// Sync each raw data file before its block is analysed: an input that cannot be read again.
    bool syncRawFiles = false;
    /// The run's recording, synced with the lines wherever they are (and, live, with the raw data
    /// files before any block is analysed), so that the blocks' samples are on stable storage no
    /// later than their lines: -1 for none. Its name is for messages.
    int recordingFd = -1;
    const char* recordingName = nullptr;
    /// The blocks' samples fields count the recording's samples, which the records then say.
    bool tracksSamples = false;
    /// How many blocks' lines may be appended before they are synced: 1 for an input that cannot
    /// be read again, more for a replay, whose raw data files stay until their lines are synced.
    int groupBlocks = 1;
    /// For the recovery at start: how far each of count blocks goes in the recording input from
    /// byte from, read as acquisition reads it (resync: on its sync markers), appended to ends,
    /// in bytes from there; fewer when the input ends first or cannot be read. Null where
    /// nothing can be read again.
    void (*blockEnds)(const std::string& input, bool resync, std::uint64_t from, std::size_t count,
                      std::vector<std::uint64_t>& ends) = nullptr;
    /// For the recovery at start: makes the earlier run's recording valid and brings it to its
    /// blocks that have lines: cut back to keep samples when keep is not negative (a replay, which
    /// goes on from where its lines end), said short when it holds fewer than lines samples. Null
    /// where there is no recording to mind. changed: whether it was open, cut back or removed.
    bool (*recoverRecording)(const std::string& path, std::int64_t keep, std::int64_t lines,
                             bool* changed) = nullptr;
    /// For the recovery at start: brings markers.csv's lines from byte from on to the markers
    /// the recording holds, once it is repaired (a recording its run finished holds them all); and
    /// the size markers.csv has, where the lines of the run about to start begin. Null where there
    /// are no markers to mind.
    bool (*recoverMarkers)(OutputFiles& files, const std::string& recording,
                           std::int64_t from) = nullptr;
    std::int64_t (*markersSize)() = nullptr;
    /// The run's markers.csv, synced after its recording: -1 for none.
    int markersFd = -1;
    /// Where each block's message goes once its lines are durable, with the values of its
    /// lines; none when null.
    Publisher* publisher = nullptr;
};

enum class BlockOutcome {
    /// Its lines are appended and its raw data file is deleted, or waits to be.
    written,
    /// A row is missing or has a zero timestamp: no line, and the file is deleted.
    incomplete,
    /// Its lines could not all be written (already said on standard error). Whatever was
    /// appended is cut back, and the raw data file stays.
    kept,
    /// The raw data file cannot be opened or read; errno says why, nothing is said yet.
    unreadable,
    /// Its lines are written, but the state file could not say so (already said): the later
    /// blocks are not safe to finish.
    unsettled,
};

/// What is said of a block's raw data file when it stays on disk unanalysed, after the reason.
inline constexpr std::string_view keptUnreadable = "kept, since it could not be read back";
inline constexpr std::string_view keptUnwritten =
    "kept, since its result lines could not all be written";

enum class FinishOpen {
    ok,
    /// Another captorpipe holds one of them (already said).
    inUse,
    /// One cannot be opened or read (already said).
    failed,
};

enum class Recovery {
    ok,
    /// Done, but a leftover could not be read, or a row of it parsed, and it was set aside
    /// (already said).
    setAside,
    /// The folder's blocks belong to another working directory; nothing was touched.
    foreign,
    /// Complete blocks wait, and the state file that would undo a cut short finish is not the
    /// user's own (already said); nothing was touched.
    untrusted,
    /// A result file holds what no cut leaves (already said): a user's repair is needed.
    damaged,
    /// A leftover could not be analysed (already said); it and the later ones stay.
    failed,
};

/// A replay the latest recovery at start found cut short: where its lines end, and where in
/// its input to go on from. The state file keeps it, and every start says it again, until a
/// later run's first block supersedes it.
struct ReplayCut {
    bool cut = false;
    /// The input as the state file names it.
    std::string input;
    /// The last block whose lines are durable, and the input's byte after it (from the file's
    /// start, whatever byte the replay started at).
    int through = 0;
    std::uint64_t offset = 0;
    /// False when the offset is not known: a start before could not read the input again.
    bool placeKnown = true;
    /// The last block the start analysed at all: past through when blocks after a gap were
    /// recovered from their raw data files, which going on from offset gives their lines twice.
    int lastRecovered = 0;
    /// Found by an earlier start, which said it already, and no block came since.
    bool carried = false;
};

struct FinishState;

/// The most raw data files whose lines are durable that wait, shared, for a thread with nothing
/// else to do: enough for the groups of a replay (up to 320 blocks) to go on the thread that
/// waits, rather than on the consumer as each group's sync is taken in.
inline constexpr std::size_t sharedDeletionLimit = 512;

class BlockFinish {
  public:
    /// Every write, sync and deletion goes through files, which must outlive the object.
    explicit BlockFinish(OutputFiles& files = systemOutputFiles());
    ~BlockFinish();
    BlockFinish(const BlockFinish&) = delete;
    BlockFinish& operator=(const BlockFinish&) = delete;

    /// Opens the result files that exist and locks each for the run, so that no other
    /// captorpipe appends to the same file through a link; the others are opened and locked when
    /// first written.
    FinishOpen open();
    /// Closes the result files and forgets the run.
    void close();

    /// Finishes blocks, in order, as one batch: loads each, appends the lines of the complete
    /// ones to every result file of settings.rows at once, syncs them, and deletes (or shares,
    /// see shareDeletions) the raw data files once a synced state record says their lines are
    /// durable. The deletions of a batch wait for the next batch's record unless caughtUp, when
    /// the batch is the last one queued. Answers how many blocks were finished (written or
    /// incomplete); failed then says what became of the next one, which stays on disk with every
    /// later one. The folder must be open.
    std::size_t batch(std::span<const HandedBlock> blocks, const BlockSettings& settings,
                      bool caughtUp, BlockOutcome& failed);
    /// Deletes the raw data files whose deletion still waits, after a record that says their
    /// lines are durable. False when the record cannot be written (said on standard error).
    bool settle();
    /// The same at the end of a run that finished every block it queued: the record says so,
    /// and the next start has nothing of it to go on from.
    bool end();
    /// After a failure that left blocks in their raw data files: notes in the record, synced,
    /// that the run's last block was last, ending at input byte inputEnd, so that the next start,
    /// once it has analysed them, knows where a replay from standard input goes on. False when
    /// the record cannot be written (said on standard error); the record before it then holds.
    bool noteKept(int last, std::uint64_t inputEnd);

    /// The last block whose lines a synced record says are durable, the input bytes up to its
    /// end and the recording's samples up to it (-1 when not known); 0, 0 and -1 before any.
    void durable(int& through, std::uint64_t& end, std::int64_t& samples) const;

    /// While on, the raw data files whose lines are durable are not deleted at once, but shared:
    /// whichever thread has nothing else to do deletes them with deleteShared(), up to
    /// sharedDeletionLimit of them (the consumer deletes the oldest past that). Turning it off
    /// deletes those still shared.
    void shareDeletions(bool on);
    /// Deletes one shared raw data file; false when none is left. Any thread may call it.
    bool deleteShared();

    /// Makes the result files whole after a crash or a power cut, then analyses, in the order of
    /// their numbers, the complete raw data files an earlier run left in the folder, as that run
    /// would have, and deletes them. next is the run about to start: the state file names its
    /// input and recording once the leftovers are done. Incomplete files stay where they are; an
    /// unreadable one is renamed RawData<N>.csv.unreadable. The folder must be open.
    Recovery recoverLeftovers(const BlockSettings& settings, const StateTail& next = {});
    /// Whether the latest recoverLeftovers repaired or analysed anything an earlier run left.
    bool recoveredAnything() const;
    const ReplayCut& recoveredReplay() const;

  private:
    std::unique_ptr<FinishState> state_;
};

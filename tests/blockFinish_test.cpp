#include "blockFinish.hpp"

#include "cutOutputFiles.hpp"
#include "pipeline.hpp"
#include "rawDataFile.hpp"
#include "testUtil.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testUtil::CutOutputFiles;
using testUtil::lines;
using testUtil::readFile;

TEST(CutOutputFiles, PassesCallsUpToTheCutAndNoneAfter) {
    testUtil::TempDir dir;
    const fs::path path = dir.path / "file";
    testUtil::writeFile(path, "");
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_GE(file.fd, 0);
    CutOutputFiles files(2);
    EXPECT_TRUE(files.writeAll(file.fd, "one\n"));
    EXPECT_EQ(files.dataSync(file.fd), 0);
    EXPECT_FALSE(files.cut());
    // Past the cut, every call answers success and nothing changes.
    EXPECT_TRUE(files.writeAll(file.fd, "two\n"));
    EXPECT_EQ(files.truncate(file.fd, 0), 0);
    EXPECT_EQ(files.unlinkAt(AT_FDCWD, path.c_str()), 0);
    EXPECT_TRUE(files.cut());
    EXPECT_EQ(files.calls(), 5);
    EXPECT_EQ(readFile(path), "one\n");

    CutOutputFiles never;
    EXPECT_TRUE(never.writeAll(file.fd, "three\n"));
    EXPECT_FALSE(never.cut());
    EXPECT_EQ(readFile(path), "one\nthree\n");
}

// A run's finish as the consumer drives it: the start on an empty folder, then batches of the
// blocks acquisition completed, then the end.
struct Batch {
    int first;
    int last;
    bool caughtUp;
};

struct FinishCase {
    const char* what;
    /// Live: raw data files synced before their lines, one record a batch. Otherwise a replay,
    /// whose groups of groupBlocks are synced on the worker.
    bool live;
    int groupBlocks;
    int blocks;
    std::vector<Batch> batches;
    /// Each sync this much slower: a replay's full group then stays open while the sync before
    /// runs, up to twice its size.
    int syncDelayMs = 0;
};

// Named by what it is, in test names and messages.
void PrintTo(const FinishCase& run, std::ostream* out) {
    *out << run.what;
}

struct Products {
    std::string powers;
    std::string averages;
    std::string index;
    std::vector<std::string> raw;
    /// The blocks acquisition completed.
    std::size_t completed = 0;
};

// The first count lines of text.
std::string firstLines(const std::string& text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < count && end != std::string::npos; ++i) {
        end = text.find('\n', end);
        end = end == std::string::npos ? end : end + 1;
    }
    return text.substr(0, end);
}

class FinishCuts : public testing::TestWithParam<FinishCase> {
  protected:
    BlockSettings settings() const {
        pipelineInit();
        BlockSettings made = pipelineBlockSettings(allResultRows);
        made.origin.known = true;
        made.origin.kind = GetParam().live ? OriginKind::pipe : OriginKind::file;
        made.origin.name = GetParam().live ? "standard input" : "recording.bin";
        made.syncRawFiles = GetParam().live;
        made.groupBlocks = GetParam().groupBlocks;
        return made;
    }

    // The run, its every output call through files; then the next start, through the system's.
    Products runThenStart(CutOutputFiles& files) {
        testUtil::Layout layout;
        testUtil::ScopedChdir cd(layout.work);
        const FinishCase& run = GetParam();
        const BlockSettings blockSettings = settings();
        std::size_t completed = 0;
        {
            testUtil::StderrCapture quiet;
            RawFolderHold folder;
            EXPECT_EQ(rawFolderOpen(), FolderOpen::ok);
            BlockFinish finish(files);
            EXPECT_EQ(finish.open(), FinishOpen::ok);
            // The start names the run's input for the next one, as a run's does.
            StateTail next;
            next.hasInput = true;
            next.kind = blockSettings.origin.kind;
            next.inputName = blockSettings.origin.name;
            EXPECT_EQ(finish.recoverLeftovers(blockSettings, next), Recovery::ok);
            std::vector<std::string> names;
            std::vector<HandedBlock> handed;
            for (int n = 1; n <= run.blocks; ++n) {
                names.push_back(rawDataFilePath(n));
            }
            for (int n = 1; n <= run.blocks; ++n) {
                handed.push_back({n, names[static_cast<std::size_t>(n - 1)].c_str(),
                                  static_cast<std::uint64_t>(n) * 500 * 26, 0});
            }
            for (const Batch& batch : run.batches) {
                // Acquisition completes the batch's blocks before the consumer takes them, as
                // long as the process runs.
                for (int n = batch.first; n <= batch.last && files.running(); ++n) {
                    testUtil::writeFile(layout.raw / rawDataFileName(n),
                                        testUtil::blockText(testUtil::constantBlock(n)));
                    ++completed;
                }
                if (!files.running()) {
                    break;
                }
                BlockOutcome failed = BlockOutcome::written;
                const auto count = static_cast<std::size_t>(batch.last - batch.first + 1);
                EXPECT_EQ(finish.batch(std::span(handed).subspan(
                                           static_cast<std::size_t>(batch.first - 1), count),
                                       blockSettings, batch.caughtUp, failed),
                          count);
            }
            EXPECT_TRUE(finish.end());
            finish.close();
        }
        {
            testUtil::StderrCapture quiet;
            RawFolderHold folder;
            EXPECT_EQ(rawFolderOpen(), FolderOpen::ok);
            BlockFinish next;
            EXPECT_EQ(next.open(), FinishOpen::ok);
            EXPECT_EQ(next.recoverLeftovers(blockSettings), Recovery::ok);
            next.close();
        }
        return {readFile("powerData.csv"), readFile("averageData.csv"), readFile("blockIndex.csv"),
                testUtil::listFiles(layout.raw), completed};
    }
};

// A kill right after each output call of the run: the next start ends with the lines of the
// blocks acquisition completed before it, each once, as the run that was not cut gave them, and
// no raw data file left.
TEST_P(FinishCuts, AKillAfterAnyCallLeavesTheNextStartEveryLineOnce) {
    const std::chrono::milliseconds delay(GetParam().syncDelayMs);
    CutOutputFiles uncut(-1, delay);
    const Products reference = runThenStart(uncut);
    ASSERT_EQ(lines(reference.powers).size(), static_cast<std::size_t>(GetParam().blocks));
    ASSERT_TRUE(reference.raw.empty());
    const long calls = uncut.calls();
    ASSERT_GT(calls, 0);
    RecordProperty("outputCalls", static_cast<int>(calls));
    for (long after = 0; after < calls; ++after) {
        SCOPED_TRACE("cut after call " + std::to_string(after) + " of " + std::to_string(calls));
        CutOutputFiles files(after, delay);
        const Products got = runThenStart(files);
        const auto made = lines(got.powers).size();
        EXPECT_EQ(got.powers, firstLines(reference.powers, made));
        EXPECT_EQ(got.averages, firstLines(reference.averages, made));
        EXPECT_EQ(got.index, made == 0 ? std::string() : firstLines(reference.index, made + 1));
        EXPECT_EQ(made, got.completed) << "a completed block lost";
        EXPECT_TRUE(got.raw.empty()) << got.raw.front();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FinishCuts,
    testing::Values(
        FinishCase{"liveOneBatch", true, 1, 3, {{1, 3, true}}},
        FinishCase{"liveDeletionsWaitForTheNextRecord", true, 1, 4, {{1, 2, false}, {3, 4, true}}},
        FinishCase{
            "replayGroupsSyncedBehind", false, 2, 5, {{1, 2, false}, {3, 4, false}, {5, 5, true}}},
        FinishCase{"replayGroupGrowsWhileTheSyncBeforeRuns",
                   false,
                   2,
                   7,
                   {{1, 2, false}, {3, 4, false}, {5, 6, false}, {7, 7, true}},
                   10}),
    [](const testing::TestParamInfo<FinishCase>& info) { return std::string(info.param.what); });

} // namespace

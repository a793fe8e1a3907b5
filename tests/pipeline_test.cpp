#include "pipeline.hpp"

#include "blockFinish.hpp"
#include "blockState.hpp"
#include "captorSignal.hpp"
#include "handoff.hpp"
#include "outputFiles.hpp"
#include "queue.hpp"
#include "rawDataFile.hpp"
#include "rawFolder.hpp"
#include "resultTable.hpp"
#include "settings.hpp"
#include "simulateFlux.hpp"
#include "testUtil.hpp"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using testUtil::lines;
using testUtil::readFile;

TEST(Pipeline, InitSetsTheTimingAndAFreshHandoff) {
    pipelineInit();
    EXPECT_EQ(period, 1.0 / 250.0);
    EXPECT_EQ(invTimeBandWidth, 0.5);
    EXPECT_TRUE(rawDataWriteFlag.load());
    EXPECT_EQ(cptFile, 1);
    ASSERT_NE(firstRawDataQueue, nullptr);
    EXPECT_EQ(queueGetNextE(firstRawDataQueue), nullptr);
    queueRmFrstE(firstRawDataQueue);
    firstRawDataQueue = nullptr;
}

std::size_t countFiles(const fs::path& dir) {
    return testUtil::listFiles(dir).size();
}

struct Consumer : testing::Test {
    testUtil::Layout layout;
    testUtil::ScopedChdir cd{layout.work};
    RawFolderHold folder;

    void SetUp() override { ASSERT_EQ(rawFolderOpen(), FolderOpen::ok); }

    // Queues the blocks as acquisition would, then ends acquisition.
    void queueBlocks(const std::vector<std::string>& contents) {
        pipelineInit();
        QueueElement* tail = firstRawDataQueue;
        for (const std::string& content : contents) {
            std::string name = createNewRawDataFileName();
            testUtil::writeFile(name, content);
            tail = handoffAppend(tail, name.c_str(), static_cast<int>(name.size()), cptFile);
            ++cptFile;
        }
        rawDataWriteFlag.store(false);
    }

    // Queues count blocks of constant rows 1, 2, ..., and hands them to the test as acquisition
    // would to the consumer; names holds their paths.
    std::vector<HandedBlock> queueConstantBlocks(int count) {
        std::vector<std::string> blocks;
        for (int i = 1; i <= count; ++i) {
            blocks.push_back(testUtil::blockText(testUtil::constantBlock(i)));
            names.push_back(rawDataFilePath(i));
        }
        queueBlocks(blocks);
        std::vector<HandedBlock> handed;
        for (int i = 1; i <= count; ++i) {
            handed.push_back({i, names[static_cast<std::size_t>(i) - 1].c_str(), 0});
        }
        return handed;
    }
    std::vector<std::string> names;
};

TEST_F(Consumer, AnalysesEveryQueuedBlockAndDeletesItsFile) {
    std::string incomplete = testUtil::blockText(testUtil::constantBlock(1));
    incomplete.resize(incomplete.size() / 2);
    queueBlocks({testUtil::blockText(testUtil::constantBlock(2)), incomplete,
                 testUtil::blockText(testUtil::constantBlock(-3))});
    EXPECT_TRUE(threadCalculBoth());

    EXPECT_EQ(lines(readFile("powerData.csv")),
              (std::vector<std::string>{
                  "3.992000 , 3.992000 , 3.992000 , 3.992000 , 3.992000 , 3.992000 , 3.992000 , "
                  "3.992000",
                  "8.982000 , 8.982000 , 8.982000 , 8.982000 , 8.982000 , 8.982000 , 8.982000 , "
                  "8.982000"}));
    EXPECT_EQ(lines(readFile("averageData.csv")),
              (std::vector<std::string>{
                  "2.000000 , 2.000000 , 2.000000 , 2.000000 , 2.000000 , 2.000000 , 2.000000 , "
                  "2.000000",
                  "-3.000000 , -3.000000 , -3.000000 , -3.000000 , -3.000000 , -3.000000 , "
                  "-3.000000 , -3.000000"}));
    EXPECT_TRUE(testUtil::listFiles(layout.raw).empty()); // the incomplete block is deleted too
    EXPECT_EQ(firstRawDataQueue, nullptr);
}

// While deletions are shared, the raw data files of blocks whose lines are durable wait for a
// thread with nothing else to do, up to sharedDeletionLimit of them, oldest first: the consumer
// deletes past that at once, and those still waiting once sharing ends.
TEST_F(Consumer, DurableBlocksWaitForAFreeThreadToBeDeleted) {
    const int limit = static_cast<int>(sharedDeletionLimit);
    const std::vector<HandedBlock> handed = queueConstantBlocks(limit + 6);
    const BlockSettings settings = pipelineBlockSettings(allResultRows);
    BlockFinish finish;
    finish.shareDeletions(true);
    BlockOutcome failed = BlockOutcome::written;
    const auto batched = static_cast<std::size_t>(limit + 1);
    ASSERT_EQ(finish.batch(std::span(handed).first(batched), settings, true, failed), batched);
    EXPECT_EQ(lines(readFile("powerData.csv")).size(), batched);
    // One deleted past the limit, the oldest; five not analysed. They go oldest first.
    EXPECT_EQ(countFiles(layout.raw), sharedDeletionLimit + 5u);
    EXPECT_FALSE(fs::exists(layout.raw / "RawData1.csv"));
    EXPECT_TRUE(finish.deleteShared());
    EXPECT_EQ(countFiles(layout.raw), sharedDeletionLimit - 1 + 5u);
    EXPECT_FALSE(fs::exists(layout.raw / "RawData2.csv"));
    finish.shareDeletions(false);
    EXPECT_FALSE(finish.deleteShared());
    std::vector<std::string> left;
    for (int n = limit + 2; n <= limit + 6; ++n) {
        left.push_back("RawData" + std::to_string(n) + ".csv");
    }
    EXPECT_EQ(testUtil::listFiles(layout.raw), left);
    // Off, a batch deletes its files as it finishes.
    ASSERT_EQ(finish.batch(std::span(handed).subspan(batched), settings, true, failed), 5u);
    EXPECT_EQ(countFiles(layout.raw), 0u);
    EXPECT_TRUE(finish.end());
    handoffFreeQueue();
}

// The system's output calls, but a sync made on another thread than the test's waits until the
// test opens the gate: a replay's group sync held as long as the test wants.
class GatedSyncs final : public OutputFiles {
  public:
    void open() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    bool writeAll(int fd, std::string_view data) override {
        return systemOutputFiles().writeAll(fd, data);
    }
    bool writeAllAt(int fd, std::string_view data, off_t offset) override {
        return systemOutputFiles().writeAllAt(fd, data, offset);
    }
    int dataSync(int fd) override {
        pass();
        return systemOutputFiles().dataSync(fd);
    }
    int sync(int fd) override {
        pass();
        return systemOutputFiles().sync(fd);
    }
    void startWriteBack(int fd) override { systemOutputFiles().startWriteBack(fd); }
    int truncate(int fd, off_t size) override { return systemOutputFiles().truncate(fd, size); }
    int unlinkAt(int dirFd, const char* name) override {
        return systemOutputFiles().unlinkAt(dirFd, name);
    }
    int renameAt(int dirFd, const char* from, const char* to) override {
        return systemOutputFiles().renameAt(dirFd, from, to);
    }

  private:
    void pass() {
        if (std::this_thread::get_id() == test_) {
            return;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }
    const std::thread::id test_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// A replay's full group is synced on another thread while the next one is appended: its raw
// data files stay until that sync and the record after it are done, then go; the record says
// the lines up to it are durable, with the sizes of the files through them. A group that fills
// while the sync before still runs stays open, up to twice its size, under the same record.
TEST_F(Consumer, AFullGroupIsSyncedBehindAndItsFilesGoOnlyAfter) {
    const std::vector<HandedBlock> handed = queueConstantBlocks(7);
    BlockSettings settings = pipelineBlockSettings(allResultRows);
    settings.groupBlocks = 2;
    const std::string power = "powerData.csv";
    const auto record = [] {
        StateFile state;
        EXPECT_TRUE(blockStateRead(rawFolderStateFd(), state));
        return state.record;
    };
    const auto powerSizeThrough = [&](int block) {
        const std::string text = readFile(power);
        std::size_t at = 0;
        for (int i = 0; i < block; ++i) {
            at = text.find('\n', at) + 1;
        }
        return static_cast<std::int64_t>(at);
    };
    const auto files = [&](int first, int last) {
        std::vector<std::string> names;
        for (int n = first; n <= last; ++n) {
            names.push_back("RawData" + std::to_string(n) + ".csv");
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const int powerIndex = resultTableFind("powerData.csv");
    ASSERT_GE(powerIndex, 0);
    GatedSyncs gated;
    BlockFinish finish(gated);
    BlockOutcome failed = BlockOutcome::written;
    ASSERT_EQ(finish.batch(std::span(handed).first(2), settings, false, failed), 2u);
    // The first group's sync is held: nothing is deleted until the consumer takes it in.
    EXPECT_EQ(countFiles(layout.raw), 7u);
    ASSERT_EQ(finish.batch(std::span(handed).subspan(2, 2), settings, false, failed), 2u);
    // The second group filled while that sync runs: it stays open, and the record is the one
    // its first block opened, from block 1, every raw data file kept.
    EXPECT_EQ(countFiles(layout.raw), 7u);
    EXPECT_EQ(record().durableThrough, 0);
    EXPECT_EQ(record().first, 1);
    gated.open();
    ASSERT_EQ(finish.batch(std::span(handed).subspan(4, 2), settings, false, failed), 2u);
    // Twice its size: it waited for the first sync, whose files are gone, and is synced behind.
    EXPECT_EQ(testUtil::listFiles(layout.raw), files(3, 7));
    const StateRecord latest = record();
    ASSERT_TRUE(latest.durableThrough == 2 || latest.durableThrough == 6) << latest.durableThrough;
    EXPECT_EQ(latest.phase, StatePhase::appending);
    EXPECT_EQ(latest.first, latest.durableThrough + 1);
    EXPECT_EQ(latest.marks[powerIndex].size, powerSizeThrough(latest.durableThrough));
    ASSERT_EQ(finish.batch(std::span(handed).subspan(6), settings, true, failed), 1u);
    // The batch took the second sync in if it had finished; block 7's group is open.
    const std::vector<std::string> left = testUtil::listFiles(layout.raw);
    if (left.size() == 1) {
        EXPECT_EQ(record().durableThrough, 6);
    } else {
        EXPECT_EQ(left, files(3, 7));
    }
    EXPECT_EQ(left.back(), "RawData7.csv");
    ASSERT_TRUE(finish.end());
    EXPECT_EQ(countFiles(layout.raw), 0u);
    EXPECT_EQ(record().phase, StatePhase::ended);
    EXPECT_EQ(record().durableThrough, 7);
    EXPECT_EQ(lines(readFile(power)).size(), 7u);
    handoffFreeQueue();
}

TEST_F(Consumer, SingleStatisticBodies) {
    queueBlocks({testUtil::blockText(testUtil::constantBlock(2))});
    EXPECT_TRUE(threadCalculPower());
    EXPECT_EQ(lines(readFile("powerData.csv")).size(), 1u);
    EXPECT_FALSE(fs::exists("averageData.csv"));
    EXPECT_TRUE(testUtil::listFiles(layout.raw).empty());

    fs::remove("powerData.csv");
    queueBlocks({testUtil::blockText(testUtil::constantBlock(2))});
    EXPECT_TRUE(threadCalculAverage());
    EXPECT_EQ(lines(readFile("averageData.csv")).size(), 1u);
    EXPECT_FALSE(fs::exists("powerData.csv"));
    EXPECT_TRUE(testUtil::listFiles(layout.raw).empty());
}

TEST_F(Consumer, KeepsTheRawFileOfABlockWhoseLinesFailed) {
    fs::create_directory("powerData.csv");
    queueBlocks({testUtil::blockText(testUtil::constantBlock(2)),
                 testUtil::blockText(testUtil::constantBlock(3))});
    testUtil::StderrCapture err;
    EXPECT_FALSE(threadCalculBoth());
    EXPECT_EQ(err.release(), testUtil::keptBlockMessages("powerData.csv: Is a directory", 2));
    EXPECT_TRUE(fs::exists(layout.raw / "RawData1.csv"));
    EXPECT_TRUE(fs::exists(layout.raw / "RawData2.csv"));
    // Both lines or neither: no average line without its power line.
    EXPECT_FALSE(fs::exists("averageData.csv"));
}

TEST_F(Consumer, NothingQueuedWritesNothing) {
    queueBlocks({});
    EXPECT_TRUE(threadCalculBoth());
    EXPECT_FALSE(fs::exists("powerData.csv"));
    EXPECT_FALSE(fs::exists("averageData.csv"));
}

// Runs the whole pipeline in this process on blocks and a partial block of extra records, fed
// through a pipe in random pieces with random pauses, so that the consumer keeps falling asleep
// and being woken while acquisition goes on.
void runOnRandomPieces(const testUtil::Layout& layout, int blocks, int extra, unsigned seed) {
    CaptorSignal signal = captorSignalCreate(seed);
    std::string input;
    std::int32_t values[captorCount];
    unsigned char rec[rawRecordSize];
    for (int i = 0; i < blocks * nRow + extra; ++i) {
        captorSignalNext(signal, static_cast<std::uint64_t>(i), values);
        captorSignalEncode(values, rec);
        input.append(reinterpret_cast<const char*>(rec), rawRecordSize);
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread feeder([&input, seed, fd = fds[1]] {
        std::mt19937 random(seed);
        std::size_t at = 0;
        while (at < input.size()) {
            std::size_t piece = std::min<std::size_t>(1 + random() % 40000, input.size() - at);
            testUtil::feedPipe(::dup(fd), input.substr(at, piece), 0, 0);
            at += piece;
            if (random() % 8 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
            }
        }
        ::close(fd);
    });
    EXPECT_EQ(pipelineRun(fds[0]), exitOk);
    feeder.join();
    ::close(fds[0]);
    EXPECT_EQ(lines(readFile("powerData.csv")).size(), std::size_t(blocks));
    EXPECT_EQ(lines(readFile("averageData.csv")).size(), std::size_t(blocks));
    // Only the partial last block is left, with its rows.
    const std::vector<std::string> left = testUtil::listFiles(layout.raw);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], "RawData" + std::to_string(blocks + 1) + ".csv");
    EXPECT_EQ(lines(readFile(layout.raw / left[0])).size(), std::size_t(extra));
}

TEST_F(Consumer, RunsBesideAcquisition) {
    runOnRandomPieces(layout, 40, 123, 3);
}

// Thousands of hand-offs between the two threads: the sanitizer builds check them.
TEST_F(Consumer, StressThousandsOfBlocks) {
    runOnRandomPieces(layout, 3000, 77, 12);
}

} // namespace

namespace {

// Waits, for a long while at most, until done() holds.
template <class Done> bool eventually(Done done) {
    for (int i = 0; i < 3000 && !done(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

TEST_F(Consumer, AcquisitionWaitsWhileTheBacklogIsFull) {
    // No consumer runs: acquisition must stop once maxWaitingBlocks completed files wait.
    pipelineInit();
    const std::string block = std::string(static_cast<std::size_t>(nRow) * rawRecordSize, '\1');
    std::string input;
    for (std::uint32_t i = 0; i < maxWaitingBlocks + 2; ++i) {
        input += block;
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread feeder(testUtil::feedPipe, fds[1], input, 0, 0);
    std::thread acquisition([fd = fds[0]] { EXPECT_EQ(simulateFlux(fd), AcqStatus::end); });

    // The completed files, and the next one open for its rows.
    EXPECT_TRUE(eventually([&] { return countFiles(layout.raw) == maxWaitingBlocks + 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(countFiles(layout.raw), maxWaitingBlocks + 1);
    EXPECT_TRUE(rawDataWriteFlag.load());

    // One block done lets exactly one more through.
    blockDoneNotify();
    EXPECT_TRUE(eventually([&] { return countFiles(layout.raw) == maxWaitingBlocks + 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(rawDataWriteFlag.load());

    blockDoneNotify();
    acquisition.join();
    feeder.join();
    ::close(fds[0]);
    EXPECT_FALSE(rawDataWriteFlag.load());
    EXPECT_EQ(countFiles(layout.raw), maxWaitingBlocks + 3);
    for (QueueElement* e = firstRawDataQueue; e != nullptr;) {
        e = queueNextDelFrst(e);
    }
    firstRawDataQueue = nullptr;
}

} // namespace

namespace {

TEST_F(Consumer, StopEndsTheBacklogWait) {
    // No consumer runs and the input never ends: only the stop can end acquisition.
    pipelineInit();
    std::string input;
    for (std::uint32_t i = 0; i < maxWaitingBlocks + 1; ++i) {
        input += std::string(static_cast<std::size_t>(nRow) * rawRecordSize, '\1');
    }
    int feed[2];
    int stop[2];
    ASSERT_EQ(::pipe(feed), 0);
    ASSERT_EQ(::pipe(stop), 0);
    std::thread feeder(testUtil::feedPipe, ::dup(feed[1]), input, 0, 0);
    AcqStatus status = AcqStatus::readError;
    std::thread acquisition([&] { status = simulateFlux(feed[0], stop[0]); });
    EXPECT_TRUE(eventually([&] { return countFiles(layout.raw) == maxWaitingBlocks + 1; }));
    EXPECT_TRUE(rawDataWriteFlag.load());

    ASSERT_EQ(::write(stop[1], "", 1), 1);
    acquisition.join();
    EXPECT_EQ(status, AcqStatus::end);
    EXPECT_FALSE(rawDataWriteFlag.load());
    // The file it waited with is queued too, and no empty file was opened after it.
    std::size_t queued = 0;
    for (QueueElement* e = queueGetNextE(firstRawDataQueue); e != nullptr; e = queueGetNextE(e)) {
        ++queued;
    }
    EXPECT_EQ(queued, maxWaitingBlocks + 1);
    EXPECT_EQ(countFiles(layout.raw), maxWaitingBlocks + 1);
    feeder.join();
    for (int fd : {feed[0], feed[1], stop[0], stop[1]}) {
        ::close(fd);
    }
    for (QueueElement* e = firstRawDataQueue; e != nullptr;) {
        e = queueNextDelFrst(e);
    }
    firstRawDataQueue = nullptr;
}

} // namespace

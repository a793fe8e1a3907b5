#include "handoff.hpp"

#include "queue.hpp"

#include <atomic>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::vector<std::string> consumeNames() {
    std::vector<std::string> names;
    handoffConsume([&](std::span<const HandedBlock> blocks, bool) {
        for (const HandedBlock& block : blocks) {
            names.emplace_back(block.name);
        }
    });
    return names;
}

TEST(Handoff, EveryNameAppendedBeforeTheEndReachesTheConsumerInOrder) {
    // Appends in bursts and pauses, so that the consumer both sleeps and races the producer, and
    // the end comes right after the last append.
    for (int round = 0; round < 20; ++round) {
        handoffInit();
        std::vector<std::string> expected;
        auto consumed = std::async(std::launch::async, consumeNames);
        QueueElement* tail = firstRawDataQueue;
        for (int i = 0; i < 200; ++i) {
            expected.push_back("RawData" + std::to_string(i) + ".csv");
            tail = handoffAppend(tail, expected.back().c_str(),
                                 static_cast<int>(expected.back().size()), i + 1);
            if (i % 50 == 49) {
                std::this_thread::sleep_for(1ms);
            }
        }
        handoffEnd();
        ASSERT_EQ(consumed.get(), expected);
        EXPECT_EQ(cptBlocksDone.load(), 200u);
        EXPECT_FALSE(rawDataWriteFlag.load());
        EXPECT_EQ(firstRawDataQueue, nullptr);
    }
}

TEST(Handoff, ABatchIsWhatIsQueuedCaughtUpWhenNothingFollowsIt) {
    // Every block queued at the wake-up comes as one batch, up to maxHandedBatch, each with the
    // number and input offset it was appended with.
    handoffInit();
    QueueElement* tail = firstRawDataQueue;
    const int count = static_cast<int>(maxHandedBatch) + 5;
    for (int i = 1; i <= count; ++i) {
        tail = handoffAppend(tail, "x", 1, i, 13000u * static_cast<unsigned>(i));
    }
    handoffEnd();
    std::vector<std::pair<std::size_t, bool>> batches;
    int expectedNumber = 1;
    handoffConsume([&](std::span<const HandedBlock> blocks, bool caughtUp) {
        batches.emplace_back(blocks.size(), caughtUp);
        for (const HandedBlock& block : blocks) {
            EXPECT_EQ(block.number, expectedNumber);
            EXPECT_EQ(block.inputEnd, 13000u * static_cast<unsigned>(expectedNumber));
            EXPECT_STREQ(block.name, "x");
            ++expectedNumber;
        }
    });
    EXPECT_EQ(batches,
              (std::vector<std::pair<std::size_t, bool>>{{maxHandedBatch, false}, {5, true}}));
    EXPECT_EQ(cptBlocksDone.load(), static_cast<std::uint32_t>(count));
}

TEST(Handoff, AHandedDescriptorIsOpenForTheBatchAndClosedAfter) {
    const auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) >= 0; };
    const auto descriptor = [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); };
    // Consumed: each batch sees its block's descriptor, closed once the batch is done.
    handoffInit();
    const int first = descriptor();
    const int second = descriptor();
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    QueueElement* tail = handoffAppend(firstRawDataQueue, "a", 1, 1, 0, 0, first);
    tail = handoffAppend(tail, "b", 1, 2); // opened by name: none
    handoffAppend(tail, "c", 1, 3, 0, 0, second);
    handoffEnd();
    std::vector<int> seen;
    handoffConsume([&](std::span<const HandedBlock> blocks, bool) {
        for (const HandedBlock& block : blocks) {
            seen.push_back(block.descriptor);
            EXPECT_TRUE(block.descriptor < 0 || isOpen(block.descriptor)) << block.name;
        }
    });
    EXPECT_EQ(seen, (std::vector<int>{first, -1, second}));
    EXPECT_FALSE(isOpen(first));
    EXPECT_FALSE(isOpen(second));
    // Never consumed: freeing the queue closes them.
    handoffInit();
    const int left = descriptor();
    ASSERT_GE(left, 0);
    handoffAppend(firstRawDataQueue, "d", 1, 1, 0, 0, left);
    handoffFreeQueue();
    EXPECT_FALSE(isOpen(left));
}

TEST(Handoff, BacklogWaitEndsWithABlockDoneOrAStop) {
    handoffInit();
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);

    EXPECT_TRUE(handoffWaitForBacklog(maxWaitingBlocks - 1, stop[0])); // room for one more

    // Full: one block done lets it through.
    auto waited = std::async(std::launch::async,
                             [&] { return handoffWaitForBacklog(maxWaitingBlocks, stop[0]); });
    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
    blockDoneNotify();
    EXPECT_TRUE(waited.get());

    // Full again: a stop ends the wait with false.
    waited = std::async(std::launch::async,
                        [&] { return handoffWaitForBacklog(maxWaitingBlocks + 1, stop[0]); });
    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
    ASSERT_EQ(::write(stop[1], "", 1), 1);
    EXPECT_FALSE(waited.get());

    ::close(stop[0]);
    ::close(stop[1]);
    handoffEnd();
    handoffFreeQueue();
    EXPECT_EQ(firstRawDataQueue, nullptr);
}

// A chore runs where its thread would wait, and only there: in the backlog wait while the backlog
// is full, until it has nothing more to do or a block is done; never past a stop; and in the
// consumer before it waits for blocks, while nothing new is queued.
TEST(Handoff, ChoresRunWhereAThreadWouldWait) {
    handoffInit();
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    std::atomic<int> chores{0};
    const auto threeChores = [&] { return chores.fetch_add(1) < 3; };

    EXPECT_TRUE(handoffWaitForBacklog(maxWaitingBlocks - 1, stop[0], threeChores));
    EXPECT_EQ(chores.load(), 0); // room: no wait, no chore

    auto waited = std::async(std::launch::async, [&] {
        return handoffWaitForBacklog(maxWaitingBlocks, stop[0], threeChores);
    });
    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(chores.load(), 4); // three done, then the one that said there was none
    blockDoneNotify();
    EXPECT_TRUE(waited.get());

    // A chore that never runs out does not hold a stop up.
    waited = std::async(std::launch::async, [&] {
        return handoffWaitForBacklog(maxWaitingBlocks + 1, stop[0], [] {
            std::this_thread::sleep_for(1ms);
            return true;
        });
    });
    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
    ASSERT_EQ(::write(stop[1], "", 1), 1);
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(waited.get());
    ::close(stop[0]);
    ::close(stop[1]);
    handoffEnd();
    handoffFreeQueue();

    // The consumer: chores after a batch, until something is queued (here by a chore itself):
    // the next block, which is the next batch, or the end.
    handoffInit();
    QueueElement* tail = handoffAppend(firstRawDataQueue, "a", 1, 1);
    std::mutex eventsMutex;
    std::vector<std::string> events;
    const auto note = [&](std::string event) {
        const std::lock_guard<std::mutex> lock(eventsMutex);
        events.push_back(std::move(event));
    };
    int consumerChores = 0;
    handoffConsume([&](std::span<const HandedBlock> blocks,
                       bool) { note(std::string("batch ") + blocks.front().name); },
                   [&] {
                       ++consumerChores;
                       note("chore");
                       if (consumerChores == 2) {
                           tail = handoffAppend(tail, "b", 1, 2);
                       } else if (consumerChores == 4) {
                           handoffEnd();
                       }
                       return consumerChores < 6;
                   });
    EXPECT_EQ(events,
              (std::vector<std::string>{"batch a", "chore", "chore", "batch b", "chore", "chore"}));
    EXPECT_EQ(firstRawDataQueue, nullptr);
}

} // namespace

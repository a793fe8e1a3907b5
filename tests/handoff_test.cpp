#include "handoff.hpp"

#include "queue.hpp"

#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Follows the queue as the consumer does and answers the names in the order it met them.
std::vector<std::string> consumeNames() {
    std::vector<std::string> names;
    QueueElement* cursor = firstRawDataQueue;
    for (;;) {
        const HandoffLook look = handoffLook();
        while (QueueElement* next = queueGetNextE(cursor)) {
            queueRmFrstE(cursor);
            cursor = next;
            names.emplace_back(queueGetTabChar(cursor));
            blockDoneNotify();
        }
        if (look.lastPass) {
            break;
        }
        handoffWaitForEvents(look);
    }
    queueRmFrstE(cursor);
    firstRawDataQueue = nullptr;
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
                                 static_cast<int>(expected.back().size()));
            if (i % 50 == 49) {
                std::this_thread::sleep_for(1ms);
            }
        }
        handoffEnd();
        ASSERT_EQ(consumed.get(), expected);
        EXPECT_EQ(cptBlocksDone.load(), 200u);
        EXPECT_FALSE(rawDataWriteFlag.load());
    }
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

} // namespace

#include "syncWorker.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(SyncWorker, RunsEachJobOnItsThreadOneAfterAnother) {
    SyncWorker worker;
    EXPECT_TRUE(worker.done()); // nothing started
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<int> order;
    std::thread::id ranOn;
    std::atomic<bool> firstDone{false};
    worker.start([&] {
        ranOn = std::this_thread::get_id();
        released.wait();
        order.push_back(1);
        firstDone = true;
    });
    EXPECT_FALSE(worker.done());
    // A second job waits for the first: start returns once the first has finished.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release.set_value();
    });
    worker.start([&] { order.push_back(2); });
    EXPECT_TRUE(firstDone.load());
    worker.wait();
    EXPECT_TRUE(worker.done());
    releaser.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(SyncWorker, BlocksEverySignalAndStartsAgainAfterAStop) {
    SyncWorker worker;
    bool blocked = false;
    worker.start([&] {
        sigset_t mask;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        blocked = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1 &&
                  sigismember(&mask, SIGWINCH) == 1;
    });
    worker.stop();
    EXPECT_TRUE(blocked);
    // The caller's own mask is as it was.
    sigset_t mine;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mine);
    EXPECT_EQ(sigismember(&mine, SIGINT), 0);
    std::atomic<int> runs{0};
    worker.start([&] { ++runs; });
    worker.start([&] { ++runs; });
    worker.wait();
    EXPECT_EQ(runs.load(), 2);
    worker.stop();
    worker.stop(); // twice, and a destructor after it: nothing left to end
}

TEST(SyncWorker, WithoutAThreadTheJobRunsOnTheCaller) {
    // A child with no process to spare: root gives up its rights first, since the limit does not
    // hold for it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(2);
        }
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) {
            ::_exit(2);
        }
        SyncWorker worker;
        std::thread::id ranOn;
        worker.start([&] { ranOn = std::this_thread::get_id(); });
        const bool here = ranOn == std::this_thread::get_id() && worker.done();
        worker.wait(); // nothing to wait for
        ::_exit(here ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the child could not drop its limits";
}

} // namespace

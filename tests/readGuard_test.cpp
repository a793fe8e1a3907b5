#include "readGuard.hpp"

#include <cerrno>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
};

// A read with nothing to read, its writer still there, would wait for ever: guarded, it gives way
// with EINTR, again and again, in the thread that reads while another waits for it; a read with
// bytes brings them, and one at the end finds the end.
TEST(ReadGuard, ReadLeftWaitingGivesWayBytesAndEndsDoNot) {
    Pipe pipe;
    ReadGuard guard;
    char buffer[64];
    auto reader = std::async(std::launch::async, [&] {
        std::vector<ssize_t> got;
        for (int i = 0; i < 3; ++i) {
            got.push_back(readGuardRead(guard, pipe.fds[0], buffer, sizeof buffer));
            got.push_back(got.back() < 0 ? errno : 0);
        }
        return got;
    });
    if (reader.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ASSERT_EQ(::write(pipe.fds[1], "x", 1), 1); // let the test end
        ADD_FAILURE() << "the read was not interrupted";
        reader.get();
        return;
    }
    EXPECT_EQ(reader.get(), (std::vector<ssize_t>{-1, EINTR, -1, EINTR, -1, EINTR}));

    ASSERT_EQ(::write(pipe.fds[1], "abc", 3), 3);
    EXPECT_EQ(readGuardRead(guard, pipe.fds[0], buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    ::close(pipe.fds[1]);
    pipe.fds[1] = -1;
    EXPECT_EQ(readGuardRead(guard, pipe.fds[0], buffer, sizeof buffer), 0);
}

} // namespace

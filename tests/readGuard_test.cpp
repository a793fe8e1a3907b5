#include "readGuard.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A descriptor to read from and one to write to it: a pipe, or a pseudo-terminal in raw mode.
struct Channel {
    int readFd = -1;
    int writeFd = -1;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    explicit Channel(bool terminal) {
        if (!terminal) {
            int fds[2];
            EXPECT_EQ(::pipe(fds), 0);
            readFd = fds[0];
            writeFd = fds[1];
            return;
        }
        writeFd = ::posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(writeFd, 0);
        EXPECT_EQ(::grantpt(writeFd), 0);
        EXPECT_EQ(::unlockpt(writeFd), 0);
        readFd = ::open(::ptsname(writeFd), O_RDWR | O_NOCTTY); // blocking, as a shell's
        EXPECT_GE(readFd, 0);
        termios raw{};
        EXPECT_EQ(::tcgetattr(readFd, &raw), 0);
        ::cfmakeraw(&raw);
        EXPECT_EQ(::tcsetattr(readFd, TCSANOW, &raw), 0);
    }
    ~Channel() {
        ::close(readFd);
        ::close(writeFd);
    }
};

// A read with nothing to read, its writer still there, would wait for ever. Guarded, it gives
// way, again and again, in the thread that reads while another waits for it: at once with EAGAIN
// where the kernel can fail such a read (a pipe), else with EINTR from the timer (a terminal).
// A read with bytes brings them, on a terminal through the timer still.
TEST(ReadGuard, ReadLeftWaitingGivesWayAndBytesComeThrough) {
    struct Case {
        bool terminal;
        int giveWay;
    };
    for (const Case& c : {Case{false, EAGAIN}, Case{true, EINTR}}) {
        SCOPED_TRACE(c.terminal ? "a terminal" : "a pipe");
        Channel channel(c.terminal);
        ReadGuard guard;
        char buffer[64];
        auto reader = std::async(std::launch::async, [&] {
            std::vector<ssize_t> got;
            for (int i = 0; i < 3; ++i) {
                got.push_back(readGuardRead(guard, channel.readFd, buffer, sizeof buffer));
                got.push_back(got.back() < 0 ? errno : 0);
            }
            return got;
        });
        if (reader.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ASSERT_EQ(::write(channel.writeFd, "x", 1), 1); // let the test end
            ADD_FAILURE() << "the read was not interrupted";
            reader.get();
            continue;
        }
        EXPECT_EQ(reader.get(),
                  (std::vector<ssize_t>{-1, c.giveWay, -1, c.giveWay, -1, c.giveWay}));
        // Only a read that gave way by itself lets the caller read without counting first.
        EXPECT_EQ(guard.failsAtOnce, c.giveWay == EAGAIN);

        ASSERT_EQ(::write(channel.writeFd, "abc", 3), 3);
        std::string got;
        for (int tries = 0; got.size() < 3 && tries < 1000; ++tries) {
            const ssize_t n = readGuardRead(guard, channel.readFd, buffer, sizeof buffer);
            if (n > 0) {
                got.append(buffer, static_cast<std::size_t>(n));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1)); // still on its way
            }
        }
        EXPECT_EQ(got, "abc");
        EXPECT_EQ(guard.failsAtOnce, c.giveWay == EAGAIN);
    }
}

// The end of a pipe is an end, not a read that gives way.
TEST(ReadGuard, EndOfAPipeReadsAsTheEnd) {
    Channel channel(false);
    ReadGuard guard;
    char buffer[8];
    ASSERT_EQ(::write(channel.writeFd, "z", 1), 1);
    ::close(channel.writeFd);
    channel.writeFd = -1;
    EXPECT_EQ(readGuardRead(guard, channel.readFd, buffer, sizeof buffer), 1);
    EXPECT_EQ(readGuardRead(guard, channel.readFd, buffer, sizeof buffer), 0);
}

} // namespace

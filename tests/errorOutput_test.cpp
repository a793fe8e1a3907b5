#include "errorOutput.hpp"

#include "testUtil.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// Puts the program name back for the tests that follow, however the test ends.
struct ScopedProgram {
    explicit ScopedProgram(std::string_view name) { errorOutputSetProgram(name); }
    ~ScopedProgram() { errorOutputSetProgram("captorpipe"); }
    ScopedProgram(const ScopedProgram&) = delete;
    ScopedProgram& operator=(const ScopedProgram&) = delete;
};

TEST(ErrorOutput, MessagesNameTheProgram) {
    {
        testUtil::StderrCapture err;
        reportFileError("rawData.csv", ENOENT);
        EXPECT_EQ(err.release(), "captorpipe: rawData.csv: No such file or directory\n");
    }
    ScopedProgram program("captorsim");
    testUtil::StderrCapture err;
    reportFileError("standard output", ENOSPC);
    reportError("--records wants a whole number");
    EXPECT_EQ(err.release(), "captorsim: standard output: No space left on device\n"
                             "captorsim: --records wants a whole number\n");
}

// A descriptor that takes nothing more (a full pipe, as a held terminal or a stalled logger
// would be) costs at most the wait given, and the rest is dropped.
TEST(ErrorOutput, WriteWithinDropsWhatIsNotTakenInTime) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    const std::string chunk(65536, 'x');
    while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
    }
    EXPECT_FALSE(writeWithin(fds[1], "message\n", 0));
    EXPECT_FALSE(writeWithin(fds[1], "message\n", 50));
    // Room made: it goes through whole.
    char drain[65536];
    while (::read(fds[0], drain, sizeof drain) > 0) {
    }
    EXPECT_TRUE(writeWithin(fds[1], "message\n", 0));
    EXPECT_EQ(::read(fds[0], drain, sizeof drain), 8);

    // A reader gone: EPIPE, dropped, and no SIGPIPE kills the process.
    ::close(fds[0]);
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    EXPECT_FALSE(writeWithin(fds[1], "message\n", 1000));
    std::signal(SIGPIPE, previous);
    ::close(fds[1]);

    // A blocking descriptor is polled first, so that a full one does not hold the caller.
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
    }
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, 0), 0);
    EXPECT_FALSE(writeWithin(fds[1], "message\n", 50));
    ::close(fds[0]);
    ::close(fds[1]);
}

} // namespace

#include "inputLine.hpp"

#include "testUtil.hpp"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using testUtil::TempDir;

TEST(InputLine, StandardSpeedsOnly) {
    for (int baud : {50, 9600, 57600, 115200, 230400, 921600, 4000000}) {
        EXPECT_TRUE(inputLineSpeedKnown(baud)) << baud;
    }
    for (int baud : {0, -1, 1, 9601, 100000, 115201, 4000001}) {
        EXPECT_FALSE(inputLineSpeedKnown(baud)) << baud;
    }
}

TEST(InputLine, KindOfEachInput) {
    TempDir dir;
    const auto file = dir.path / "recording.bin";
    testUtil::writeFile(file, std::string(260, 'x'));
    const auto fifo = dir.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A writer, so that the blocking open of the FIFO returns.
    const pid_t writer = ::fork();
    if (writer == 0) {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        ::sleep(1);
        ::_exit(fd >= 0 ? 0 : 1);
    }
    {
        InputLine line;
        ASSERT_TRUE(inputLineOpenFile(line, file.string()));
        EXPECT_EQ(line.kind, InputKind::regularFile);
        EXPECT_EQ(line.size, 260u);
        EXPECT_EQ(line.name, file.string());
    }
    {
        InputLine line;
        ASSERT_TRUE(inputLineOpenFile(line, fifo.string()));
        EXPECT_EQ(line.kind, InputKind::stream);
        // The open waited for the writer: with it there and no byte yet, a read finds nothing
        // to read rather than an end, and does not wait either.
        EXPECT_NE(::fcntl(line.fd, F_GETFL) & O_NONBLOCK, 0);
        char byte = 0;
        EXPECT_EQ(::read(line.fd, &byte, 1), -1);
        EXPECT_EQ(errno, EAGAIN);
    }
    int status = 0;
    ::waitpid(writer, &status, 0);
    {
        InputLine line;
        errno = 0;
        EXPECT_FALSE(inputLineOpenFile(line, (dir.path / "missing").string()));
        EXPECT_EQ(errno, ENOENT);
        InputLine directory;
        errno = 0;
        EXPECT_FALSE(inputLineOpenFile(directory, dir.path.string()));
        EXPECT_EQ(errno, EISDIR);
    }
}

// A pseudo-terminal opened as FILE is a device line: raw for the run, its settings put back.
TEST(InputLine, DeviceLineRawThenRestored) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    termios before{};
    ASSERT_EQ(::tcgetattr(master, &before), 0);
    {
        InputLine line;
        ASSERT_TRUE(inputLineOpenFile(line, slave));
        // The test process may have a controlling terminal, but this one is not it.
        EXPECT_EQ(line.kind, InputKind::deviceLine);
        EXPECT_NE(::fcntl(line.fd, F_GETFL) & O_NONBLOCK, 0); // its own description
        ASSERT_TRUE(inputLinePrepare(line, 230400));
        termios during{};
        ASSERT_EQ(::tcgetattr(master, &during), 0);
        EXPECT_EQ(during.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
        EXPECT_EQ(during.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT), 0u);
        EXPECT_EQ(during.c_oflag & OPOST, 0u);
        EXPECT_EQ(during.c_cflag & (CSIZE | PARENB | CLOCAL), tcflag_t{CS8 | CLOCAL});
        EXPECT_EQ(during.c_cc[VMIN], 1);
        EXPECT_EQ(during.c_cc[VTIME], 0);
        EXPECT_EQ(::cfgetospeed(&during), B230400);
        // Bytes the terminal would take for control pass through.
        ASSERT_EQ(::write(master, "\x03\x04\r\x11\x13\n", 6), 6);
        char got[6] = {};
        pollfd ready{line.fd, POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 10000), 1);
        ASSERT_EQ(::read(line.fd, got, sizeof got), 6);
        EXPECT_EQ(std::string(got, 6), "\x03\x04\r\x11\x13\n");
    }
    termios after{};
    ASSERT_EQ(::tcgetattr(master, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before));
    ::close(master);
}

// Descriptors 0 to 2 closed in turn, in a child so that the test's own stay as they are.
TEST(InputLine, ClosedStandardDescriptorsGoToDevNull) {
    for (int closed : {0, 1, 2}) {
        SCOPED_TRACE(closed);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(closed);
            const bool stdinClosed = inputLineStandardDescriptors();
            struct stat null {};
            struct stat got {};
            ::stat("/dev/null", &null);
            bool ok = ::fstat(closed, &got) == 0 && got.st_rdev == null.st_rdev &&
                      stdinClosed == (closed == 0);
            // The next file opened lands above them.
            const int next = ::open("/dev/null", O_RDONLY);
            ok = ok && next > 2;
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

} // namespace

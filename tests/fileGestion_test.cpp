#include "fileGestion.hpp"

#include "testUtil.hpp"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

using testUtil::readFile;
using testUtil::writeFile;

std::string printfFixed(double value) {
    char text[400];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

TEST(FileGestion, FixedMatchesPrintf) {
    const double values[] = {0.0,
                             -0.0,
                             1.0,
                             2.5,
                             -3.0,
                             3.992,
                             250.5,
                             0.0078125, // halfway at six decimals: ties go to even
                             0.0234375,
                             -0.0000005,
                             1e-7,
                             -1e-7,
                             123456789.123456789,
                             70368744177664.0 * 499 * 0.004 * 0.5,
                             1e20,
                             -1e300,
                             std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    for (double value : values) {
        std::string text;
        appendFixed(text, value);
        EXPECT_EQ(text, printfFixed(value)) << value;
    }
}

TEST(FileGestion, FixedIgnoresTheLocale) {
    // A locale with a decimal comma, compiled for the test when the system has none.
    testUtil::TempDir dir;
    if (std::setlocale(LC_ALL, "fr_FR.UTF-8") == nullptr) {
        const std::string build =
            "localedef -i fr_FR -f UTF-8 " + (dir.path / "fr").string() + " >/dev/null 2>&1";
        if (std::system(build.c_str()) != 0) {
            GTEST_SKIP() << "no locale with a decimal comma can be made here";
        }
        ::setenv("LOCPATH", dir.path.c_str(), 1);
        ASSERT_NE(std::setlocale(LC_ALL, "fr"), nullptr);
    }
    ASSERT_EQ(printfFixed(2.5), "2,500000"); // the locale is in force
    std::string text;
    appendFixed(text, 2.5);
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
    EXPECT_EQ(text, "2.500000");
}

// Puts the program name back for the tests that follow, however the test ends.
struct ScopedProgram {
    explicit ScopedProgram(std::string_view name) { errorOutputSetProgram(name); }
    ~ScopedProgram() { errorOutputSetProgram("captorpipe"); }
    ScopedProgram(const ScopedProgram&) = delete;
    ScopedProgram& operator=(const ScopedProgram&) = delete;
};

TEST(FileGestion, MessagesNameTheProgram) {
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

TEST(FileGestion, DescriptorMovesAndReleases) {
    FileDescriptor first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(first.fd, 0);
    const int fd = first.fd;
    FileDescriptor second(std::move(first));
    EXPECT_EQ(first.fd, -1);
    EXPECT_EQ(second.fd, fd);

    // Taking another closes the one held.
    FileDescriptor third(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(third.fd, 0);
    const int replaced = third.fd;
    third = std::move(second);
    EXPECT_EQ(third.fd, fd);
    EXPECT_EQ(::fcntl(replaced, F_GETFD), -1);

    // Released, it outlives its owner.
    int released = -1;
    {
        FileDescriptor owner(std::move(third));
        released = owner.release();
        EXPECT_EQ(owner.fd, -1);
    }
    EXPECT_EQ(released, fd);
    EXPECT_NE(::fcntl(released, F_GETFD), -1);
    EXPECT_EQ(::close(released), 0);
}

TEST(FileGestion, WriteAllAndCloseKeepsTheFirstError) {
    testUtil::TempDir dir;
    const auto path = dir.path / "lines.csv";
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    ASSERT_GE(file.fd, 0);
    EXPECT_TRUE(writeAllAndClose(file, "1 , 2\n"));
    EXPECT_EQ(file.fd, -1);
    EXPECT_EQ(readFile(path), "1 , 2\n");

    FileDescriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_GE(full.fd, 0);
    errno = 0;
    EXPECT_FALSE(writeAllAndClose(full, "1 , 2\n"));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(full.fd, -1);

    // A write that failed keeps its errno whatever the close does; a close that fails after a
    // good write gives its own.
    FileDescriptor notOpen(1 << 20);
    errno = EFBIG;
    EXPECT_FALSE(closeKeepingError(notOpen, false));
    EXPECT_EQ(errno, EFBIG);
    FileDescriptor notOpenEither(1 << 20);
    errno = 0;
    EXPECT_FALSE(closeKeepingError(notOpenEither, true));
    EXPECT_EQ(errno, EBADF);
}

struct InTempDir : testing::Test {
    testUtil::TempDir dir;
    testUtil::ScopedChdir cd{dir.path};
};

using WriteDataInFile = InTempDir;

TEST_F(WriteDataInFile, AppendsOneLinePerCall) {
    const double three[] = {1.0, 2.5, -3.0};
    EXPECT_TRUE(writeDataInFile("averageData.csv", three, 3));
    const double one[] = {0.25};
    EXPECT_TRUE(writeDataInFile("averageData.csv", one, 1));
    EXPECT_EQ(readFile("averageData.csv"), "1.000000 , 2.500000 , -3.000000\n0.250000\n");

    EXPECT_TRUE(writeDataInFile("empty.csv", one, 0));
    EXPECT_TRUE(std::filesystem::exists("empty.csv"));
    EXPECT_EQ(readFile("empty.csv"), "");
}

TEST_F(WriteDataInFile, ReportsAFileItCannotWrite) {
    std::filesystem::create_directory("directory.csv");
    // Nobody reads it: an open that waited for a reader would never return.
    ASSERT_EQ(::mkfifo("fifo.csv", 0666), 0);
    struct Case {
        const char* file;
        const char* message;
    };
    const Case cases[] = {
        {"directory.csv", "captorpipe: directory.csv: Is a directory\n"},
        {"fifo.csv", "captorpipe: fifo.csv: a FIFO or a socket; result lines are only written to "
                     "files\n"},
        {"/dev/full", "captorpipe: /dev/full: No space left on device\n"},
    };
    const double values[] = {1.0, 2.0};
    for (const Case& c : cases) {
        testUtil::StderrCapture err;
        EXPECT_FALSE(writeDataInFile(c.file, values, 2));
        EXPECT_EQ(err.release(), c.message);
    }
    // A device that takes the line is written as a file would be.
    EXPECT_TRUE(writeDataInFile("/dev/null", values, 2));
}

using ClearRawData = InTempDir;

TEST_F(ClearRawData, DropsReadsOfAtMost255Characters) {
    const std::string longLine = std::string(300, 'x') + "\n"; // two reads
    const std::string content = "a\nb\n" + longLine + "c\n";
    struct Case {
        int drop;
        std::string rest;
    };
    const Case cases[] = {
        {-1, content},
        {0, content},
        {1, "b\n" + longLine + "c\n"},
        {3, std::string(45, 'x') + "\nc\n"},
        {4, "c\n"},
        {10, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drop);
        writeFile("rawData.csv", content);
        EXPECT_TRUE(clearRawData(c.drop));
        EXPECT_EQ(readFile("rawData.csv"), c.rest);
        EXPECT_FALSE(std::filesystem::exists("newFile.csv"));
    }
}

TEST_F(ClearRawData, MissingFileLeavesEverythingAsItWas) {
    testUtil::StderrCapture err;
    errno = 0;
    EXPECT_FALSE(clearRawData(1));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(err.release(), ""); // nothing said: the caller decides
    EXPECT_FALSE(std::filesystem::exists("rawData.csv"));
    EXPECT_FALSE(std::filesystem::exists("newFile.csv"));
}

// A descriptor that takes nothing more (a full pipe, as a held terminal or a stalled logger
// would be) costs at most the wait given, and the rest is dropped.
TEST(FileGestion, WriteWithinDropsWhatIsNotTakenInTime) {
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

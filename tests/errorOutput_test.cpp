#include "errorOutput.hpp"

#include "testUtil.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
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

namespace {

// Names as messages and the SVG show them: control bytes, C1 controls and bytes that are not
// UTF-8 escaped byte by byte, a backslash doubled, the rest kept.
TEST(ErrorOutput, EscapeNameTable) {
    struct Case {
        std::string name, shown;
    };
    const Case cases[] = {
        {"averageData.csv", "averageData.csv"},
        {"é 日本 😀 <&\">", "é 日本 😀 <&\">"},
        {"../evil\x1b]0;pwned\x07\x1b[2J\nfake line.bin",
         "../evil\\x1b]0;pwned\\x07\\x1b[2J\\x0afake line.bin"},
        {std::string("nul\0tab\tdel\x7f", 12), "nul\\x00tab\\x09del\\x7f"},
        {"bad\xff\xfe.csv", "bad\\xff\\xfe.csv"},
        {"csi \xc2\x9b"
         "2J, nbsp \xc2\xa0",
         "csi \\xc2\\x9b2J, nbsp \xc2\xa0"},
        {"cut \xe6\x97", "cut \\xe6\\x97"}, // a sequence cut short
        {"overlong \xc0\xaf, surrogate \xed\xa0\x80",
         "overlong \\xc0\\xaf, surrogate \\xed\\xa0\\x80"},
        {"a\\x1b", "a\\\\x1b"}, // a backslash cannot pass for an escape
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(escapeName(c.name), c.shown);
        EXPECT_LE(escapeName(c.name).size(), 4 * c.name.size());
    }
}

// The word a message gives for a command names the same bytes once the shell has read it, and
// carries no control byte itself.
TEST(ErrorOutput, ShellQuotedWordsGiveTheNameBack) {
    const std::string names[] = {
        "recording.bin",
        "/data/my run.bin",
        "it's here",
        "$(rm -rf ~); `x` ${HOME} *?[a]",
        "line\nfeed and \x1b[2J",
        "back\\slash and 'quote'",
        "é 日本.bin",
        "bad\xff.bin",
        "-starts-with-dash",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(escapeName(name));
        const std::string word = shellQuoted(name);
        for (char c : word) {
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
        }
        std::string out;
        const testUtil::TempDir dir;
        testUtil::writeFile(dir.path / "word.sh", "printf %s " + word + "\n");
        FILE* shell = ::popen(("bash " + (dir.path / "word.sh").string()).c_str(), "r");
        ASSERT_NE(shell, nullptr);
        char buffer[256];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, shell)) > 0;) {
            out.append(buffer, got);
        }
        EXPECT_EQ(::pclose(shell), 0);
        EXPECT_EQ(out, name);
    }
    EXPECT_EQ(shellQuoted("plain/name.bin"), "plain/name.bin");
}

TEST(ErrorOutput, MessagesEscapeTheNamesTheyHold) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    reportFileError("evil\x1b[2J\nname", "No such file or directory");
    reportError("--baud: r\xff.bin is not a terminal");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fds[1]);
    EXPECT_EQ(processReadToEnd(fds[0]),
              "captorpipe: evil\\x1b[2J\\x0aname: No such file or directory\n"
              "captorpipe: --baud: r\\xff.bin is not a terminal\n");
    ::close(fds[0]);
}

} // namespace

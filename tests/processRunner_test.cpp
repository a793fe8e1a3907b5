// The process runner the end-to-end tests stand on: what it gives a child and what it reports
// back, failures included, so that a fault of its own cannot pass for one of the programs.
#include "processRunner.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <string>

namespace {

ProcessExit runShell(const std::string& script, ProcessSetup setup, Process& child) {
    setup.argv = {"/bin/sh", "-c", script};
    processStart(child, setup);
    return processWait(child, 60000);
}

TEST(ProcessRunner, GivesInputAndCapturesOutputAndStatus) {
    ProcessSetup setup;
    setup.in = processStream(StreamKind::bytes);
    setup.input = "one record\nand another";
    setup.inputPiece = 3;
    setup.out = processStream(StreamKind::capture);
    setup.err = processStream(StreamKind::capture);
    setup.environment = {"CAPTOR_TEST=set"};
    Process child;
    const ProcessExit exit =
        runShell("cat; printf '%s' \"$CAPTOR_TEST\" >&2; exit 3", setup, child);
    EXPECT_EQ(exit.status, 3);
    EXPECT_EQ(processOutput(child, 1), "one record\nand another");
    EXPECT_EQ(processOutput(child, 2), "set");
}

// Each way a child can fail shows as such, not as a success.
TEST(ProcessRunner, ReportsWhatWentWrong) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::filesystem::path cwd;
        int status;
    };
    const Case cases[] = {
        {"no such program", {"/nonexistent/program"}, {}, 127},
        {"no such working directory", {"/bin/true"}, "/nonexistent/directory", 126},
        {"a non-zero exit", {"/bin/sh", "-c", "exit 9"}, {}, 9},
        {"a signal", {"/bin/sh", "-c", "kill -TERM $$"}, {}, 128 + SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessSetup setup;
        setup.argv = c.argv;
        setup.cwd = c.cwd;
        setup.err = processStream(StreamKind::null);
        Process child;
        processStart(child, setup);
        EXPECT_EQ(processWait(child, 60000).status, c.status);
    }

    // Past its limit a child is killed, and says so apart from any status it could give.
    ProcessSetup setup;
    setup.argv = {"/bin/sleep", "60"};
    Process child;
    processStart(child, setup);
    EXPECT_EQ(processWait(child, 50).status, -2);
}

TEST(ProcessRunner, SetsUpDescriptorsAndSignalsAsAShellWould) {
    // A closed standard input cannot be duplicated; /dev/null can.
    const char* const readsStdin = "exec 3<&0";
    for (auto [kind, status] : {std::pair{StreamKind::closed, false}, {StreamKind::null, true}}) {
        ProcessSetup setup;
        setup.in = processStream(kind);
        setup.err = processStream(StreamKind::null);
        Process child;
        EXPECT_EQ(runShell(readsStdin, setup, child).status == 0, status);
    }
    // An ignored signal stays ignored; otherwise it has its default action.
    for (bool ignored : {true, false}) {
        ProcessSetup setup;
        if (ignored) {
            setup.ignoredSignals = {SIGTERM};
        }
        Process child;
        EXPECT_EQ(runShell("kill -TERM $$; exit 0", setup, child).status,
                  ignored ? 0 : 128 + SIGTERM);
    }
}

} // namespace

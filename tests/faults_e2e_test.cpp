// The built captorpipe under what a user's machine does to it: kills at any moment and a start
// again, a second instance, full file systems, size and descriptor limits, read errors, no
// consumer thread, a FIFO where a result file should be. After each, what is on disk is counted:
// every completed block has its two result lines, in step and in order, or its raw data file is
// still there and the next start analyses it.
#include "settings.hpp"
#include "testUtil.hpp"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using testUtil::haveStrace;
using testUtil::Layout;
using testUtil::lines;
using testUtil::pipeBin;
using testUtil::readFile;
using testUtil::run;
using testUtil::RunOptions;
using testUtil::simulate;

const std::size_t blockRecords = static_cast<std::size_t>(nRow);
constexpr std::size_t recordBytes = rawRecordSize;

struct Results {
    std::vector<std::string> powers;
    std::vector<std::string> averages;
    /// The block index's line and block columns, which do not depend on when a block was read.
    std::vector<std::string> index = {};
    /// The band power file's lines, its header first.
    std::vector<std::string> bands = {};
};

std::vector<std::string> indexColumns(const std::string& text) {
    std::vector<std::string> kept;
    for (const std::string& line : lines(text)) {
        const auto fields = testUtil::split(line, ',');
        kept.push_back(fields.size() < 3 ? line : fields[0] + "," + fields[2]);
    }
    return kept;
}

Results resultsOf(const fs::path& work) {
    return {lines(readFile(work / "powerData.csv")), lines(readFile(work / "averageData.csv")),
            indexColumns(readFile(work / "blockIndex.csv")),
            lines(readFile(work / "bandPower.csv"))};
}

// The result lines of an uninterrupted run of input.
Results referenceResults(const std::string& input) {
    Layout layout;
    const auto result = testUtil::runPipe(layout, input);
    EXPECT_EQ(result.status, 0) << result.err;
    return resultsOf(layout.work);
}

std::vector<std::string> firstLines(const std::vector<std::string>& all, std::size_t count) {
    return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(count, all.size()))};
}

// The index has its header and then one line per result line, in block order.
void expectIndexInStep(const Results& got, const Results& reference) {
    if (got.powers.empty()) {
        return;
    }
    EXPECT_EQ(got.index, firstLines(reference.index, got.powers.size() + 1));
    EXPECT_EQ(got.bands, firstLines(reference.bands, got.powers.size() + 1));
}

// The same for lines that more than one run made: a run that goes on from a cut replay's place
// is a run of its own, whose blocks are numbered from 1 again. Every result line has its index
// line, and each run's blocks follow one another from 1.
void expectIndexInStepAcrossRuns(const fs::path& work, std::size_t resultLines) {
    const std::vector<std::string> index = lines(readFile(work / "blockIndex.csv"));
    ASSERT_EQ(index.size(), resultLines + 1);
    std::string run;
    long block = 0;
    for (std::size_t line = 1; line < index.size(); ++line) {
        const auto fields = testUtil::split(index[line], ',');
        ASSERT_GE(fields.size(), 3u) << index[line];
        EXPECT_EQ(fields[0], std::to_string(line));
        if (fields[1] != run) {
            run = fields[1];
            block = 0;
        }
        EXPECT_EQ(fields[2], std::to_string(++block)) << index[line];
    }
}

bool isCompleteBlock(const fs::path& path) {
    const std::string text = readFile(path);
    return !text.empty() && text.back() == '\n' && lines(text).size() == blockRecords;
}

// Every line of a result file is whole: 8 values and a line feed.
void expectWholeLines(const fs::path& path) {
    const std::string text = readFile(path);
    ASSERT_TRUE(text.empty() || text.back() == '\n') << path;
    for (const std::string& line : lines(text)) {
        EXPECT_EQ(testUtil::split(line, ',').size(), 8u) << path << ": " << line;
    }
}

// The promise after a failed run: the result files are in step and hold the reference's first
// lines, and each completed block that has no line is still on disk, complete.
void expectNoBlockLost(const Layout& layout, const Results& reference, std::size_t completed) {
    expectWholeLines(layout.work / "powerData.csv");
    expectWholeLines(layout.work / "averageData.csv");
    const Results got = resultsOf(layout.work);
    EXPECT_EQ(got.powers, firstLines(reference.powers, got.powers.size()));
    EXPECT_EQ(got.averages, firstLines(reference.averages, got.powers.size()));
    std::size_t kept = 0;
    for (const std::string& name : testUtil::listFiles(layout.raw)) {
        kept += isCompleteBlock(layout.raw / name);
    }
    EXPECT_EQ(got.powers.size() + kept, completed);
    expectIndexInStep(got, reference);
}

// A start on empty input, after whatever happened before: it must end with the lines of an
// uninterrupted run, as many as the blocks completed. What is left is the unfinished block, and
// the empty RawData1.csv of the start itself.
void expectRecovered(const Layout& layout, const Results& reference, std::size_t atLeast = 0) {
    const auto restart = testUtil::runPipe(layout, "");
    EXPECT_EQ(restart.status, 0) << restart.err;
    const Results got = resultsOf(layout.work);
    EXPECT_GE(got.powers.size(), atLeast);
    EXPECT_EQ(got.powers, firstLines(reference.powers, got.powers.size()));
    EXPECT_EQ(got.averages, firstLines(reference.averages, got.powers.size()));
    expectIndexInStep(got, reference);
    const std::string unfinished = "RawData" + std::to_string(got.powers.size() + 1) + ".csv";
    for (const std::string& name : testUtil::listFiles(layout.raw)) {
        EXPECT_TRUE(name == unfinished || name == "RawData1.csv") << name;
        EXPECT_FALSE(isCompleteBlock(layout.raw / name)) << name;
    }
}

// captorpipe under strace, which injects a fault in the calls on path (relative to the work
// directory; empty: every call). LeakSanitizer cannot run under ptrace.
testUtil::RunResult runTraced(const Layout& layout, const std::string& path,
                              const std::vector<std::string>& straceArgs, RunOptions options) {
    std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null"};
    if (!path.empty()) {
        // Calls on a descriptor match by its absolute path, calls on a name by the name given.
        argv.insert(argv.end(), {"-P", path, "-P",
                                 fs::absolute(layout.work / path).lexically_normal().string()});
    }
    argv.insert(argv.end(), straceArgs.begin(), straceArgs.end());
    argv.push_back(pipeBin);
    options.cwd = layout.work;
    options.environment.push_back("ASAN_OPTIONS=detect_leaks=0:halt_on_error=1");
    testUtil::RunResult result = run(argv, options);
    // strace's own notes are not the program's.
    std::string err;
    for (const std::string& line : lines(result.err)) {
        if (line.rfind("/usr/bin/strace: ", 0) != 0) {
            err += line + "\n";
        }
    }
    result.err = err;
    return result;
}

TEST(Crash, KillAtRandomMomentsThenStartAgain) {
    const std::string input = simulate({"--records", "12345"});
    const Results reference = referenceResults(input);
    ASSERT_EQ(reference.powers.size(), 24u);
    testUtil::atRandomMoments(6, 500, "killed", [&](int millis) {
        Layout layout;
        RunOptions options = testUtil::pacedFeed(layout, input);
        options.stopSignal = SIGKILL;
        options.stopAfterFile = layout.raw / ".captorpipe-state"; // it has started
        options.stopAfterMillis = millis;
        const auto killed = run({pipeBin}, options);
        EXPECT_EQ(killed.status, 128 + SIGKILL);
        expectRecovered(layout, reference);
    });
}

TEST(Crash, KillInEachWindowOfABlocksFinish) {
    if (!haveStrace()) {
        GTEST_SKIP() << "needs /usr/bin/strace";
    }
    const std::string input = simulate({"--records", "3123"});
    const Results reference = referenceResults(input);
    struct Case {
        const char* window;
        const char* path; // relative to the work directory
        const char* call;
        int when;
        // The lines block 3 has when the kill lands.
        std::size_t powers;
        std::size_t averages;
    };
    // The blocks come one at a time, so that each is a batch of its own. strace counts calls per
    // thread: the consumer writes two records a block, so block 3's are its fifth and sixth
    // pwrite; each result file's third write and sync are block 3's.
    const Case cases[] = {
        {"before its record", "../RawDataFiles/.captorpipe-state", "pwrite64", 5, 2, 2},
        {"before its power line", "powerData.csv", "write", 3, 2, 2},
        {"between its two lines", "averageData.csv", "write", 3, 3, 2},
        {"between its average line and its index line", "blockIndex.csv", "write", 3, 3, 3},
        {"before its lines are synced", "powerData.csv", "fdatasync", 3, 3, 3},
        {"before the record that says they are", "../RawDataFiles/.captorpipe-state", "pwrite64", 6,
         3, 3},
        // Deleted relative to the folder's descriptor: the name is what matches.
        {"before its raw data file is deleted", "RawData3.csv", "unlinkat", 1, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window);
        Layout layout;
        RunOptions options;
        options.input = input;
        options.piece = blockRecords * recordBytes;
        options.pauseMicros = 300000;
        const auto killed = runTraced(
            layout, c.path,
            {"-e", "inject=" + std::string(c.call) + ":signal=KILL:when=" + std::to_string(c.when)},
            options);
        EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
        const Results atKill = resultsOf(layout.work);
        EXPECT_EQ(atKill.powers.size(), c.powers);
        EXPECT_EQ(atKill.averages.size(), c.averages);
        expectRecovered(layout, reference, 3);
    }
}

TEST(Crash, ACutReplayGoesOnFromTheOffsetItNames) {
    if (!haveStrace()) {
        GTEST_SKIP() << "needs /usr/bin/strace";
    }
    // Sync markers make a block's bytes differ from 500 records' worth. strace counts calls per
    // thread: the consumer writes the first record and the end's, the thread that syncs the
    // groups one record for each. 1,000 blocks make at least three groups synced (a group takes
    // up to 320 blocks), so that its third record always comes.
    const std::string input = simulate({"--records", "500123", "--sync-every", "7"});
    const Results reference = referenceResults(input);
    struct Case {
        int when;
        bool rowsLost;
        // A start in between whose lines cannot be written (a full disk): it leaves a record
        // of its own, which must still know where the replay's lines end.
        bool failedStart;
    };
    for (const auto& [when, rowsLost, failedStart] :
         {Case{2, true, false}, {3, true, false}, {2, false, false}, {2, false, true}}) {
        SCOPED_TRACE("killed at the group syncs' state write " + std::to_string(when) +
                     (rowsLost ? ", its raw rows lost" : ", its raw rows kept") +
                     (failedStart ? ", then a start that could not write its lines" : ""));
        Layout layout;
        // The state file is there: the start writes it once, and the kill lands in the run's
        // records.
        ASSERT_EQ(testUtil::runPipe(layout, "").status, 0);
        const fs::path recording = layout.path / "recording.bin";
        testUtil::writeFile(recording, input);
        RunOptions options;
        options.cwd = layout.work;
        options.environment.push_back("ASAN_OPTIONS=detect_leaks=0:halt_on_error=1");
        const fs::path state = layout.raw / ".captorpipe-state";
        const auto killed =
            run({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P", state.string(), "-e",
                 "inject=pwrite64:signal=KILL:when=" + std::to_string(when), pipeBin,
                 recording.string()},
                options);
        ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
        // A power cut takes a replay's unsynced raw rows with it; a kill leaves them, and the
        // start analyses the complete ones, past what the record knew.
        for (const std::string& name : testUtil::listFiles(layout.raw)) {
            if (rowsLost) {
                fs::resize_file(layout.raw / name, 0);
            }
        }
        if (failedStart) {
            const fs::path power = layout.work / "powerData.csv";
            const auto full = run({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P",
                                   power.string(), "-e", "inject=write:error=ENOSPC", pipeBin},
                                  options);
            ASSERT_EQ(full.status, 74) << full.err;
        }
        const auto restart = testUtil::runPipe(layout, "");
        ASSERT_EQ(restart.status, 0) << restart.err;
        const std::string marker = "; go on with:\ntail -c +";
        const std::size_t at = restart.err.find(marker);
        ASSERT_NE(at, std::string::npos) << restart.err;
        EXPECT_EQ(restart.err.rfind("captorpipe: " + recording.string() +
                                        ": a replay cut short: "
                                        "its lines end with block ",
                                    0),
                  0u)
            << restart.err;
        EXPECT_EQ(restart.err.find("twice"), std::string::npos) << restart.err;
        const std::size_t from = std::stoul(restart.err.substr(at + marker.size()));
        ASSERT_GE(from, 1u);
        const Results prefix = resultsOf(layout.work);
        EXPECT_EQ(prefix.powers, firstLines(reference.powers, prefix.powers.size()));
        // Going on from there gives every block its lines once.
        const auto rest = testUtil::runPipe(layout, input.substr(from - 1));
        ASSERT_EQ(rest.status, 0) << rest.err;
        const Results got = resultsOf(layout.work);
        EXPECT_EQ(got.powers, reference.powers);
        EXPECT_EQ(got.averages, reference.averages);
    }
}

// A replay that a full raw folder, or a failing disk, stops before its input ends: the run and
// the next start name the place, and going on from it gives every block its lines once.
TEST(Crash, AReplayStoppedByItsRawFolderNamesThePlace) {
    if (!haveStrace()) {
        GTEST_SKIP() << "needs /usr/bin/strace";
    }
    const std::string input = simulate({"--records", "20000"});
    const Results reference = referenceResults(input);
    for (const char* error : {"ENOSPC", "EIO"}) {
        SCOPED_TRACE(error);
        Layout layout;
        const fs::path recording = layout.path / "recording.bin";
        testUtil::writeFile(recording, input);
        RunOptions options;
        options.cwd = layout.work;
        options.environment.push_back("ASAN_OPTIONS=detect_leaks=0:halt_on_error=1");
        const fs::path raw = layout.raw / "RawData13.csv";
        const auto stopped =
            run({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P", raw.string(), "-e",
                 "inject=write:error=" + std::string(error), pipeBin, recording.string()},
                options);
        ASSERT_EQ(stopped.status, 74) << stopped.err;
        const std::string marker = "; go on with:\ntail -c +";
        const std::size_t at = stopped.err.find(marker);
        ASSERT_NE(at, std::string::npos) << stopped.err;
        const std::string command = stopped.err.substr(stopped.err.rfind('\n', at) + 1);
        EXPECT_EQ(command, "captorpipe: " + recording.string() +
                               ": a replay cut short: its lines end with block 12, at byte " +
                               std::to_string(12 * 500 * 26) + " of the input; go on with:\n" +
                               "tail -c +" + std::to_string(12 * 500 * 26 + 1) + " " +
                               recording.string() + " | captorpipe\n");
        const auto restart = testUtil::runPipe(layout, "");
        ASSERT_EQ(restart.status, 0) << restart.err;
        EXPECT_EQ(restart.err, command);
        const auto rest = testUtil::runPipe(layout, input.substr(12 * 500 * 26));
        ASSERT_EQ(rest.status, 0) << rest.err;
        const Results got = resultsOf(layout.work);
        EXPECT_EQ(got.powers, reference.powers);
        EXPECT_EQ(got.averages, reference.averages);
    }
}

// A start that finishes a cut replay's blocks while the recording is gone cannot tell where
// they end in it; cut in its turn, it leaves the next start no place to name, and that start
// says so rather than name a wrong offset.
TEST(Crash, ACutReplayWhosePlaceWasLostNamesNoOffset) {
    if (!haveStrace()) {
        GTEST_SKIP() << "needs /usr/bin/strace";
    }
    // 600 blocks: at least four groups synced, so that the fourth record of the thread that
    // syncs them comes.
    const std::string input = simulate({"--records", "300000"});
    const Results reference = referenceResults(input);
    Layout layout;
    ASSERT_EQ(testUtil::runPipe(layout, "").status, 0); // the state file is there
    const fs::path recording = layout.path / "recording.bin";
    const fs::path moved = layout.path / "moved.bin";
    testUtil::writeFile(recording, input);
    RunOptions options;
    options.cwd = layout.work;
    options.environment.push_back("ASAN_OPTIONS=detect_leaks=0:halt_on_error=1");
    const std::string state = (layout.raw / ".captorpipe-state").string();
    // Killed at a state write: the replay and then the start that finishes its blocks, whose
    // first batch is done by its third write.
    const auto killedAt = [&](int when, const std::vector<std::string>& tail) {
        std::vector<std::string> args = {"/usr/bin/strace",
                                         "-f",
                                         "-qq",
                                         "-o",
                                         "/dev/null",
                                         "-P",
                                         state,
                                         "-e",
                                         "inject=pwrite64:signal=KILL:when=" + std::to_string(when),
                                         pipeBin};
        args.insert(args.end(), tail.begin(), tail.end());
        return run(args, options);
    };
    ASSERT_EQ(killedAt(4, {recording.string()}).status, 128 + SIGKILL);
    fs::rename(recording, moved);
    ASSERT_EQ(killedAt(3, {}).status, 128 + SIGKILL);
    fs::rename(moved, recording);
    const auto restart = testUtil::runPipe(layout, "");
    ASSERT_EQ(restart.status, 0) << restart.err;
    EXPECT_NE(restart.err.find(": a replay cut short: its lines end with block "),
              std::string::npos)
        << restart.err;
    EXPECT_NE(restart.err.find("; where that is in the input is not known, since it could not "
                               "be read again\n"),
              std::string::npos)
        << restart.err;
    EXPECT_EQ(restart.err.find("go on with"), std::string::npos) << restart.err;
    // Every block that has lines has them once, in order.
    const Results got = resultsOf(layout.work);
    EXPECT_GT(got.powers.size(), 0u);
    EXPECT_EQ(got.powers, firstLines(reference.powers, got.powers.size()));
    EXPECT_EQ(got.averages, firstLines(reference.averages, got.powers.size()));
}

TEST(Crash, AReplayWhoseSyncFailsKeepsItsBlocksForTheNextStart) {
    if (!haveStrace()) {
        GTEST_SKIP() << "needs /usr/bin/strace";
    }
    // A replay syncs its lines a group at a time; the second group's sync fails. 1,000 blocks: a
    // group takes up to 320, so that the second group is synced before the end.
    const std::string input = simulate({"--records", "500123"});
    const Results reference = referenceResults(input);
    Layout layout;
    const fs::path recording = layout.path / "recording.bin";
    testUtil::writeFile(recording, input);
    RunOptions options;
    options.cwd = layout.work;
    options.environment.push_back("ASAN_OPTIONS=detect_leaks=0:halt_on_error=1");
    const fs::path power = layout.work / "powerData.csv";
    const auto failed =
        run({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P", power.string(), "-e",
             "inject=fdatasync:error=EIO:when=2", pipeBin, recording.string()},
            options);
    EXPECT_EQ(failed.status, 74) << failed.err;
    EXPECT_NE(failed.err.find("captorpipe: powerData.csv: Input/output error\n"), std::string::npos)
        << failed.err;
    expectRecovered(layout, reference, reference.powers.size());
}

TEST(Instances, SecondInstanceOnTheFolderWritesNothing) {
    Layout layout;
    const fs::path work2 = layout.sibling("work2");
    testUtil::TempDir markers;
    const fs::path secondDone = markers.path / "second-done";
    // The first instance records until the test is done with the second one.
    RunOptions first;
    first.cwd = layout.work;
    first.input = simulate({"--records", "700"});
    first.holdOpen = true;
    first.stopSignal = SIGTERM;
    first.stopAfterFile = secondDone;
    testUtil::RunResult firstResult;
    std::thread firstRun([&] { firstResult = run({pipeBin}, first); });
    // Block 1 analysed, and the rows of block 2 on disk.
    for (int i = 0; i < 4000 && (fs::exists(layout.raw / "RawData1.csv") ||
                                 lines(readFile(layout.raw / "RawData2.csv")).size() != 200);
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string state = readFile(layout.raw / ".captorpipe-state");
    const std::string rows = readFile(layout.raw / "RawData2.csv");

    for (const fs::path& cwd : {layout.work, work2}) {
        SCOPED_TRACE(cwd);
        RunOptions second;
        second.cwd = cwd;
        second.input = simulate({"--records", "1000"});
        const auto result = run({pipeBin}, second);
        EXPECT_EQ(result.status, 75);
        // Named with the holder's PID and where it runs.
        const std::string start = "captorpipe: ../RawDataFiles: in use by another captorpipe (PID ";
        const std::string end = ", in " + fs::canonical(layout.work).string() + ")\n";
        ASSERT_EQ(result.err.rfind(start, 0), 0u) << result.err;
        ASSERT_GT(result.err.size(), start.size() + end.size()) << result.err;
        const std::string pid =
            result.err.substr(start.size(), result.err.size() - start.size() - end.size());
        EXPECT_EQ(result.err.substr(start.size() + pid.size()), end);
        EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << pid;
        EXPECT_EQ(fs::read_symlink("/proc/" + pid + "/exe"), fs::canonical(pipeBin));
    }
    EXPECT_TRUE(fs::is_empty(work2));
    EXPECT_EQ(testUtil::listFiles(layout.raw),
              (std::vector<std::string>{"RawData2.csv"})); // RawData1 is analysed
    EXPECT_EQ(readFile(layout.raw / ".captorpipe-state"), state);
    EXPECT_EQ(readFile(layout.raw / "RawData2.csv"), rows);

    testUtil::writeFile(secondDone, "");
    firstRun.join();
    EXPECT_EQ(firstResult.status, 128 + SIGTERM) << firstResult.err;
    EXPECT_EQ(lines(readFile(layout.work / "powerData.csv")).size(), 1u);
    // Its lock went with it.
    EXPECT_EQ(testUtil::runPipe(layout, "").status, 0);
}

TEST(Instances, AResultFileSharedThroughALinkIsOneRunsAtATime) {
    // Two trees, each with its own folder; the second's averageData.csv is the first's, through
    // a symbolic link, and its powerData.csv through a hard link. The first run holds them from
    // its start on: before its first block as well as after it.
    struct Case {
        const char* when;
        const char* records;
        std::size_t lines;
    };
    for (const Case& c : {Case{"before the first run's first block", "100", 0},
                          Case{"after the first run's first block", "600", 1}}) {
        SCOPED_TRACE(c.when);
        Layout first;
        Layout second;
        testUtil::writeFile(first.work / "averageData.csv", "");
        testUtil::writeFile(first.work / "powerData.csv", "");
        fs::create_symlink(first.work / "averageData.csv", second.work / "averageData.csv");
        fs::create_hard_link(first.work / "powerData.csv", second.work / "powerData.csv");
        testUtil::TempDir markers;
        const fs::path done = markers.path / "done";
        RunOptions running;
        running.cwd = first.work;
        running.input = simulate({"--records", c.records});
        running.holdOpen = true;
        running.stopSignal = SIGTERM;
        running.stopAfterFile = done;
        testUtil::RunResult firstResult;
        std::thread firstRun([&] { firstResult = run({pipeBin}, running); });
        // Rows on disk: the first run is past its start.
        const auto started = [&] {
            return c.lines == 0 ? fs::exists(first.raw / "RawData1.csv") &&
                                      fs::file_size(first.raw / "RawData1.csv") > 0
                                : fs::file_size(first.work / "averageData.csv") > 0;
        };
        for (int i = 0; i < 4000 && !started(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        RunOptions other;
        other.cwd = second.work;
        other.input = simulate({"--records", "600"});
        const auto refused = run({pipeBin}, other);
        testUtil::writeFile(done, "");
        firstRun.join();
        EXPECT_EQ(refused.status, 75);
        EXPECT_EQ(refused.err, "captorpipe: powerData.csv: in use by another captorpipe\n");
        EXPECT_TRUE(testUtil::listFiles(second.raw).empty()); // nothing was read
        EXPECT_EQ(firstResult.status, 128 + SIGTERM);
        // The first run's lines alone, in step.
        EXPECT_EQ(lines(readFile(first.work / "averageData.csv")).size(), c.lines);
        EXPECT_EQ(lines(readFile(first.work / "powerData.csv")).size(), c.lines);
    }
}

TEST(Instances, SiblingDirectoryWaitsForTheBlocksOfAnother) {
    const std::string input = simulate({"--records", "2100"});
    const Results reference = referenceResults(input);
    Layout layout;
    const fs::path work2 = layout.sibling("work2");
    // The first directory's blocks are kept: its power file cannot be written.
    fs::create_directory(layout.work / "powerData.csv");
    ASSERT_EQ(testUtil::runPipe(layout, input).status, 74);
    const auto kept = testUtil::listFiles(layout.raw);
    ASSERT_EQ(kept.size(), 5u);
    const std::string state = readFile(layout.raw / ".captorpipe-state");

    RunOptions sibling;
    sibling.cwd = work2;
    sibling.input = input;
    const auto refused = run({pipeBin}, sibling);
    EXPECT_EQ(refused.status, 73);
    EXPECT_EQ(refused.err, "captorpipe: ../RawDataFiles: holds blocks not yet analysed of " +
                               fs::canonical(layout.work).string() +
                               "; start captorpipe from that directory\n");
    EXPECT_TRUE(fs::is_empty(work2));
    EXPECT_EQ(testUtil::listFiles(layout.raw), kept);
    EXPECT_EQ(readFile(layout.raw / ".captorpipe-state"), state);

    // From its own directory, once the fault is mended, the blocks are analysed.
    fs::remove(layout.work / "powerData.csv");
    expectRecovered(layout, reference, 4);
    // Then the sibling may start; the unfinished block of the other does not hold it up.
    const auto started = run({pipeBin}, sibling);
    EXPECT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(resultsOf(work2).powers, reference.powers);
}

TEST(Instances, FolderRenamedUnderARunKeepsEachRunToItsOwn) {
    const std::string inputA = simulate({"--records", "1600", "--seed", "3"});
    const std::string inputB = simulate({"--records", "1200", "--seed", "4"});
    const Results referenceA = referenceResults(inputA);
    const Results referenceB = referenceResults(inputB);
    Layout layout;
    const fs::path work2 = layout.sibling("work2");
    testUtil::TempDir markers;
    const fs::path stopA = markers.path / "stop";
    RunOptions a;
    a.cwd = layout.work;
    a.input = inputA;
    a.piece = 100 * recordBytes;
    a.pauseMicros = 20000;
    a.holdOpen = true;
    a.stopSignal = SIGTERM;
    a.stopAfterFile = stopA;
    testUtil::RunResult resultA;
    std::thread runA([&] { resultA = run({pipeBin}, a); });
    for (int i = 0; i < 4000 && !fs::exists(layout.raw / "RawData2.csv"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // While A records, its folder is moved away and a new one takes the name, for B.
    fs::rename(layout.raw, layout.path / "RawDataFiles.old");
    fs::create_directory(layout.raw);
    RunOptions b;
    b.cwd = work2;
    b.input = inputB;
    const auto resultB = run({pipeBin}, b);
    EXPECT_EQ(resultB.status, 0) << resultB.err;
    for (int i = 0; i < 4000 && resultsOf(layout.work).averages.size() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    testUtil::writeFile(stopA, "");
    runA.join();
    EXPECT_EQ(resultA.status, 128 + SIGTERM) << resultA.err;
    EXPECT_EQ(resultA.err, "");
    // A went on in its own folder, wherever it is now.
    EXPECT_EQ(resultsOf(layout.work).powers, referenceA.powers);
    EXPECT_EQ(resultsOf(layout.work).averages, referenceA.averages);
    EXPECT_EQ(testUtil::listFiles(layout.path / "RawDataFiles.old"),
              std::vector<std::string>{"RawData4.csv"});
    EXPECT_EQ(resultsOf(work2).powers, referenceB.powers);
    EXPECT_EQ(testUtil::listFiles(layout.raw), std::vector<std::string>{"RawData3.csv"});
}

TEST(Faults, ClosedStandardDescriptorsNeverReachTheStateFile) {
    const std::string input = simulate({"--records", "1100"});
    const Results reference = referenceResults(input);
    for (const std::vector<int>& closed : {std::vector<int>{2}, std::vector<int>{1, 2}}) {
        SCOPED_TRACE("closed: " + std::to_string(closed.size()));
        Layout layout;
        const fs::path work2 = layout.sibling("work2");
        fs::create_directory(layout.work / "powerData.csv"); // every block is kept, and said
        RunOptions options;
        options.cwd = layout.work;
        options.input = input;
        options.closedDescriptors = closed;
        EXPECT_EQ(run({pipeBin}, options).status, 74);
        const std::string state = readFile(layout.raw / ".captorpipe-state");
        EXPECT_EQ(state.rfind("captorpipe-state ", 0), 0u) << state;
        EXPECT_EQ(state.find("captorpipe:"), std::string::npos) << state;
        // The blocks are still known to be that directory's.
        RunOptions sibling;
        sibling.cwd = work2;
        EXPECT_EQ(run({pipeBin}, sibling).status, 73);
        fs::remove(layout.work / "powerData.csv");
        expectRecovered(layout, reference, 2);
    }
}

TEST(Faults, ResultFilesFileSystemFullThenRoomMade) {
    // The result files live on a small tmpfs of their own, in a private mount namespace; the raw
    // data files have room.
    const std::string input = simulate({"--records", "20050"});
    const Results reference = referenceResults(input);
    Layout layout;
    testUtil::writeFile(layout.path / "input.bin", input);
    const fs::path out = layout.path / "out";
    fs::create_directory(out);
    const std::string script =
        "mount -t tmpfs -o size=1m tmpfs \"$0\" || exit 99\n"
        "cd \"$0\" || exit 98\n"
        // A filler leaves 32 KiB free; deleting it makes the room (a remount, which a user
        // namespace may refuse, is not needed).
        "head -c 1015808 /dev/zero > .filler || exit 97\n"
        "\"$1\" < ../input.bin 2> \"$2/err1\"; echo $? > \"$2/status1\"\n"
        "cp powerData.csv averageData.csv bandPower.csv \"$2\"/\n"
        "rm .filler\n"
        "\"$1\" < /dev/null 2> \"$2/err2\"; echo $? > \"$2/status2\"\n"
        "cp powerData.csv \"$2/power2\"; cp averageData.csv \"$2/average2\"\n";
    // An ordinary user mounts in a user namespace of its own, where it is root.
    std::vector<std::string> argv = {"/usr/bin/unshare", "-m", "--propagation", "private"};
    if (::geteuid() != 0) {
        argv.push_back("-r");
    }
    argv.insert(argv.end(), {"/bin/sh", "-c", script, layout.work.string(), pipeBin, out.string()});
    const auto result = run(argv, {});
    if (result.status != 0) {
        GTEST_SKIP() << "needs a private mount namespace and tmpfs: " << result.err;
    }
    EXPECT_EQ(readFile(out / "status1"), "74\n");
    // The band power line, the longest, is the first that finds no room: the block has no line
    // in the other files either.
    EXPECT_NE(readFile(out / "err1").find("captorpipe: bandPower.csv: No space left on device\n"),
              std::string::npos)
        << readFile(out / "err1");
    const Results atFull = {lines(readFile(out / "powerData.csv")),
                            lines(readFile(out / "averageData.csv"))};
    EXPECT_GT(atFull.powers.size(), 10u);
    EXPECT_EQ(lines(readFile(out / "bandPower.csv")).size(), atFull.powers.size() + 1);
    EXPECT_EQ(atFull.powers, firstLines(reference.powers, atFull.powers.size()));
    EXPECT_EQ(atFull.averages, firstLines(reference.averages, atFull.powers.size()));

    EXPECT_EQ(readFile(out / "status2"), "0\n") << readFile(out / "err2");
    EXPECT_EQ(lines(readFile(out / "power2")), reference.powers);
    EXPECT_EQ(lines(readFile(out / "average2")), reference.averages);
}

TEST(Faults, FileSizeLimitThenStartAgain) {
    // Raw data files of about 36 KB fit under the limit; the result files reach it first, the
    // band power file of 590-byte lines before the others: a short write, then EFBIG. SIGXFSZ
    // keeps its default action.
    const std::string input = simulate({"--records", "125000"});
    const Results reference = referenceResults(input);
    Layout layout;
    RunOptions options;
    options.cwd = layout.work;
    options.input = input;
    options.fileSizeLimit = 40000;
    const auto limited = run({pipeBin}, options);
    EXPECT_EQ(limited.status, 74);
    EXPECT_NE(limited.err.find("captorpipe: bandPower.csv: File too large\n"), std::string::npos)
        << limited.err;
    EXPECT_NE(limited.err.find(" later blocks kept unanalysed, "), std::string::npos);
    expectNoBlockLost(layout, reference, 250);
    const std::size_t made = lines(readFile(layout.work / "powerData.csv")).size();
    EXPECT_GT(made, 50u);
    EXPECT_EQ(lines(readFile(layout.work / "bandPower.csv")).size(), made + 1);
    expectRecovered(layout, reference, 250);
}

TEST(Faults, ReadBackErrorKeepsTheBlock) {
    if (!haveStrace()) {
        GTEST_SKIP() << "needs /usr/bin/strace";
    }
    const std::string input = simulate({"--records", "2600"});
    const Results reference = referenceResults(input);
    Layout layout;
    RunOptions options;
    options.input = input;
    const std::string block2 = "../RawDataFiles/RawData2.csv";
    const std::vector<std::string> eio = {"-e", "inject=read:error=EIO"};
    const auto failed = runTraced(layout, block2, eio, options);
    EXPECT_EQ(failed.status, 74);
    EXPECT_EQ(failed.err,
              "captorpipe: ../RawDataFiles/RawData2.csv: Input/output error\n"
              "captorpipe: ../RawDataFiles/RawData2.csv: kept, since it could not be read back\n"
              "captorpipe: ../RawDataFiles: 3 later blocks kept unanalysed, RawData3.csv to "
              "RawData5.csv; the next start analyses them\n");
    expectNoBlockLost(layout, reference, 5);
    EXPECT_EQ(lines(readFile(layout.work / "powerData.csv")).size(), 1u);

    // Still unreadable at the next start: set aside, said, and the start goes on with the others.
    const auto restarted = runTraced(layout, block2, eio, {});
    EXPECT_EQ(restarted.status, 74) << restarted.err;
    EXPECT_EQ(restarted.err, "captorpipe: ../RawDataFiles/RawData2.csv: Input/output error; "
                             "renamed RawData2.csv.unreadable\n");
    const Results got = resultsOf(layout.work);
    std::vector<std::string> withoutSecond = reference.powers;
    withoutSecond.erase(withoutSecond.begin() + 1);
    EXPECT_EQ(got.powers, withoutSecond);
    EXPECT_EQ(
        testUtil::listFiles(layout.raw),
        (std::vector<std::string>{"RawData1.csv", "RawData2.csv.unreadable", "RawData6.csv"}));
    EXPECT_TRUE(isCompleteBlock(layout.raw / "RawData2.csv.unreadable"));
}

TEST(Faults, RawDataFilesReadInPiecesGiveEveryBlock) {
    // A file system may answer a read of a file with less than asked before its end: every
    // block still gets its lines, a replay's (read back through the descriptor it was written
    // on) as a live run's (read back by name).
    const std::string input = simulate({"--records", std::to_string(12 * blockRecords)});
    const Results reference = referenceResults(input);
    for (const bool replay : {true, false}) {
        SCOPED_TRACE(replay ? "a replay" : "standard input, a pipe");
        Layout layout;
        const fs::path recording = layout.path / "recording.bin";
        testUtil::writeFile(recording, input);
        const fs::path count = layout.path / "cut.txt";
        RunOptions options;
        options.cwd = layout.work;
        options.environment = {std::string("LD_PRELOAD=") + SHORT_READS_LIB,
                               "CAPTORPIPE_SHORT_READS=" + count.string()};
        if (!replay) {
            options.input = input;
        }
        const auto result =
            replay ? run({pipeBin, recording.string()}, options) : run({pipeBin}, options);
        if (!fs::exists(count) || readFile(count) == "0\n") {
            GTEST_SKIP() << "the reads were not cut: this build's own read functions come first";
        }
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(resultsOf(layout.work).powers, reference.powers);
        EXPECT_EQ(resultsOf(layout.work).bands, reference.bands);
        EXPECT_TRUE(testUtil::listFiles(layout.raw).size() <= 2) // the open block and the state
            << testUtil::listFiles(layout.raw).size();
    }
}

TEST(Faults, DescriptorLimitsNeverLoseABlock) {
    // Where a limit bites depends on how far the consumer is behind: acquisition may stop at a
    // raw data file, the consumer at a result file. Whichever it is, the blocks acquisition
    // completed all get their lines at the next start, and going on from the place it names
    // ends with the lines of an uninterrupted run, each once. A recording named can be read
    // again to find the place; one on standard input cannot, and the record must know it.
    const std::string input = simulate({"--records", "1700"});
    const Results reference = referenceResults(input);
    for (const bool named : {true, false}) {
        for (long limit = 3; limit <= 16; ++limit) {
            SCOPED_TRACE(std::string(named ? "named" : "on standard input") + ", ulimit -n " +
                         std::to_string(limit));
            Layout layout;
            const fs::path recording = layout.path / "recording.bin";
            testUtil::writeFile(recording, input);
            RunOptions options;
            options.cwd = layout.work;
            options.descriptorLimit = limit;
            const auto limited =
                named ? run({pipeBin, recording.string()}, options)
                      : run({"/bin/sh", "-c", "exec \"$0\" < \"$1\"", pipeBin, recording.string()},
                            options);
            if (limited.status != 0) {
                EXPECT_NE(limited.err, "") << limited.status;
            }
            ASSERT_NE(limited.status, -2) << "hung";
            expectWholeLines(layout.work / "powerData.csv");
            const Results before = resultsOf(layout.work);
            EXPECT_EQ(before.powers, firstLines(reference.powers, before.powers.size()));
            std::size_t kept = 0;
            for (const std::string& name : testUtil::listFiles(layout.raw)) {
                kept += isCompleteBlock(layout.raw / name);
            }

            const auto restart = testUtil::runPipe(layout, "");
            ASSERT_EQ(restart.status, 0) << restart.err;
            const Results recovered = resultsOf(layout.work);
            EXPECT_EQ(recovered.powers.size(), before.powers.size() + kept) << restart.err;
            EXPECT_EQ(recovered.powers, firstLines(reference.powers, recovered.powers.size()));
            const std::string marker = "; go on with:\ntail -c +";
            const std::size_t at = restart.err.find(marker);
            if (at != std::string::npos) {
                const std::size_t from = std::stoul(restart.err.substr(at + marker.size()));
                ASSERT_GE(from, 1u);
                ASSERT_LE(from, input.size() + 1);
                const auto rest = testUtil::runPipe(layout, input.substr(from - 1));
                ASSERT_EQ(rest.status, 0) << rest.err;
            } else {
                // Nothing to go on from: the run ended before reading its input, or finished it.
                EXPECT_EQ(restart.err, "");
                if (recovered.powers.empty()) {
                    const auto again = testUtil::runPipe(layout, input);
                    ASSERT_EQ(again.status, 0) << again.err;
                }
            }
            const Results got = resultsOf(layout.work);
            EXPECT_EQ(got.powers, reference.powers) << limited.err << restart.err;
            EXPECT_EQ(got.averages, reference.averages);
            EXPECT_EQ(got.bands, reference.bands);
            expectIndexInStepAcrossRuns(layout.work, got.powers.size());
        }
    }
}

TEST(Faults, WhatIsNotAFileIsNeverWrittenAsABlock) {
    // Something of the next raw data file's name that is not a file: the rows written into it
    // would never come back. Acquisition stops there and says so; a link is not followed.
    const std::string input = simulate({"--records", "1700"});
    const Results reference = referenceResults(input);
    testUtil::TempDir outside;
    const fs::path target = outside.path / "precious.txt";
    struct Case {
        const char* what;
        void (*make)(const fs::path& name, const fs::path& target);
    };
    const Case cases[] = {
        {"a FIFO", [](const fs::path& name, const fs::path&) { ::mkfifo(name.c_str(), 0666); }},
        {"a link to /dev/null",
         [](const fs::path& name, const fs::path&) { fs::create_symlink("/dev/null", name); }},
        {"a link to a file elsewhere",
         [](const fs::path& name, const fs::path& to) { fs::create_symlink(to, name); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Layout layout;
        testUtil::writeFile(target, "keep me\n");
        c.make(layout.raw / "RawData2.csv", target);
        const auto result = testUtil::runPipe(layout, input);
        EXPECT_EQ(result.status, 74);
        EXPECT_NE(result.err.find("captorpipe: ../RawDataFiles/RawData2.csv: "), std::string::npos)
            << result.err;
        EXPECT_EQ(resultsOf(layout.work).powers, firstLines(reference.powers, 1));
        EXPECT_EQ(readFile(target), "keep me\n");
        EXPECT_TRUE(fs::is_symlink(layout.raw / "RawData2.csv") ||
                    fs::is_fifo(layout.raw / "RawData2.csv"));
    }
}

TEST(Faults, FifoResultFileIsRefused) {
    const std::string input = simulate({"--records", "1200"});
    const Results reference = referenceResults(input);
    Layout layout;
    ASSERT_EQ(::mkfifo((layout.work / "averageData.csv").c_str(), 0666), 0);
    const auto refused = testUtil::runPipe(layout, input);
    EXPECT_EQ(refused.status, 74);
    EXPECT_EQ(refused.err.substr(0, refused.err.find('\n')),
              "captorpipe: averageData.csv: a FIFO or a socket; result lines are only written "
              "to files");
    EXPECT_EQ(readFile(layout.work / "powerData.csv"), "");
    EXPECT_EQ(testUtil::listFiles(layout.raw),
              (std::vector<std::string>{"RawData1.csv", "RawData2.csv", "RawData3.csv"}));
    fs::remove(layout.work / "averageData.csv");
    expectRecovered(layout, reference, 2);
}

TEST(Faults, NoConsumerThreadStopsAcquisitionAtOnce) {
    if (!haveStrace()) {
        GTEST_SKIP() << "needs /usr/bin/strace";
    }
    // The consumer is the last thread the program starts; a sanitizer's runtime may start one
    // of its own before, so count them on a run first.
    testUtil::TempDir logs;
    const fs::path log = logs.path / "clone.log";
    {
        Layout layout;
        RunOptions options;
        options.cwd = layout.work;
        options.environment.push_back("ASAN_OPTIONS=detect_leaks=0:halt_on_error=1");
        ASSERT_EQ(
            run({"/usr/bin/strace", "-f", "-qq", "-o", log.string(), "-e", "trace=clone3", pipeBin},
                options)
                .status,
            0);
    }
    std::size_t threads = 0;
    for (const std::string& line : lines(readFile(log))) {
        threads += line.find("clone3(") != std::string::npos;
    }
    ASSERT_GE(threads, 2u);

    Layout layout;
    RunOptions options;
    options.input = simulate({"--records", "1600"});
    options.holdOpen = true; // the input never ends: only the program can end the run
    const auto result = runTraced(
        layout, "",
        {"-e", "trace=clone3", "-e", "inject=clone3:error=EAGAIN:when=" + std::to_string(threads)},
        options);
    EXPECT_EQ(result.status, 71);
    EXPECT_EQ(result.err, "captorpipe: consumer thread: Resource temporarily unavailable\n");
    // What acquisition completed before it stopped is there for the next start.
    const Results reference = referenceResults(options.input);
    expectRecovered(layout, reference);
}

TEST(Live, RowsReachTheDiskWhileTheBlockIsIncomplete) {
    // 300 records, then nothing more: the rows must be on disk although the block never
    // completes, so that a kill loses none of them.
    Layout layout;
    testUtil::TempDir markers;
    const fs::path kill = markers.path / "kill";
    const fs::path rawFile = layout.raw / "RawData1.csv";
    RunOptions options;
    options.cwd = layout.work;
    options.input = simulate({"--records", "300"});
    options.piece = recordBytes * 20;
    options.pauseMicros = 5000;
    options.holdOpen = true;
    options.stopSignal = SIGKILL;
    options.stopAfterFile = kill;
    std::thread watcher([&] {
        for (int i = 0;
             i < 2000 && !(fs::exists(rawFile) && lines(readFile(rawFile)).size() == 300); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        testUtil::writeFile(kill, "");
    });
    const auto killed = run({pipeBin}, options);
    watcher.join();
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    const std::string rows = readFile(rawFile);
    EXPECT_EQ(lines(rows).size(), 300u);
    EXPECT_EQ(rows.back(), '\n');
}

// The system calls of the consumer's finish of each block, as "call file" events.
std::vector<std::string> finishEvents(const std::string& log) {
    std::vector<std::string> events;
    for (const std::string& line : lines(log)) {
        // "<pid> <call>(<arguments>) = <result>", the pid padded with spaces.
        const std::size_t start = line.find_first_not_of(' ', line.find(' '));
        const std::size_t open = line.find('(', start);
        if (start == std::string::npos || open == std::string::npos) {
            continue;
        }
        const std::string call = line.substr(start, open - start);
        std::string file;
        for (const char* name : {"/.captorpipe-state>", "/powerData.csv>", "/averageData.csv>",
                                 "/blockIndex.csv>", "/RawData1.csv>", "/RawData2.csv>"}) {
            if (line.find(name) != std::string::npos) {
                file = std::string(name + 1, std::strlen(name) - 2);
            }
        }
        if (line.find("RawDataFiles>,") != std::string::npos ||
            line.find("RawDataFiles>)") != std::string::npos) {
            file = "RawDataFiles";
        }
        if (call == "unlinkat" && file == "RawDataFiles") {
            const std::size_t start = line.find('"', open) + 1;
            file = line.substr(start, line.find('"', start) - start);
        }
        if (file.rfind("RawData", 0) == 0 && file != "RawDataFiles" && call == "write") {
            continue; // acquisition's rows
        }
        if (!file.empty() && (call == "pwrite64" || call == "write" || call == "fdatasync" ||
                              call == "fsync" || call == "unlinkat")) {
            events.push_back(call + " " + file);
        }
    }
    return events;
}

TEST(Live, EachStepIsSyncedBeforeTheNext) {
    if (!haveStrace()) {
        GTEST_SKIP() << "needs /usr/bin/strace";
    }
    Layout layout;
    ASSERT_EQ(testUtil::runPipe(layout, "").status, 0); // the folder's state file exists
    testUtil::TempDir logs;
    const fs::path log = logs.path / "strace.log";
    RunOptions options;
    options.cwd = layout.work;
    // One block, a pause that lets the consumer catch up, a second block and a few rows.
    options.input = simulate({"--records", "1100"});
    options.piece = blockRecords * recordBytes;
    options.pauseMicros = 300000;
    options.environment.push_back("ASAN_OPTIONS=detect_leaks=0:halt_on_error=1");
    const auto result = run({"/usr/bin/strace", "-f", "-qq", "-y", "-o", log.string(), "-e",
                             "trace=pwrite64,write,fdatasync,fsync,unlinkat", pipeBin},
                            options);
    ASSERT_EQ(result.status, 0) << result.err;
    // The start: the folder's deletions synced, then the state file rewritten for the run; then
    // the first run's empty RawData1.csv is unlinked, not truncated, before it is made anew.
    std::vector<std::string> expected = {"fsync RawDataFiles", "pwrite64 .captorpipe-state",
                                         "fdatasync .captorpipe-state", "unlinkat RawData1.csv"};
    for (const char* block : {"RawData1.csv", "RawData2.csv"}) {
        const std::vector<std::string> steps = {
            std::string("fdatasync ") + block, "pwrite64 .captorpipe-state",
            "fdatasync .captorpipe-state",     "write powerData.csv",
            "write averageData.csv",           "write blockIndex.csv",
            "fdatasync powerData.csv",         "fdatasync averageData.csv",
            "fdatasync blockIndex.csv",        "pwrite64 .captorpipe-state",
            "fdatasync .captorpipe-state",     std::string("unlinkat ") + block};
        expected.insert(expected.end(), steps.begin(), steps.end());
    }
    // The end: the record says the run finished what it queued.
    expected.insert(expected.end(), {"pwrite64 .captorpipe-state", "fdatasync .captorpipe-state"});
    EXPECT_EQ(finishEvents(readFile(log)), expected) << readFile(log);
}

} // namespace

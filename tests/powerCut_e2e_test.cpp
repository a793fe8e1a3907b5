// The built captorpipe against power cuts: the order of its system calls (no raw data file is
// deleted before its block's lines, and the record that says so, are on stable storage), a slow
// disk, the states a cut can leave made by hand and started again, and real cuts of an ext4
// image on a loop device, copied as the disk holds it.
#include "bdfRecording.hpp"
#include "blockState.hpp"
#include "fileGestion.hpp"
#include "rawFolder.hpp"
#include "settings.hpp"
#include "testUtil.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <edflib.h>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// ---------------------------------------------------------------------------------------------
// The ordering checker.

// One system call of an strace -f -y log, or the start or the end of one when another thread's
// call came between.
struct TracedCall {
    int pid = 0;
    std::string call;
    /// The path of its first argument's descriptor, as -y shows it; for unlinkat, the folder's
    /// path, a slash and the name.
    std::string path;
    /// The start of its first string argument, as strace shows it.
    std::string text;
    bool starts = false;
    bool ends = false;
    bool failed = false;
    /// What it returned, once it ended: a write's bytes.
    long result = 0;
};

// The path strace -y gives a descriptor argument starting at text[at]: "3</a/b>".
std::string descriptorPath(const std::string& text, std::size_t at) {
    const std::size_t open = text.find('<', at);
    if (open == std::string::npos || text.find_first_not_of("0123456789", at) != open) {
        return {};
    }
    const std::size_t close = text.find('>', open);
    return close == std::string::npos ? std::string() : text.substr(open + 1, close - open - 1);
}

std::vector<TracedCall> parseTrace(const std::string& log) {
    std::vector<TracedCall> calls;
    std::map<int, TracedCall> unfinished;
    for (const std::string& line : lines(log)) {
        // "<pid> <call>(<arguments>) = <result>", the pid padded with spaces.
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) {
            continue;
        }
        const int pid = std::atoi(line.c_str());
        const std::size_t start = line.find_first_not_of(' ', space);
        if (start == std::string::npos) {
            continue;
        }
        const std::string rest = line.substr(start);
        // The result, after the closing parenthesis: strace pads it with spaces on the line
        // that ends a call another thread's line interrupted.
        std::size_t equals = rest.rfind(" = ");
        if (equals != std::string::npos &&
            rest.find_last_not_of(' ', equals) != rest.find_last_of(')', equals)) {
            equals = std::string::npos;
        }
        const bool failed = equals != std::string::npos && rest.compare(equals + 3, 2, "-1") == 0;
        const long result = equals != std::string::npos ? std::atol(rest.c_str() + equals + 3) : 0;
        if (rest.rfind("<... ", 0) == 0) {
            const auto found = unfinished.find(pid);
            if (found != unfinished.end()) {
                TracedCall end = found->second;
                end.starts = false;
                end.ends = true;
                end.failed = failed;
                end.result = result;
                calls.push_back(end);
                unfinished.erase(found);
            }
            continue;
        }
        const std::size_t paren = rest.find('(');
        if (paren == std::string::npos || rest.rfind("+++", 0) == 0 || rest.rfind("---", 0) == 0) {
            continue;
        }
        TracedCall call;
        call.pid = pid;
        call.call = rest.substr(0, paren);
        call.path = descriptorPath(rest, paren + 1);
        if (call.call == "unlinkat") {
            const std::size_t quote = rest.find('"', paren);
            const std::size_t endQuote = rest.find('"', quote + 1);
            if (quote == std::string::npos || endQuote == std::string::npos) {
                continue;
            }
            call.path += "/" + rest.substr(quote + 1, endQuote - quote - 1);
        }
        const std::size_t quote = rest.find('"', paren);
        if (quote != std::string::npos) {
            call.text = rest.substr(quote + 1, rest.find('"', quote + 1) - quote - 1);
        }
        call.starts = true;
        if (rest.find("<unfinished ...>") != std::string::npos) {
            unfinished[pid] = call;
        } else {
            call.ends = true;
            call.failed = failed;
            call.result = result;
        }
        calls.push_back(call);
    }
    return calls;
}

bool isRawDataFile(const std::string& name) {
    return name.size() > 11 && name.rfind("RawData", 0) == 0 &&
           name.compare(name.size() - 4, 4, ".csv") == 0 &&
           name.find_first_not_of("0123456789", 7) == name.size() - 4;
}

bool isResultFile(const std::string& name) {
    return name == "powerData.csv" || name == "averageData.csv" || name == "blockIndex.csv";
}

struct OrderCheck {
    /// Raw data files deleted, each checked.
    int deletions = 0;
    /// The most raw data files deleted after one record of the state file: a batch's.
    int largestBatch = 0;
    std::vector<std::string> faults;
};

// The blocks a record of the state file says are durable, from the start of its text:
// "captorpipe-state VERSION SEQUENCE PHASE FIRST LAST DURABLE ...", numbers in hexadecimal;
// -1 when the text is no record.
long recordDurable(const std::string& text) {
    const auto fields = testUtil::split(text, ' ');
    if (fields.size() < 8 || fields[0] != "captorpipe-state") {
        return -1;
    }
    return std::stol(fields[6], nullptr, 16);
}

// Where each block's line ends in a result file, in bytes from its start, by file name: the
// k-th offset is block k's.
using LineEnds = std::map<std::string, std::vector<long>>;

// The line ends of the result files in work, whose lines are blocks 1, 2, ... in turn.
LineEnds lineEndsOf(const fs::path& work) {
    LineEnds ends;
    for (const char* name : {"powerData.csv", "averageData.csv", "blockIndex.csv"}) {
        const std::string text = readFile(work / name);
        std::vector<long>& at = ends[name];
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') {
                at.push_back(static_cast<long>(i + 1));
            }
        }
        if (std::string(name) == "blockIndex.csv" && !at.empty()) {
            at.erase(at.begin()); // its header
        }
    }
    return ends;
}

// For every raw data file deleted: every result file written so far, and the state file, was
// synced after its last write had returned, by a sync that returned before the deletion began;
// the latest record so synced says the block's lines are durable (once the process wrote one);
// for a live input, the raw data file itself was synced too. A write that overlaps a sync is
// not covered by it.
//
// Given where each block's line ends (lineEnds), the rule is the exact one, for a run that goes
// on appending while it syncs: a deleted block's own lines were synced, and every record says
// durable only blocks whose lines were synced when it was written; later lines may be in flight.
OrderCheck checkOrdering(const std::string& log, bool liveInput,
                         const LineEnds* lineEnds = nullptr) {
    struct Tracked {
        long writes = 0;
        int writing = 0;
        bool dirty = false;
        bool everSynced = false;
        /// The bytes of the writes that have returned, and of those a sync covered.
        long written = 0;
        long durable = 0;
    };
    struct Sync {
        long writesAtStart = 0;
        bool startedClean = false;
        long writtenAtStart = 0;
    };
    // Whether the lines of blocks 1 to block of every result file are synced; a file whose lines
    // stop short of it says nothing of it.
    const auto linesDurable = [&](std::map<std::string, Tracked>& files, long block,
                                  std::string& short_) {
        for (const auto& [path, tracked] : files) {
            const std::string name = fs::path(path).filename().string();
            const auto found = lineEnds->find(name);
            if (found == lineEnds->end() || block < 1 ||
                block > static_cast<long>(found->second.size())) {
                continue;
            }
            if (tracked.durable < found->second[static_cast<std::size_t>(block - 1)]) {
                short_ = name;
                return false;
            }
        }
        return true;
    };
    std::map<std::string, Tracked> files;
    std::map<std::pair<int, std::string>, Sync> syncing;
    OrderCheck check;
    int sinceRecord = 0;
    long writtenDurable = -1; // of the latest record written
    long syncedDurable = -1;  // of the latest record synced
    for (const TracedCall& call : parseTrace(log)) {
        const std::string name = fs::path(call.path).filename().string();
        const bool tracked =
            isResultFile(name) || name == ".captorpipe-state" || isRawDataFile(name);
        if (!tracked) {
            continue;
        }
        Tracked& file = files[call.path];
        const bool writes = call.call == "write" || call.call == "pwrite64" ||
                            call.call == "writev" || call.call == "pwritev" ||
                            call.call == "pwritev2" || call.call == "ftruncate";
        if (writes) {
            if (call.starts) {
                ++file.writes;
                ++file.writing;
                file.dirty = true;
            }
            if (call.ends) {
                --file.writing;
                if (!call.failed && call.call == "write") {
                    file.written += call.result;
                }
            }
            if (call.starts && name == ".captorpipe-state" && call.call == "pwrite64") {
                sinceRecord = 0;
                writtenDurable = recordDurable(call.text);
                std::string short_;
                if (lineEnds != nullptr && writtenDurable > 0 &&
                    !linesDurable(files, writtenDurable, short_)) {
                    check.faults.push_back("a record says blocks up to " +
                                           std::to_string(writtenDurable) + " are durable before " +
                                           short_ + "'s lines up to there are synced");
                }
            }
        } else if (call.call == "fdatasync" || call.call == "fsync") {
            const auto key = std::make_pair(call.pid, call.path);
            if (call.starts) {
                syncing[key] = {file.writes, file.writing == 0, file.written};
            }
            if (call.ends) {
                const Sync sync = syncing[key];
                if (!call.failed) {
                    file.durable = std::max(file.durable, sync.writtenAtStart);
                }
                if (!call.failed && sync.startedClean && sync.writesAtStart == file.writes) {
                    file.dirty = false;
                    file.everSynced = true;
                    if (name == ".captorpipe-state") {
                        syncedDurable = writtenDurable;
                    }
                }
                syncing.erase(key);
            }
        } else if (call.call == "unlinkat" && call.starts && isRawDataFile(name)) {
            ++check.deletions;
            check.largestBatch = std::max(check.largestBatch, ++sinceRecord);
            for (const auto& [path, other] : files) {
                const std::string otherName = fs::path(path).filename().string();
                if (lineEnds == nullptr &&
                    (isResultFile(otherName) || otherName == ".captorpipe-state") && other.dirty) {
                    check.faults.push_back(name + " deleted while " + otherName +
                                           " has a write not synced");
                }
            }
            std::string short_;
            if (lineEnds != nullptr && !linesDurable(files, rawDataFileNumber(name), short_)) {
                check.faults.push_back(name + " deleted before its line in " + short_ +
                                       " was synced");
            }
            if (syncedDurable >= 0 && syncedDurable < rawDataFileNumber(name)) {
                check.faults.push_back(name + " deleted while the synced record says blocks " +
                                       "up to " + std::to_string(syncedDurable) + " are durable");
            }
            if (liveInput && (file.dirty || !file.everSynced)) {
                check.faults.push_back(name + " deleted before its rows were synced");
            }
            files.erase(call.path);
        }
    }
    return check;
}

// The fault a log leads to, or "" for none.
std::string firstFault(const std::string& log, bool live, const LineEnds* lineEnds = nullptr) {
    const OrderCheck check = checkOrdering(log, live, lineEnds);
    return check.faults.empty() ? std::string() : check.faults.front();
}

TEST(Ordering, CheckerFindsEveryMissingSync) {
    // A block's finish as the program does it, then the same with one step taken out.
    const std::string rows = "7 write(4</r/RawDataFiles/RawData1.csv>, \"1,2\"..., 36230) = 36230\n"
                             "8 fdatasync(6</r/RawDataFiles/RawData1.csv>) = 0\n";
    const std::string record = "8 pwrite64(5</r/RawDataFiles/.captorpipe-state>, "
                               "\"captorpipe-state 2 3 appending 1 1 0 1a2\"..., 256, 256) = 256\n";
    const std::string durable = "8 pwrite64(5</r/RawDataFiles/.captorpipe-state>, "
                                "\"captorpipe-state 2 4 idle 0 0 1 1a2a7\"..., 256, 0) = 256\n";
    const std::string recordSync = "8 fdatasync(5</r/RawDataFiles/.captorpipe-state>) = 0\n";
    const std::string lines = "8 write(11</w/powerData.csv>, \"5\"..., 170) = 170\n"
                              "8 write(12</w/averageData.csv>, \"1\"..., 115) = 115\n";
    const std::string powerSync = "8 fdatasync(11</w/powerData.csv>) = 0\n";
    const std::string averageSync = "8 fdatasync(12</w/averageData.csv>) = 0\n";
    const std::string unlink = "8 unlinkat(3</r/RawDataFiles>, \"RawData1.csv\", 0) = 0\n";
    const std::string whole = rows + record + recordSync + lines + powerSync + averageSync +
                              durable + recordSync + unlink;
    struct Case {
        const char* what;
        std::string log;
        bool live;
        const char* fault;
    };
    auto without = [&](const std::string& part) {
        std::string log = whole;
        log.erase(log.rfind(part), part.size());
        return log;
    };
    const Case cases[] = {
        {"every step", whole, true, ""},
        {"the average file not synced", without(averageSync), true,
         "RawData1.csv deleted while averageData.csv has a write not synced"},
        {"the last record not synced", without(recordSync), true,
         "RawData1.csv deleted while .captorpipe-state has a write not synced"},
        {"live rows not synced", without(rows.substr(rows.find('\n') + 1)), true,
         "RawData1.csv deleted before its rows were synced"},
        {"a replay's rows need no sync", without(rows.substr(rows.find('\n') + 1)), false, ""},
        {"the power file synced before its line",
         rows + record + recordSync + powerSync + lines + averageSync + durable + recordSync +
             unlink,
         true, "RawData1.csv deleted while powerData.csv has a write not synced"},
        {"a sync that began before the write returned",
         rows + record + recordSync + lines.substr(lines.find('\n') + 1) +
             "9 write(11</w/powerData.csv>, \"5\"..., 170 <unfinished ...>\n" +
             "8 fdatasync(11</w/powerData.csv> <unfinished ...>\n" +
             "9 <... write resumed>) = 170\n" + "8 <... fdatasync resumed>) = 0\n" + averageSync +
             durable + recordSync + unlink,
         true, "RawData1.csv deleted while powerData.csv has a write not synced"},
        {"a sync that failed",
         rows + record + recordSync + lines +
             "8 fdatasync(11</w/powerData.csv>) = -1 EIO (Input/output error)\n" + averageSync +
             durable + recordSync + unlink,
         true, "RawData1.csv deleted while powerData.csv has a write not synced"},
        {"deleted before the record that says its lines are durable",
         rows + record + recordSync + lines + powerSync + averageSync + unlink + durable +
             recordSync,
         true, "RawData1.csv deleted while the synced record says blocks up to 0 are durable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(firstFault(c.log, c.live), c.fault) << c.log;
        EXPECT_EQ(checkOrdering(c.log, c.live).deletions, 1);
    }
}

TEST(Ordering, ExactCheckerLetsLaterLinesBeInFlight) {
    // Two blocks of a replay: block 1's lines synced and said durable, then block 2's written
    // while block 1's raw data file goes. Each line is 170 bytes of power and 115 of average.
    const LineEnds ends = {{"powerData.csv", {170, 340}}, {"averageData.csv", {115, 230}}};
    const std::string opening = "8 pwrite64(5</r/RawDataFiles/.captorpipe-state>, "
                                "\"captorpipe-state 2 3 appending 1 7fffffff 0 1a2\"..., 256, "
                                "256) = 256\n";
    const auto durableThrough = [](int block) {
        return "9 pwrite64(5</r/RawDataFiles/.captorpipe-state>, \"captorpipe-state 2 4 "
               "appending " +
               std::to_string(block + 1) + " 7fffffff " + std::to_string(block) +
               " 1a2\"..., 256, 0) = 256\n";
    };
    const std::string recordSync = "9 fdatasync(5</r/RawDataFiles/.captorpipe-state>) = 0\n";
    const std::string lines = "8 write(11</w/powerData.csv>, \"5\"..., 170) = 170\n"
                              "8 write(12</w/averageData.csv>, \"1\"..., 115) = 115\n";
    const std::string syncs = "9 fdatasync(11</w/powerData.csv>) = 0\n"
                              "9 fdatasync(12</w/averageData.csv>) = 0\n";
    const auto unlink = [](int block) {
        return "7 unlinkat(3</r/RawDataFiles>, \"RawData" + std::to_string(block) +
               ".csv\", 0) = 0\n";
    };
    const std::string head = opening + "8 fdatasync(5</r/RawDataFiles/.captorpipe-state>) = 0\n";
    struct Case {
        const char* what;
        std::string log;
        const char* fault;
    };
    const Case cases[] = {
        {"block 2's lines in flight",
         head + lines + syncs + lines + durableThrough(1) + recordSync + unlink(1), ""},
        {"a record that says more than is synced",
         head + lines + syncs + lines + durableThrough(2) + recordSync + unlink(1),
         "a record says blocks up to 2 are durable before averageData.csv's lines up to there are "
         "synced"},
        {"a sync that covers only the writes that had returned",
         head + lines + "8 write(11</w/powerData.csv>, \"5\"..., 170 <unfinished ...>\n" +
             "9 fdatasync(11</w/powerData.csv>) = 0\n" + "8 <... write resumed>) = 170\n" +
             "8 write(12</w/averageData.csv>, \"1\"..., 115) = 115\n" +
             "9 fdatasync(12</w/averageData.csv>) = 0\n" + durableThrough(2) + recordSync +
             unlink(1),
         "a record says blocks up to 2 are durable before powerData.csv's lines up to there are "
         "synced"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(firstFault(c.log, false, &ends), c.fault) << c.log;
    }
    // Block 1 deleted while block 2's lines are not synced: the exact rule lets it, the strict
    // one does not; block 2 deleted after that, with no sync of its lines, neither lets.
    const std::string inFlight = cases[0].log;
    EXPECT_EQ(firstFault(inFlight, false),
              "RawData1.csv deleted while averageData.csv has a write not synced");
    EXPECT_EQ(firstFault(inFlight + durableThrough(2) + recordSync + unlink(2), false, &ends),
              "a record says blocks up to 2 are durable before averageData.csv's lines up to there "
              "are synced");
    const std::string early =
        head + lines + syncs + lines + durableThrough(1) + recordSync + unlink(1) + unlink(2);
    EXPECT_EQ(checkOrdering(early, false, &ends).faults,
              (std::vector<std::string>{
                  "RawData2.csv deleted before its line in averageData.csv was synced",
                  "RawData2.csv deleted while the synced record says blocks up to 1 are durable"}));
}

// captorpipe run under strace -f -y into log, with the options given.
testUtil::RunResult runTraced(const fs::path& log, const std::vector<std::string>& straceArgs,
                              const std::vector<std::string>& programArgs, RunOptions options) {
    // -s 64: a record's text as far as the blocks it says are durable.
    std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-qq", "-y", "-s", "64", "-o",
                                     log.string()};
    argv.insert(argv.end(), straceArgs.begin(), straceArgs.end());
    argv.push_back(pipeBin);
    argv.insert(argv.end(), programArgs.begin(), programArgs.end());
    // LeakSanitizer cannot run under ptrace.
    options.environment.push_back("ASAN_OPTIONS=detect_leaks=0:halt_on_error=1");
    testUtil::RunResult result = run(argv, options);
    std::string err;
    for (const std::string& line : lines(result.err)) {
        if (line.rfind("/usr/bin/strace: ", 0) != 0) {
            err += line + "\n";
        }
    }
    result.err = err;
    return result;
}

const std::vector<std::string> finishCalls = {
    "-e", "trace=write,pwrite64,writev,pwritev,ftruncate,fdatasync,fsync,unlinkat"};

struct Results {
    std::vector<std::string> powers;
    std::vector<std::string> averages;
    /// The index's lines without its header, each as line,block: the columns that do not depend
    /// on when the rows arrived or which run finished the block.
    std::vector<std::string> index;
    /// The band power file's lines, its header first.
    std::vector<std::string> bands = {};
};

Results resultsOf(const fs::path& work) {
    Results results{lines(readFile(work / "powerData.csv")),
                    lines(readFile(work / "averageData.csv")),
                    {},
                    lines(readFile(work / "bandPower.csv"))};
    const auto index = lines(readFile(work / "blockIndex.csv"));
    for (std::size_t i = 1; i < index.size(); ++i) {
        const auto fields = testUtil::split(index[i], ',');
        results.index.push_back(fields.size() < 3 ? index[i] : fields[0] + "," + fields[2]);
    }
    return results;
}

Results referenceResults(const std::string& input) {
    Layout layout;
    const auto result = testUtil::runPipe(layout, input);
    EXPECT_EQ(result.status, 0) << result.err;
    return resultsOf(layout.work);
}

void expectSameResults(const Results& got, const Results& reference) {
    EXPECT_EQ(got.powers, reference.powers);
    EXPECT_EQ(got.averages, reference.averages);
    EXPECT_EQ(got.index, reference.index);
    EXPECT_EQ(got.bands, reference.bands);
}

bool isCompleteBlock(const fs::path& path) {
    const std::string text = readFile(path);
    return !text.empty() && text.back() == '\n' && lines(text).size() == blockRecords;
}

bool hasNul(const fs::path& path) {
    return readFile(path).find('\0') != std::string::npos;
}

// The pid of the captorpipe running in work, found through /proc; -1 while there is none.
pid_t pipeIn(const fs::path& work) {
    const fs::path program = fs::canonical(pipeBin);
    const fs::path here = fs::canonical(work);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code ignored;
        if (fs::read_symlink(entry.path() / "exe", ignored) == program &&
            fs::read_symlink(entry.path() / "cwd", ignored) == here) {
            return static_cast<pid_t>(std::stoi(name));
        }
    }
    return -1;
}

TEST(Ordering, LiveRunStoppedForSecondsFinishesItsBacklogAsOneBatch) {
    if (!haveStrace()) {
        GTEST_SKIP() << "needs /usr/bin/strace";
    }
    // 20 blocks at 2500 records a second. A stop of three seconds fills the pipe with more than
    // five blocks, which complete at once when it goes on.
    const std::string input = simulate({"--records", "10123"});
    const Results reference = referenceResults(input);
    Layout layout;
    testUtil::TempDir logs;
    const fs::path log = logs.path / "strace.log";
    RunOptions options;
    options.cwd = layout.work;
    options.input = input;
    options.piece = 50 * recordBytes;
    options.pauseMicros = 20000;
    testUtil::RunResult result;
    std::thread traced([&] { result = runTraced(log, finishCalls, {}, options); });
    pid_t pid = -1;
    for (int i = 0; i < 2000 && (pid = pipeIn(layout.work)) < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int i = 0; i < 2000 && !fs::exists(layout.raw / "RawData4.csv"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (pid > 0) {
        ::kill(pid, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        ::kill(pid, SIGCONT);
    }
    traced.join();
    ASSERT_GT(pid, 0) << "captorpipe not found";
    ASSERT_EQ(result.status, 0) << result.err;
    expectSameResults(resultsOf(layout.work), reference);
    const OrderCheck check = checkOrdering(readFile(log), true);
    EXPECT_EQ(check.faults, std::vector<std::string>{});
    EXPECT_EQ(check.deletions, 20);
    EXPECT_GE(check.largestBatch, 2) << "no batch of more than one block";
}

TEST(Ordering, ReplayOfAFile) {
    if (!haveStrace()) {
        GTEST_SKIP() << "needs /usr/bin/strace";
    }
    // 700 blocks: groups are synced while the next group's lines are appended. A group grows
    // while the sync before it runs, up to 320 blocks, so that at least three come.
    const std::string input = simulate({"--records", "350321", "--sync-every", "77"});
    const Results reference = referenceResults(input);
    Layout layout;
    testUtil::TempDir logs;
    const fs::path log = logs.path / "strace.log";
    const fs::path recording = layout.path / "recording.bin";
    testUtil::writeFile(recording, input);
    RunOptions options;
    options.cwd = layout.work;
    const auto result = runTraced(log, finishCalls, {recording.string()}, options);
    ASSERT_EQ(result.status, 0) << result.err;
    Results got = resultsOf(layout.work);
    EXPECT_EQ(got.powers, reference.powers);
    EXPECT_EQ(got.averages, reference.averages);
    const LineEnds ends = lineEndsOf(layout.work);
    const OrderCheck check = checkOrdering(readFile(log), false, &ends);
    // Once lines are written, one state record follows each group's synced lines, the one that
    // lets the group's raw data files go, and one ends the run: with nothing left to sync when
    // the last batch filled a group.
    int records = 0;
    int groups = 0;
    bool written = false;
    for (const TracedCall& call : parseTrace(readFile(log))) {
        const std::string name = fs::path(call.path).filename().string();
        if (!call.starts) {
            continue;
        }
        written = written || (call.call == "write" && name == "powerData.csv");
        records += written && call.call == "pwrite64" && name == ".captorpipe-state";
        groups += written && call.call == "fdatasync" && name == "blockIndex.csv";
    }
    EXPECT_GE(groups, 2);
    EXPECT_GE(records, groups);
    EXPECT_LE(records, groups + 1);
    EXPECT_EQ(check.faults, std::vector<std::string>{});
    EXPECT_EQ(check.deletions, static_cast<int>(reference.powers.size()));
}

TEST(Ordering, RecoveryOfFiftyLeftovers) {
    if (!haveStrace()) {
        GTEST_SKIP() << "needs /usr/bin/strace";
    }
    const std::string input = simulate({"--records", "25200"});
    const Results reference = referenceResults(input);
    ASSERT_EQ(reference.powers.size(), 50u);
    Layout layout;
    // Every block is kept: its power file cannot be written.
    fs::create_directory(layout.work / "powerData.csv");
    ASSERT_EQ(testUtil::runPipe(layout, input).status, 74);
    fs::remove(layout.work / "powerData.csv");
    testUtil::TempDir logs;
    const fs::path log = logs.path / "strace.log";
    RunOptions options;
    options.cwd = layout.work;
    const auto result = runTraced(log, finishCalls, {}, options);
    ASSERT_EQ(result.status, 0) << result.err;
    expectSameResults(resultsOf(layout.work), reference);
    const OrderCheck check = checkOrdering(readFile(log), false);
    EXPECT_EQ(check.faults, std::vector<std::string>{});
    EXPECT_EQ(check.deletions, 50);
}

// ---------------------------------------------------------------------------------------------
// A slow disk.

TEST(SlowDisk, DelayedSyncsHoldNoReadAndLoseNoRecord) {
    if (!haveStrace()) {
        GTEST_SKIP() << "needs /usr/bin/strace";
    }
    // Three blocks and a few rows at 250 records a second; every sync takes two seconds, the
    // start's two included, so that the input goes on well after the first block's syncs.
    const std::string input = simulate({"--records", "1620"});
    const Results reference = referenceResults(input);
    Layout layout;
    testUtil::TempDir logs;
    const fs::path log = logs.path / "strace.log";
    RunOptions options;
    options.cwd = layout.work;
    options.input = input;
    options.piece = 5 * recordBytes;
    options.pauseMicros = 20000;
    const auto result =
        runTraced(log,
                  {"-e", "trace=read,preadv2,write,pwrite64,ftruncate,fdatasync,fsync,unlinkat",
                   "-e", "inject=fdatasync:delay_enter=2000000"},
                  {}, options);
    ASSERT_EQ(result.status, 0) << result.err;
    expectSameResults(resultsOf(layout.work), reference);
    const std::string text = readFile(log);
    EXPECT_EQ(checkOrdering(text, true).faults, std::vector<std::string>{});
    // While a sync of the consumer's is held, the acquisition thread goes on reading standard
    // input and writing rows: the most of each seen inside one delayed sync.
    std::map<int, std::pair<int, int>> during; // syncing pid: reads, row writes of the others
    int mostReads = 0;
    int mostRows = 0;
    for (const TracedCall& call : parseTrace(text)) {
        if (call.call == "fdatasync" && call.starts && !call.ends) {
            during[call.pid] = {0, 0};
        } else if (call.call == "fdatasync" && call.ends && !call.starts) {
            const auto counts = during[call.pid];
            mostReads = std::max(mostReads, counts.first);
            mostRows = std::max(mostRows, counts.second);
            during.erase(call.pid);
        } else if (call.ends) {
            for (auto& [pid, counts] : during) {
                if (pid == call.pid) {
                    continue;
                }
                counts.first += (call.call == "read" || call.call == "preadv2") &&
                                call.path.rfind("pipe:", 0) == 0;
                counts.second +=
                    call.call == "write" && isRawDataFile(fs::path(call.path).filename().string());
            }
        }
    }
    EXPECT_GT(mostReads, 0) << "no read of the input while a sync was held";
    EXPECT_GT(mostRows, 0) << "no row written while a sync was held";
}

// ---------------------------------------------------------------------------------------------
// States a cut can leave, made by hand.

// Five blocks and some rows: the blocks' raw data files as a run that could not write its
// results keeps them, and the lines of an uninterrupted run.
struct CutFixture {
    std::string input = simulate({"--records", "2600"});
    Results reference = referenceResults(input);
    std::string referencePower;
    std::string referenceAverage;
    std::string referenceIndex;
    std::string referenceBands;
    std::string run; // the run's time, as the index names it
    std::map<int, std::string> rawFiles;

    CutFixture() {
        Layout layout;
        EXPECT_EQ(testUtil::runPipe(layout, input).status, 0);
        referencePower = readFile(layout.work / "powerData.csv");
        referenceAverage = readFile(layout.work / "averageData.csv");
        referenceIndex = readFile(layout.work / "blockIndex.csv");
        referenceBands = readFile(layout.work / "bandPower.csv");
        run = testUtil::split(lines(referenceIndex).at(1), ',').at(1);
        Layout kept;
        fs::create_directory(kept.work / "powerData.csv");
        EXPECT_EQ(testUtil::runPipe(kept, input).status, 74);
        for (int block = 1; block <= 6; ++block) {
            rawFiles[block] = readFile(kept.raw / rawDataFileName(block));
        }
    }
};

// The first n lines of text.
std::string firstLines(const std::string& text, std::size_t n) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
        at = text.find('\n', at) + 1;
    }
    return text.substr(0, at);
}

// What a case puts on disk before the start.
struct CutState {
    std::string power;
    std::string average;
    std::string index;
    /// The band power file; none when empty, as in a directory from before it.
    std::string bands;
    /// Raw data files, by block number.
    std::map<int, std::string> raw;
    StateRecord record;
    OriginKind kind = OriginKind::pipe;
    std::string inputName = "standard input";
};

std::uint64_t inodeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

// Lays state down in layout, the state file written as the program writes it, its marks the
// sizes of the first lines files of each result file.
void layDown(const Layout& layout, const CutState& state, std::int64_t markedBlocks,
             const CutFixture& fixture) {
    testUtil::writeFile(layout.work / "powerData.csv", state.power);
    testUtil::writeFile(layout.work / "averageData.csv", state.average);
    testUtil::writeFile(layout.work / "blockIndex.csv", state.index);
    if (!state.bands.empty()) {
        testUtil::writeFile(layout.work / "bandPower.csv", state.bands);
    }
    for (const auto& [block, text] : state.raw) {
        testUtil::writeFile(layout.raw / rawDataFileName(block), text);
    }
    StateRecord record = state.record;
    const std::size_t n = static_cast<std::size_t>(markedBlocks);
    const std::pair<const char*, std::string> marked[] = {
        {"powerData.csv", firstLines(fixture.referencePower, n)},
        {"averageData.csv", firstLines(fixture.referenceAverage, n)},
        {"blockIndex.csv", firstLines(fixture.referenceIndex, n + 1)},
    };
    for (const auto& [name, text] : marked) {
        const int row = resultTableFind(name);
        record.marks[row] = {inodeOf(layout.work / name), static_cast<std::int64_t>(text.size())};
    }
    if (!state.bands.empty()) {
        const int row = resultTableFind("bandPower.csv");
        const std::string text = firstLines(fixture.referenceBands, n + 1);
        record.marks[row] = {inodeOf(layout.work / "bandPower.csv"),
                             static_cast<std::int64_t>(text.size())};
    }
    record.run = std::stoll(fixture.run);
    StateTail tail;
    struct stat here {};
    ASSERT_EQ(::stat(layout.work.c_str(), &here), 0);
    tail.hasOwner = true;
    tail.ownerDev = here.st_dev;
    tail.ownerIno = here.st_ino;
    tail.ownerPath = fs::canonical(layout.work).string();
    tail.hasInput = true;
    tail.kind = state.kind;
    tail.inputName = state.inputName;
    const FileDescriptor file(
        ::open((layout.raw / ".captorpipe-state").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(file.fd, 0);
    ASSERT_TRUE(blockStateWriteAll(file.fd, record, tail));
}

TEST(CutStates, EachStartsAgainToTheLinesOfAnUninterruptedRun) {
    const CutFixture fixture;
    ASSERT_EQ(fixture.reference.powers.size(), 5u);
    const std::string nul(600, '\0');
    const std::string& power = fixture.referencePower;
    const std::string& average = fixture.referenceAverage;
    const std::string& index = fixture.referenceIndex;
    // Block 3's lines, the first of the batch 3..5.
    const std::string power3 = firstLines(power, 3).substr(firstLines(power, 2).size());
    const std::string average3 = firstLines(average, 3).substr(firstLines(average, 2).size());

    // Blocks 1 and 2 have durable lines, their raw data files not yet deleted; the batch 3..5
    // was being appended, its rows synced (a live run's).
    CutState appending;
    appending.power = firstLines(power, 2);
    appending.average = firstLines(average, 2);
    appending.index = firstLines(index, 3);
    appending.bands = firstLines(fixture.referenceBands, 3);
    appending.raw = fixture.rawFiles;
    appending.record.phase = StatePhase::appending;
    appending.record.first = 3;
    appending.record.last = 5;
    appending.record.durableThrough = 2;

    struct Case {
        const char* what;
        CutState state;
        /// Said on standard error, each.
        std::vector<std::string> said;
    };
    std::vector<Case> cases;
    {
        Case c{"NUL bytes after the power lines", appending, {}};
        c.state.power += nul;
        cases.push_back(c);
    }
    {
        Case c{"NUL bytes after both, the batch's first lines partly there", appending, {}};
        c.state.power += power3 + nul;
        c.state.average += average3.substr(0, 40) + nul;
        c.state.index += nul.substr(0, 100);
        cases.push_back(c);
    }
    {
        // A record that no longer covers them (the state file of a run before this format):
        // the NUL bytes are cut, the files put in step, and blocks 3 to 5 analysed again.
        Case c{"NUL bytes after both, no record covering them",
               appending,
               {"captorpipe: powerData.csv: 600 bytes left at its end by a cut cut back (600 NUL "
                "bytes)",
                "captorpipe: averageData.csv: 640 bytes left at its end by a cut cut back (600 "
                "NUL bytes)",
                "captorpipe: powerData.csv: 1 line of blocks whose other lines a cut took cut "
                "back, to keep the result files in step"}};
        c.state.power += power3 + nul;
        c.state.average += average3.substr(0, 40) + nul;
        c.state.record = StateRecord{};
        c.state.record.durableThrough = 2;
        cases.push_back(c);
    }
    {
        Case c{"lines of blocks 1 to 5 durable, every raw data file still there", appending, {}};
        c.state.power = power;
        c.state.average = average;
        c.state.index = index;
        c.state.bands = fixture.referenceBands;
        c.state.record = StateRecord{};
        c.state.record.durableThrough = 5;
        cases.push_back(c);
    }
    {
        // The deletions of blocks 1 and 2 were on disk, the lines of 3 to 5 too, not the record
        // that says so.
        Case c{"the batch's lines all there, the record still appending", appending, {}};
        c.state.power = power;
        c.state.average = average;
        c.state.index = index;
        c.state.bands = fixture.referenceBands;
        c.state.raw.erase(1);
        c.state.raw.erase(2);
        cases.push_back(c);
    }
    {
        Case c{"the raw data file of a block in the batch empty, an earlier one's deleted",
               appending,
               {}};
        c.state.raw.erase(1);
        c.state.raw.erase(2);
        c.state.power += nul;
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Layout layout;
        layDown(layout, c.state, 2, fixture);
        const auto restart = testUtil::runPipe(layout, "");
        EXPECT_EQ(restart.status, 0) << restart.err;
        std::string said;
        for (const std::string& line : c.said) {
            said += line + "\n";
        }
        EXPECT_EQ(restart.err, said);
        expectSameResults(resultsOf(layout.work), fixture.reference);
        for (const char* name :
             {"powerData.csv", "averageData.csv", "blockIndex.csv", "bandPower.csv"}) {
            EXPECT_FALSE(hasNul(layout.work / name)) << name;
        }
        // What stays: the start's own RawData1.csv and the unfinished block 6.
        for (const std::string& name : testUtil::listFiles(layout.raw)) {
            EXPECT_FALSE(isCompleteBlock(layout.raw / name)) << name;
        }
    }
}

TEST(CutStates, ReplayCutWithItsRowsLostGoesOnFromTheNamedOffset) {
    const CutFixture fixture;
    Layout layout;
    const fs::path recording = layout.path / "recording.bin";
    testUtil::writeFile(recording, fixture.input);
    // A replay's batch 3..5, its rows never synced: empty after the cut; its lines NUL bytes.
    CutState state;
    state.power = firstLines(fixture.referencePower, 2) + std::string(400, '\0');
    state.average = firstLines(fixture.referenceAverage, 2) + std::string(300, '\0');
    state.index = firstLines(fixture.referenceIndex, 3);
    for (int block = 3; block <= 5; ++block) {
        state.raw[block] = "";
    }
    state.record.phase = StatePhase::appending;
    state.record.first = 3;
    state.record.last = 5;
    state.record.durableThrough = 2;
    state.record.durableEnd = 2 * blockRecords * recordBytes;
    state.record.batchEnd = 5 * blockRecords * recordBytes;
    state.kind = OriginKind::file;
    state.inputName = recording.string();
    layDown(layout, state, 2, fixture);
    const auto restart = testUtil::runPipe(layout, "");
    EXPECT_EQ(restart.status, 0) << restart.err;
    const std::string goOn = "tail -c +26001 " + recording.string() + " | captorpipe";
    EXPECT_EQ(restart.err, "captorpipe: " + recording.string() +
                               ": a replay cut short: its lines end with block 2, at byte 26000 "
                               "of the input; go on with:\n" +
                               goOn + "\n");
    Results got = resultsOf(layout.work);
    EXPECT_EQ(got.powers, std::vector<std::string>(fixture.reference.powers.begin(),
                                                   fixture.reference.powers.begin() + 2));
    EXPECT_FALSE(hasNul(layout.work / "powerData.csv"));
    EXPECT_FALSE(hasNul(layout.work / "averageData.csv"));
    // The command it names completes the lines.
    const auto resumed =
        run({"/bin/sh", "-c", goOn.substr(0, goOn.find(" | ")) + " | " + pipeBin}, [&] {
            RunOptions options;
            options.cwd = layout.work;
            return options;
        }());
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    got = resultsOf(layout.work);
    EXPECT_EQ(got.powers, fixture.reference.powers);
    EXPECT_EQ(got.averages, fixture.reference.averages);
}

// A replay cut between two batches, after the record that says blocks 1 and 2 are durable and
// before the next batch's record: blocks 3 to 5 were read and their rows written, never synced,
// and are empty on disk. Seen on the loop device. The start must say that the replay was cut
// short and where it goes on from, although an idle record is also what a replay leaves between
// its batches.
TEST(CutStates, ReplayCutBetweenBatchesNamesTheOffset) {
    const CutFixture fixture;
    Layout layout;
    const fs::path recording = layout.path / "recording.bin";
    testUtil::writeFile(recording, fixture.input);
    CutState state;
    state.power = firstLines(fixture.referencePower, 2);
    state.average = firstLines(fixture.referenceAverage, 2);
    state.index = firstLines(fixture.referenceIndex, 3);
    for (int block = 3; block <= 5; ++block) {
        state.raw[block] = "";
    }
    state.record.durableThrough = 2;
    state.record.durableEnd = 2 * blockRecords * recordBytes;
    state.kind = OriginKind::file;
    state.inputName = recording.string();
    layDown(layout, state, 2, fixture);
    const auto restart = testUtil::runPipe(layout, "");
    EXPECT_EQ(restart.status, 0) << restart.err;
    EXPECT_NE(
        restart.err.find("go on with:\ntail -c +26001 " + recording.string() + " | captorpipe\n"),
        std::string::npos)
        << restart.err;
}

// The place to go on from outlives the start that found it: a start killed as it writes its
// message, and every start after it that makes no block, say it again; a run's first block
// supersedes it.
TEST(CutStates, ThePlaceIsSaidAtEveryStartUntilABlockComes) {
    if (!haveStrace()) {
        GTEST_SKIP() << "needs /usr/bin/strace";
    }
    const CutFixture fixture;
    Layout layout;
    const fs::path recording = layout.path / "recording.bin";
    testUtil::writeFile(recording, fixture.input);
    CutState state;
    state.power = firstLines(fixture.referencePower, 2);
    state.average = firstLines(fixture.referenceAverage, 2);
    state.index = firstLines(fixture.referenceIndex, 3);
    state.raw[3] = "";
    state.record.durableThrough = 2;
    state.record.durableEnd = 2 * blockRecords * recordBytes;
    state.kind = OriginKind::file;
    state.inputName = recording.string();
    layDown(layout, state, 2, fixture);
    RunOptions options;
    options.cwd = layout.work;
    options.environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    // Killed at its first write, the message's: nothing of it reaches the user.
    const auto killed = run({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=write",
                             "-e", "inject=write:signal=KILL:when=1", pipeBin},
                            options);
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    EXPECT_EQ(killed.err.find("go on with"), std::string::npos) << killed.err;
    const std::string said = "captorpipe: " + recording.string() +
                             ": a replay cut short: its lines end with block 2, at byte 26000 of "
                             "the input; go on with:\ntail -c +26001 " +
                             recording.string() + " | captorpipe\n";
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        const auto again = testUtil::runPipe(layout, "");
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.err, said);
    }
    // Going on as it says: that run's first block is the end of it.
    const auto resumed = testUtil::runPipe(layout, fixture.input.substr(26000));
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(resumed.err, said);
    EXPECT_EQ(resultsOf(layout.work).powers, fixture.reference.powers);
    const auto after = testUtil::runPipe(layout, "");
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.err, "");
}

TEST(CutStates, PartialLastLineStopsTheStartAndCutsNothing) {
    const CutFixture fixture;
    struct Case {
        const char* what;
        const char* file;
    };
    const Case cases[] = {{"in the power file", "powerData.csv"},
                          {"in the average file", "averageData.csv"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Layout layout;
        CutState state;
        state.power = firstLines(fixture.referencePower, 2);
        state.average = firstLines(fixture.referenceAverage, 2);
        state.index = firstLines(fixture.referenceIndex, 3);
        state.raw = fixture.rawFiles;
        state.raw.erase(1);
        state.raw.erase(2);
        state.record.durableThrough = 2;
        std::string& edited = std::string(c.file) == "powerData.csv" ? state.power : state.average;
        const std::size_t offset = edited.size() + 1;
        edited += "1.5 , 2.5"; // a user's line, saved without its line feed
        layDown(layout, state, 2, fixture);
        const auto before = testUtil::listFiles(layout.raw);
        const std::string stateBefore = readFile(layout.raw / ".captorpipe-state");
        const auto restart = testUtil::runPipe(layout, "");
        EXPECT_EQ(restart.status, 73);
        EXPECT_EQ(restart.err.rfind("captorpipe: " + std::string(c.file) + ": byte " +
                                        std::to_string(offset) +
                                        ": a last line without its line feed",
                                    0),
                  0u)
            << restart.err;
        EXPECT_EQ(readFile(layout.work / "powerData.csv"), state.power);
        EXPECT_EQ(readFile(layout.work / "averageData.csv"), state.average);
        EXPECT_EQ(readFile(layout.work / "blockIndex.csv"), state.index);
        EXPECT_EQ(testUtil::listFiles(layout.raw), before);
        EXPECT_EQ(readFile(layout.raw / ".captorpipe-state"), stateBefore);
    }
}

// ---------------------------------------------------------------------------------------------
// Real cuts, of an ext4 image on a loop device (see powerCut.sh).

long readNumber(const char* path) {
    const std::string text = readFile(path);
    return text.empty() ? -1 : std::stol(text);
}

// A raw data file listing of powerCut.sh: "RawDataN.csv lines bytes" a line, by number.
std::map<int, long> rawRows(const fs::path& listing) {
    std::map<int, long> rows;
    for (const std::string& line : lines(readFile(listing))) {
        const auto fields = testUtil::split(line, ' ');
        const int number = rawDataFileNumber(fields.at(0));
        if (number > 0) {
            rows[number] = std::stol(fields.at(1));
        }
    }
    return rows;
}

long totalRows(const std::map<int, long>& rows) {
    long total = 0;
    for (const auto& [number, count] : rows) {
        total += count;
    }
    return total;
}

TEST(PowerCut, LoopDeviceCopiedAtSeededMomentsStartsAgainWithNoLineLost) {
    if (::geteuid() != 0 || !fs::exists("/dev/loop-control") ||
        ::access("/usr/sbin/mkfs.ext4", X_OK) != 0 || ::access("/usr/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "power cuts need root, loop devices, mkfs.ext4 and unshare";
    }
    // Unsynced data reaches the disk only once it is older than dirty_expire_centisecs, or when
    // the page cache holds more dirty bytes than the background threshold. A cut's run lasts
    // less than 15 s and dirties a few megabytes: when both are past that, what nobody synced
    // is still only in the page cache at the copy, which is then the state a power cut leaves.
    const long expireCentis = readNumber("/proc/sys/vm/dirty_expire_centisecs");
    const long backgroundBytes = readNumber("/proc/sys/vm/dirty_background_bytes");
    const long backgroundRatio = readNumber("/proc/sys/vm/dirty_background_ratio");
    const bool cacheHoldsUnsynced =
        expireCentis >= 1500 &&
        (backgroundBytes > 0 ? backgroundBytes > (64l << 20) : backgroundRatio > 0);
    std::cout << "dirty_expire_centisecs " << expireCentis << ", dirty_background_bytes "
              << backgroundBytes << ", dirty_background_ratio " << backgroundRatio << ": "
              << (cacheHoldsUnsynced ? "unsynced data stays in the page cache during a cut"
                                     : "unsynced data may reach the disk: the copies can hold "
                                       "more than a power cut leaves")
              << "\n";

    const char* given = std::getenv("CAPTORPIPE_CUT_SEED");
    const unsigned seed =
        given != nullptr ? static_cast<unsigned>(std::stoul(given)) : std::random_device{}();
    std::cout << "power cut seed " << seed << " (CAPTORPIPE_CUT_SEED=" << seed
              << " runs these cuts again)\n";
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto between = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    struct Mode {
        const char* name;
        int records;
    };
    // A live run of 2500 records a second for 5 s, or a replay of 2000 blocks, about 2 s here.
    const Mode modes[] = {{"live", 12500}, {"replay", 1000000}};
    std::map<int, Results> references;
    for (const Mode& mode : modes) {
        references[mode.records] = referenceResults(simulate(
            {"--records", std::to_string(mode.records), "--seed", "7", "--sync-every", "333"}));
    }
    for (int cut = 0; cut < 4; ++cut) {
        const Mode& mode = modes[cut % 2];
        const Results& reference = references[mode.records];
        const bool live = std::string(mode.name) == "live";
        const int cutMs = live ? between(400, 6000) : between(100, 1800);
        const int stallAtMs = live ? between(200, 2000) : 0;
        const int stallMs = live ? between(500, 2500) : 0;
        const std::string what = std::string(mode.name) + " cut at " + std::to_string(cutMs) +
                                 " ms, stall at " + std::to_string(stallAtMs) + " ms for " +
                                 std::to_string(stallMs) + " ms";
        SCOPED_TRACE(what);
        testUtil::TempDir dir;
        const auto result = run({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/bash",
                                 POWERCUT_SCRIPT, pipeBin, testUtil::simBin, dir.path.string(),
                                 mode.name, std::to_string(mode.records), std::to_string(cutMs),
                                 std::to_string(stallAtMs), std::to_string(stallMs)},
                                {});
        if (result.status == 99 || (cut == 0 && result.status != 0)) {
            GTEST_SKIP() << "no loop device cut here: " << result.err;
        }
        ASSERT_EQ(result.status, 0) << result.err;
        const fs::path out = dir.path / "out";
        const bool stopped = readFile(out / "cut") == "stopped\n";
        EXPECT_LE(readNumber((out / "fsck.status").c_str()), 1) << readFile(out / "fsck");
        EXPECT_EQ(readFile(out / "status.restart"), "0\n") << readFile(out / "err.restart");

        // Every block whose raw data file the cut left deleted has its lines; none is doubled
        // or out of order (the lines are the uninterrupted run's first ones); no NUL byte; the
        // files in step; and every complete block left was analysed.
        const auto before = rawRows(out / "raw.before");
        const auto after = rawRows(out / "raw.after");
        int lastDeleted = 0;
        const int highest = before.empty() ? 0 : before.rbegin()->first;
        for (int n = 1; n < highest; ++n) {
            if (before.count(n) == 0) {
                lastDeleted = n;
            }
        }
        const Results got = {lines(readFile(out / "after.powerData.csv")),
                             lines(readFile(out / "after.averageData.csv")),
                             lines(readFile(out / "after.blockIndex.csv")),
                             lines(readFile(out / "after.bandPower.csv"))};
        for (const char* name : {"after.powerData.csv", "after.averageData.csv",
                                 "after.blockIndex.csv", "after.bandPower.csv"}) {
            EXPECT_FALSE(hasNul(out / name)) << name;
        }
        EXPECT_GE(got.powers.size(), static_cast<std::size_t>(lastDeleted));
        ASSERT_LE(got.powers.size(), reference.powers.size());
        EXPECT_EQ(got.powers, std::vector<std::string>(reference.powers.begin(),
                                                       reference.powers.begin() +
                                                           static_cast<long>(got.powers.size())));
        EXPECT_EQ(got.averages, std::vector<std::string>(reference.averages.begin(),
                                                         reference.averages.begin() +
                                                             static_cast<long>(got.powers.size())));
        EXPECT_EQ(got.index.size(), got.powers.size() + (got.powers.empty() ? 0 : 1)); // header
        EXPECT_EQ(got.bands, std::vector<std::string>(reference.bands.begin(),
                                                      reference.bands.begin() +
                                                          static_cast<long>(got.index.size())));
        for (const auto& [number, count] : after) {
            EXPECT_NE(count, static_cast<long>(blockRecords)) << "RawData" << number;
        }
        // The rows nobody synced may still reach the disk before the cut (the file system's
        // own commits write data of other files along): the copy's raw rows are told, not
        // asserted; what is asserted above is what the program promises.
        const auto seen = rawRows(out / "seen.raw");
        const int completedAtCut = seen.empty() ? 0 : seen.rbegin()->first - 1;
        std::cout << what << ": " << (stopped ? "stopped" : "had ended") << "; at the cut "
                  << completedAtCut << " blocks completed, " << totalRows(seen)
                  << " rows in raw data files; on the copy " << lastDeleted << " blocks deleted, "
                  << totalRows(before) << " rows; after the start " << got.powers.size()
                  << " blocks with lines, of " << reference.powers.size() << "\n";
        // A replay cut short goes on from the offset the start names, to every line.
        if (fs::exists(out / "status.goon")) {
            EXPECT_EQ(readFile(out / "status.goon"), "0\n") << readFile(out / "err.goon");
            EXPECT_EQ(lines(readFile(out / "goon.powerData.csv")), reference.powers);
            EXPECT_EQ(lines(readFile(out / "goon.averageData.csv")), reference.averages);
            EXPECT_EQ(lines(readFile(out / "goon.bandPower.csv")), reference.bands);
        } else if (!live && got.powers.size() < reference.powers.size()) {
            std::cout << what << ": the replay's lines end at block " << got.powers.size()
                      << " and the start names no offset to go on from: "
                      << readFile(out / "err.restart") << "\n";
        }
    }
}

// The samples a recording holds before its padding, as EDFlib reads it; -1 when it cannot.
long recordedSamples(const fs::path& bdf) {
    edf_hdr_struct header{};
    if (edfopen_file_readonly(bdf.c_str(), &header, EDFLIB_READ_ALL_ANNOTATIONS) != 0) {
        return -1;
    }
    long samples = static_cast<long>(header.datarecords_in_file) * 250;
    for (long long i = 0; i < header.annotations_in_file; ++i) {
        edf_annotation_struct a{};
        edf_get_annotation(header.handle, static_cast<int>(i), &a);
        if (std::string_view(a.annotation).starts_with(bdfTextPadding)) {
            samples = std::min(samples, static_cast<long>(a.onset / 40000));
        }
    }
    edfclose_file(header.handle);
    return samples;
}

// A live run recorded at 250 records a second, stopped 8 s (a burst of blocks after it), and cut
// 0 to 3 s after it went on: every block that has lines after the start has its samples in the
// recording.
TEST(PowerCut, ARecordingCutAfterAStallHoldsTheSamplesOfEveryLine) {
    if (::geteuid() != 0 || !fs::exists("/dev/loop-control") ||
        ::access("/usr/sbin/mkfs.ext4", X_OK) != 0 || ::access("/usr/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "power cuts need root, loop devices, mkfs.ext4 and unshare";
    }
    std::mt19937 random(std::random_device{}());
    const int afterMs = std::uniform_int_distribution<int>(0, 3000)(random);
    const int stallAtMs = 2000;
    const int stallMs = 8000;
    const int cutMs = stallAtMs + stallMs + afterMs;
    SCOPED_TRACE("cut " + std::to_string(afterMs) + " ms after the stall");
    testUtil::TempDir dir;
    const auto result =
        run({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/bash", POWERCUT_SCRIPT,
             pipeBin, testUtil::simBin, dir.path.string(), "live", "5000", std::to_string(cutMs),
             std::to_string(stallAtMs), std::to_string(stallMs), "250", "bdf"},
            {});
    if (result.status == 99) {
        GTEST_SKIP() << "no loop device cut here: " << result.err;
    }
    ASSERT_EQ(result.status, 0) << result.err;
    const fs::path out = dir.path / "out";
    EXPECT_EQ(readFile(out / "status.restart"), "0\n") << readFile(out / "err.restart");
    const auto got = lines(readFile(out / "after.powerData.csv"));
    ASSERT_TRUE(fs::exists(out / "rec.bdf")) << readFile(out / "err.restart");
    const long samples = recordedSamples(out / "rec.bdf");
    std::cout << "cut " << afterMs << " ms after the stall: " << got.size()
              << " blocks with lines, " << samples << " samples recorded\n";
    EXPECT_GE(samples, static_cast<long>(got.size()) * 500) << readFile(out / "err.restart");
}

} // namespace

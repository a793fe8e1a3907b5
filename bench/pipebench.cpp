// pipebench: runs the built captorpipe as its users do, a recording replayed from a file or a
// live feed paced like a device, and reports throughput, CPU time, peak memory, the largest
// backlog of completed raw data files and the block latency, each the median of several runs.
// Its start is measured too: with empty input, in a working directory whose result files hold
// a year of lines, beside the same start in an empty one, with the largest read of a result file
// that strace sees.
//
// Each figure has its reference beside it, measured in the same run: a replay alternates with
// the straight reading of the same design (--straight) and, when given, another build of
// captorpipe (--before); a live feed goes at the same time, record by record, to captorpipe, to
// the other build and to a bare blocking read loop (--bare), whose CPU times come from wait4 of
// each child.
#include "captorSignal.hpp"
#include "fileDescriptor.hpp"
#include "fileGestion.hpp"
#include "getArray.hpp"
#include "processRunner.hpp"
#include "rawFolder.hpp"
#include "resultTable.hpp"
#include "rowFormat.hpp"
#include "settings.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fs.h>
#include <memory>
#include <poll.h>
#include <random>
#include <string>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Settings {
    std::string mode;
    std::string pipe;
    fs::path dir = "build/bench/runs";
    std::string input;
    /// The references: the straight reading, a bare read loop, another build of captorpipe.
    std::string straight;
    std::string bare;
    std::string before;
    /// What the rows call the two builds, when given (--name, --before-name).
    std::string name;
    std::string beforeName;
    int runs = 3;
    int cpus = 0;
    double seconds = 20;
    double rate = recordsPerSecond;
    /// For the start: the result lines of the prepared working directory, and strace's path
    /// (empty: the first on PATH).
    std::int64_t lines = 16'000'000;
    std::string strace;
};

struct RunFigures {
    double recordsPerSecond = 0;
    double cpuSeconds = 0;
    double peakRssMb = 0;
    int maxBacklog = 0;
    double maxLatencyMs = -1;
    double medianLatencyMs = -1;
    /// Row timestamps less the feed's true times, in milliseconds: median, 95th centile, largest.
    double spreadMedianMs = 0;
    double spreadP95Ms = 0;
    double spreadMaxMs = 0;
    std::uint64_t records = 0;
};

double now() {
    std::timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

[[noreturn]] void fail(std::string why) {
    while (!why.empty() && why.back() == '\n') {
        why.pop_back();
    }
    std::fprintf(stderr, "pipebench: %s\n", why.c_str());
    std::exit(1);
}

// Follows the raw data directory and the result file with inotify. Acquisition creates the next
// raw data file right after it completes one, so the files waiting are those created, less the
// one being written, less those deleted. A block's lines are written once both result files
// have had their k-th write.
struct Watcher {
    int fd = -1;
    int rawWatch = -1;
    int workWatch = -1;
    std::atomic<bool> stop{false};
    int waiting = -1;
    int maxWaiting = 0;
    bool overflow = false;
    std::vector<double> averageTimes;
    std::vector<double> powerTimes;
    std::thread thread;

    void start(const fs::path& raw, const fs::path& work) {
        fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        rawWatch = ::inotify_add_watch(fd, raw.c_str(), IN_CREATE | IN_DELETE);
        workWatch = ::inotify_add_watch(fd, work.c_str(), IN_MODIFY);
        if (fd < 0 || rawWatch < 0 || workWatch < 0) {
            fail("inotify: " + std::string(std::strerror(errno)));
        }
        thread = std::thread([this] { run(); });
    }

    void drain() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0) {
                return;
            }
            const double at = now();
            for (char* p = buffer; p < buffer + got;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                if (event->mask & IN_Q_OVERFLOW) {
                    overflow = true;
                } else if (event->wd == rawWatch && (event->mask & IN_CREATE)) {
                    maxWaiting = std::max(maxWaiting, ++waiting);
                } else if (event->wd == rawWatch && (event->mask & IN_DELETE)) {
                    --waiting;
                } else if (event->wd == workWatch && event->len > 0) {
                    // Each result line is one write: the k-th of each file is block k's.
                    if (std::strcmp(event->name, averageDataFileName) == 0) {
                        averageTimes.push_back(at);
                    } else if (std::strcmp(event->name, powerDataFileName) == 0) {
                        powerTimes.push_back(at);
                    }
                }
                p += sizeof(inotify_event) + event->len;
            }
        }
    }

    void run() {
        while (!stop.load()) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 20);
            drain();
        }
        drain();
    }

    void finish() {
        stop.store(true);
        thread.join();
        ::close(fd);
    }
};

std::size_t countLines(const fs::path& path) {
    std::ifstream in(path);
    return static_cast<std::size_t>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

// Starts program in work, its standard input in; out and err are those of pipebench, or
// /dev/null for out when quiet.
void spawn(Process& child, const Settings& settings, const std::string& program,
           const fs::path& work, ProcessStream in) {
    ProcessSetup setup;
    setup.argv = {program};
    setup.cwd = work;
    setup.in = in;
    setup.out = processStream(StreamKind::null);
    for (int i = 0; i < settings.cpus; ++i) {
        setup.cpus.push_back(i);
    }
    try {
        processStart(child, setup);
    } catch (const std::system_error& error) {
        fail(error.what());
    }
}

double cpuSeconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Waits for a program that makes result files, and checks that they hold one line per block.
RunFigures finishRun(Process& child, const std::string& program, double start, Watcher* watcher,
                     const fs::path& work, std::uint64_t records) {
    const ProcessExit exit = processWait(child, 0);
    const double wall = now() - start;
    if (watcher != nullptr) {
        watcher->finish();
    }
    const int status = exit.waitStatus;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail(program + " failed with status " + std::to_string(status));
    }
    if (watcher != nullptr && watcher->overflow) {
        fail("inotify queue overflowed: the backlog figure would be wrong");
    }
    const std::size_t blocks = records / static_cast<std::size_t>(nRow);
    if (countLines(work / powerDataFileName) != blocks ||
        countLines(work / averageDataFileName) != blocks) {
        fail(program + ": the result files do not hold one line per block");
    }
    const rusage& usage = exit.usage;
    RunFigures figures;
    figures.records = records;
    figures.recordsPerSecond = static_cast<double>(records) / wall;
    figures.cpuSeconds = cpuSeconds(usage);
    figures.peakRssMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    figures.maxBacklog = watcher != nullptr ? watcher->maxWaiting : 0;
    return figures;
}

struct Layout {
    fs::path root, work, raw;
    /// keep: the emptied folder stays until the end of pipebench (see RunFolders).
    explicit Layout(const fs::path& dir, bool keep = false)
        : root(dir), work(root / "work"), kept(keep) {
        raw = root / "RawDataFiles";
        fs::remove_all(root);
        fs::create_directories(work);
        fs::create_directories(raw);
    }
    ~Layout() {
        if (!kept) {
            fs::remove_all(root);
            return;
        }
        std::error_code ignored;
        fs::remove_all(work, ignored);
        fs::remove_all(raw, ignored);
    }
    bool kept;
};

// A folder of its own for each replay run, and on ext4 a block group of its own. ext4 without a
// journal skips, when it creates a file, every free inode of the group that was deleted in the
// last minute or more, one by one: a program that leaves thousands of deleted files (the straight
// reading's backlog passes 9,000 in a long replay) slows the next program that creates files in
// the same group, whichever it is. With the top-folder flag on their parent (chattr +T), ext4
// spreads new folders over the groups as it does those at the root, by a hash of the name: each
// run gets a new name, and its folder stays, emptied, until the end: a group holding one more
// folder is not among those with the fewest, where ext4 puts the runs after it. Where the flag
// cannot be set (another file system), the runs share the folder's place, as they would anyway.
struct RunFolders {
    fs::path parent;
    int made = 0;
    std::string tag;

    explicit RunFolders(const fs::path& dir) : parent(dir / "replays") {
        fs::remove_all(parent);
        fs::create_directories(parent);
        FileDescriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        int flags = 0;
        if (folder.fd >= 0 && ::ioctl(folder.fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_TOPDIR_FL;
            // Refused as unknown where the file system has no block groups (tmpfs).
            if (::ioctl(folder.fd, FS_IOC_SETFLAGS, &flags) != 0 && errno != EOPNOTSUPP &&
                errno != ENOTTY && errno != EINVAL) {
                std::fprintf(stderr, "pipebench: %s: the runs share one block group: %s\n",
                             parent.c_str(), std::strerror(errno));
            }
        }
        std::random_device random;
        tag = std::to_string(::getpid()) + "-" + std::to_string(random());
    }
    ~RunFolders() {
        std::error_code ignored;
        fs::remove_all(parent, ignored);
    }
    fs::path next() { return parent / ("run-" + tag + "-" + std::to_string(++made)); }
};

double quantile(std::vector<double> values, double q) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// One program of a replay: captorpipe, another build of it, or the straight reading.
RunFigures replayOnce(const Settings& settings, RunFolders& folders, const std::string& program,
                      bool watched) {
    Layout layout(folders.next(), true);
    int input = ::open(settings.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0) {
        fail(settings.input + ": " + std::strerror(errno));
    }
    const auto records = static_cast<std::uint64_t>(fs::file_size(settings.input) / rawRecordSize);
    // Whatever the run before left dirty is written back now, not during this run.
    ::sync();
    Watcher watcher;
    if (watched) {
        watcher.start(layout.raw, layout.work);
    }
    const double start = now();
    Process child;
    spawn(child, settings, program, layout.work, processStreamFrom(input));
    ::close(input);
    return finishRun(child, program, start, watched ? &watcher : nullptr, layout.work, records);
}

double wallMillis() {
    std::timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

// A captorpipe fed live, and what is watched of it.
struct LiveTarget {
    std::string program;
    std::unique_ptr<Layout> layout;
    Watcher watcher;
    Process child;
};

// One live run: every record goes, at its time, to each captorpipe and to the bare read loop,
// one after the other. The run ends with 499 rows of a block that never completes: their
// timestamps against the times the records were written give the spread.
std::vector<RunFigures> liveOnce(const Settings& settings, double& bareCpu) {
    std::vector<std::string> programs = {settings.pipe};
    if (!settings.before.empty()) {
        programs.push_back(settings.before);
    }
    std::vector<std::unique_ptr<LiveTarget>> targets;
    for (std::size_t i = 0; i < programs.size(); ++i) {
        auto target = std::make_unique<LiveTarget>();
        target->program = programs[i];
        target->layout = std::make_unique<Layout>(settings.dir / ("live" + std::to_string(i)));
        target->watcher.start(target->layout->raw, target->layout->work);
        spawn(target->child, settings, target->program, target->layout->work,
              processStream(StreamKind::pipe));
        targets.push_back(std::move(target));
    }
    Process bare;
    const bool withBare = !settings.bare.empty();
    if (withBare) {
        spawn(bare, settings, settings.bare, settings.dir, processStream(StreamKind::pipe));
    }
    const double start = now();

    // Each record is written at its time, as a device would send it.
    const auto blocks = static_cast<std::uint64_t>(settings.seconds * settings.rate) / nRow;
    const std::uint64_t records = blocks * nRow + (nRow - 1);
    CaptorSignal signal = captorSignalCreate(1);
    std::int32_t values[captorCount];
    unsigned char record[rawRecordSize];
    std::vector<double> blockEnds;            // monotonic, at each block's last record
    std::vector<std::vector<double>> written; // wall-clock ms, the last block's records
    written.resize(targets.size());
    for (std::uint64_t i = 0; i < records; ++i) {
        const double due = start + static_cast<double>(i) / settings.rate;
        double wait = due - now();
        if (wait > 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        }
        captorSignalNext(signal, i, values);
        captorSignalEncode(values, record);
        const std::string_view bytes(reinterpret_cast<const char*>(record), rawRecordSize);
        for (std::size_t t = 0; t < targets.size(); ++t) {
            if (i >= blocks * nRow) {
                written[t].push_back(wallMillis()); // the record is there from its write on
            }
            if (!writeAll(targets[t]->child.input.fd, bytes)) {
                fail("writing to captorpipe failed");
            }
        }
        if (withBare && !writeAll(bare.input.fd, bytes)) {
            fail("writing to the bare read loop failed");
        }
        if ((i + 1) % static_cast<std::uint64_t>(nRow) == 0) {
            blockEnds.push_back(now());
        }
    }
    std::vector<RunFigures> all;
    for (std::size_t t = 0; t < targets.size(); ++t) {
        LiveTarget& target = *targets[t];
        // The rows of the block left open, read before the run ends and its directory goes.
        target.child.input.close();
        const fs::path last = target.layout->raw / rawDataFileName(static_cast<int>(blocks + 1));
        RunFigures figures = finishRun(target.child, target.program, start, &target.watcher,
                                       target.layout->work, records);
        figures.recordsPerSecond = settings.rate;
        std::vector<double> latencies;
        const Watcher& w = target.watcher;
        for (std::size_t k = 0;
             k < blockEnds.size() && k < w.averageTimes.size() && k < w.powerTimes.size(); ++k) {
            latencies.push_back((std::max(w.averageTimes[k], w.powerTimes[k]) - blockEnds[k]) *
                                1000.0);
        }
        figures.maxLatencyMs = quantile(latencies, 1.0);
        figures.medianLatencyMs = quantile(latencies, 0.5);
        std::ifstream rows(last);
        std::vector<double> spread;
        std::string row;
        for (std::size_t r = 0; std::getline(rows, row) && r < written[t].size(); ++r) {
            // The row holds the low 32 bits of the millisecond count.
            const auto stamp = static_cast<std::uint32_t>(std::stoll(row.substr(0, row.find(','))));
            const double feed = written[t][r];
            const auto feedLow = static_cast<std::uint32_t>(static_cast<std::uint64_t>(feed));
            const auto whole = static_cast<double>(static_cast<std::int32_t>(stamp - feedLow));
            spread.push_back(whole - (feed - std::floor(feed)));
        }
        if (spread.size() != static_cast<std::size_t>(nRow - 1)) {
            fail(last.string() + ": " + std::to_string(spread.size()) + " rows, not " +
                 std::to_string(nRow - 1));
        }
        figures.spreadMedianMs = quantile(spread, 0.5);
        figures.spreadP95Ms = quantile(spread, 0.95);
        figures.spreadMaxMs = quantile(spread, 1.0);
        all.push_back(figures);
    }
    bareCpu = 0;
    if (withBare) {
        bare.input.close();
        bareCpu = cpuSeconds(processWait(bare, 0).usage);
    }
    return all;
}

template <class Get> double median(const std::vector<RunFigures>& runs, Get get) {
    std::vector<double> values;
    for (const RunFigures& run : runs) {
        values.push_back(static_cast<double>(get(run)));
    }
    return quantile(values, 0.5);
}

Settings parse(int argc, char** argv) {
    Settings settings;
    if (argc < 2) {
        fail("usage: pipebench replay|live|start --pipe CAPTORPIPE [--before CAPTORPIPE] "
             "[--straight PROGRAM] [--bare PROGRAM] [--input FILE] [--runs N] [--cpus N] "
             "[--seconds S] [--rate HZ] [--lines N] [--strace PROGRAM] [--dir DIR] [--name NAME] "
             "[--before-name NAME]");
    }
    settings.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        std::string value = argv[i + 1];
        if (option == "--pipe") {
            settings.pipe = fs::absolute(value).string();
        } else if (option == "--before") {
            settings.before = fs::absolute(value).string();
        } else if (option == "--straight") {
            settings.straight = fs::absolute(value).string();
        } else if (option == "--bare") {
            settings.bare = fs::absolute(value).string();
        } else if (option == "--input") {
            settings.input = value;
        } else if (option == "--dir") {
            settings.dir = fs::absolute(value);
        } else if (option == "--runs") {
            settings.runs = std::stoi(value);
        } else if (option == "--cpus") {
            settings.cpus = std::stoi(value);
        } else if (option == "--seconds") {
            settings.seconds = std::stod(value);
        } else if (option == "--rate") {
            settings.rate = std::stod(value);
        } else if (option == "--lines") {
            settings.lines = std::stoll(value);
        } else if (option == "--name") {
            settings.name = value;
        } else if (option == "--before-name") {
            settings.beforeName = value;
        } else if (option == "--strace") {
            settings.strace = fs::absolute(value).string();
        } else {
            fail("unknown option " + option);
        }
    }
    if (settings.mode != "replay" && settings.mode != "live" && settings.mode != "start") {
        fail("unknown mode " + settings.mode + ": replay, live or start");
    }
    if (settings.pipe.empty() || (settings.mode == "replay" && settings.input.empty())) {
        fail("replay needs --pipe and --input, live and start need --pipe");
    }
    return settings;
}

std::string number(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

void printRow(const std::string& name, const std::vector<RunFigures>& runs, bool live,
              double backlog = -1) {
    const double latency = median(runs, [](const RunFigures& r) { return r.medianLatencyMs; });
    const double worst = median(runs, [](const RunFigures& r) { return r.maxLatencyMs; });
    std::printf("| %-34s | %10.0f | %7.3f | %6.1f | %7.0f | %s |\n", name.c_str(),
                median(runs, [](const RunFigures& r) { return r.recordsPerSecond; }),
                median(runs, [](const RunFigures& r) { return r.cpuSeconds; }),
                median(runs, [](const RunFigures& r) { return r.peakRssMb; }),
                backlog >= 0 ? backlog
                             : median(runs, [](const RunFigures& r) { return r.maxBacklog; }),
                live ? (number("%.1f", latency) + " / " + number("%.1f", worst)).c_str() : "-");
}

int replayMain(const Settings& settings) {
    struct Program {
        std::string name, path;
        bool watched;
        std::vector<RunFigures> runs;
        int backlog = 0;
    };
    std::vector<Program> programs;
    if (!settings.straight.empty()) {
        programs.push_back({"straight reading", settings.straight, false, {}});
    }
    if (!settings.before.empty()) {
        programs.push_back({settings.beforeName.empty() ? "captorpipe before" : settings.beforeName,
                            settings.before,
                            true,
                            {}});
    }
    programs.push_back({!settings.name.empty()    ? settings.name
                        : settings.before.empty() ? "captorpipe"
                                                  : "captorpipe after",
                        settings.pipe,
                        true,
                        {}});
    // In turn, so that a change in the machine's speed falls on all of them, and each run in
    // another order. Each run has a folder of its own (see RunFolders).
    RunFolders folders(settings.dir);
    // The timed runs are not watched: the watch's events cost the program watched, and the
    // straight reading has none. The backlog comes from one more run of each build, watched.
    for (int i = 0; i < settings.runs; ++i) {
        for (std::size_t k = 0; k < programs.size(); ++k) {
            Program& program = programs[(k + static_cast<std::size_t>(i)) % programs.size()];
            program.runs.push_back(replayOnce(settings, folders, program.path, false));
        }
    }
    for (Program& program : programs) {
        if (program.watched) {
            program.backlog = replayOnce(settings, folders, program.path, true).maxBacklog;
        }
    }
    const std::string records = std::to_string(programs[0].runs[0].records);
    for (const Program& program : programs) {
        printRow("replay " + records + ", " + program.name, program.runs, false, program.backlog);
    }
    if (!settings.straight.empty()) {
        const double reference =
            median(programs[0].runs, [](const RunFigures& r) { return r.recordsPerSecond; });
        for (std::size_t i = 1; i < programs.size(); ++i) {
            const double rate =
                median(programs[i].runs, [](const RunFigures& r) { return r.recordsPerSecond; });
            std::printf("|   %-32s | %9.2fx | of the straight reading's records a second\n",
                        programs[i].name.c_str(), rate / reference);
        }
    }
    return 0;
}

int liveMain(const Settings& settings) {
    std::vector<std::vector<RunFigures>> runs(settings.before.empty() ? 1 : 2);
    std::vector<double> bare;
    for (int i = 0; i < settings.runs; ++i) {
        double bareCpu = 0;
        std::vector<RunFigures> one = liveOnce(settings, bareCpu);
        for (std::size_t t = 0; t < one.size(); ++t) {
            runs[t].push_back(one[t]);
        }
        bare.push_back(bareCpu);
    }
    const std::string name = "live " + std::to_string(static_cast<int>(settings.rate)) + " Hz, " +
                             std::to_string(static_cast<int>(settings.seconds)) + " s";
    const std::string names[] = {!settings.name.empty()    ? settings.name
                                 : settings.before.empty() ? "captorpipe"
                                                           : "after",
                                 settings.beforeName.empty() ? "before" : settings.beforeName};
    for (std::size_t t = 0; t < runs.size(); ++t) {
        printRow(name + ", " + names[t], runs[t], true);
    }
    std::printf("\n");
    for (std::size_t t = 0; t < runs.size(); ++t) {
        // The ratio of each run, then their median: the two were fed the same records at once.
        std::vector<double> ratios;
        for (std::size_t i = 0; i < bare.size(); ++i) {
            ratios.push_back(bare[i] > 0 ? runs[t][i].cpuSeconds / bare[i] : 0);
        }
        std::printf("%-10s CPU %.3f s against the bare read loop's %.3f s: %.2fx. "
                    "Timestamp less the record's write: median %.1f ms, 95%% %.1f ms, "
                    "largest %.1f ms.\n",
                    names[t].c_str(),
                    median(runs[t], [](const RunFigures& r) { return r.cpuSeconds; }),
                    quantile(bare, 0.5), quantile(ratios, 0.5),
                    median(runs[t], [](const RunFigures& r) { return r.spreadMedianMs; }),
                    median(runs[t], [](const RunFigures& r) { return r.spreadP95Ms; }),
                    median(runs[t], [](const RunFigures& r) { return r.spreadMaxMs; }));
    }
    return 0;
}

// The start: captorpipe with empty input, in a working directory whose result files hold many
// lines and in an empty one, each with its raw data folder beside it. The result files are
// written here directly, in the program's own formats, and kept between runs; the state file in
// the raw data folder is the one each build measured writes there itself, with a start of its own.

/// 2026-01-01T00:00:00Z, where the prepared year of lines begins.
constexpr std::int64_t yearStart = 1767225600000;
constexpr std::int64_t millisPerRecord = 1000 / recordsPerSecond;
constexpr std::int64_t millisPerDay = 86'400'000;
/// Blocks of captorsim's signal whose lines the prepared files repeat.
constexpr int poolBlocks = 256;
/// Written last beside a prepared folder: what its files hold and their sizes then. Its first
/// line changes with the way the files are written.
constexpr const char* preparedMarkName = "prepared";
constexpr const char* preparedMarkFirst = "pipebench start lines, form 1\n";

struct StartSite {
    fs::path root, work, raw;
    /// The result files written here for the benchmark, which no build's start may change.
    std::vector<std::string> prepared;
    std::vector<std::uintmax_t> sizes;
    std::string name;

    StartSite(const fs::path& dir, std::string label)
        : root(dir), work(dir / "work"), raw(dir / "RawDataFiles"), name(std::move(label)) {}
    fs::path kept(std::size_t build) const { return root / ("kept-" + std::to_string(build)); }
    bool isPrepared(const fs::path& entry) const {
        return entry.parent_path() == work &&
               std::find(prepared.begin(), prepared.end(), entry.filename().string()) !=
                   prepared.end();
    }
};

// The lines of poolBlocks blocks of captorsim's signal as captorpipe writes them: each block's
// records formatted as acquisition writes its rows, read back as the block loader does, and
// analysed by the result table's own line writers.
struct LinePool {
    std::vector<std::string> power, average;
};

LinePool linePool() {
    settingsDeriveTiming();
    LinePool pool;
    CaptorSignal signal = captorSignalCreate(1);
    RowFormat format = rowFormatFromSettings();
    RawDataArray array = get(nRow, nCol);
    const BlockOrigin origin{};
    std::string text(static_cast<std::size_t>(nRow) * maxRowSize, '\0');
    std::int32_t values[captorCount];
    unsigned char record[rawRecordSize];
    for (int b = 0; b < poolBlocks; ++b) {
        char* out = text.data();
        for (int r = 0; r < nRow; ++r) {
            const auto index = static_cast<std::uint64_t>(b) * static_cast<std::uint64_t>(nRow) +
                               static_cast<std::uint64_t>(r);
            captorSignalNext(signal, index, values);
            captorSignalEncode(values, record);
            out = formatRow(format, out,
                            yearStart + static_cast<std::int64_t>(index) * millisPerRecord, record);
        }
        parseRawData(std::string_view(text.data(), static_cast<std::size_t>(out - text.data())),
                     array, nRow, nCol);
        const BlockLineFacts facts{array, nRow,  nCol,  period, invTimeBandWidth,
                                   b + 1, b + 1, origin};
        pool.power.emplace_back();
        pool.average.emplace_back();
        if (!powerLine(facts, pool.power.back()) || !averageLine(facts, pool.average.back())) {
            fail("the line writers gave no line for a whole block");
        }
    }
    return pool;
}

// Block index lines as a year of daily runs from a device leaves them: line i is block i of the
// year, in the run of its day.
struct IndexLines {
    RawDataArray array = get(nRow, nCol);
    BlockOrigin origin{0, OriginKind::device, "/dev/ttyUSB0", true};

    void append(std::int64_t i, std::string& out) {
        const std::int64_t blockMillis = nRow * millisPerRecord;
        const std::int64_t blocksPerRun = millisPerDay / blockMillis;
        const int number = static_cast<int>(i % blocksPerRun) + 1;
        origin.run = yearStart + i / blocksPerRun * millisPerDay;
        array[0][0] = origin.run + (number - 1) * blockMillis;
        array[nRow - 1][0] = array[0][0] + (nRow - 1) * millisPerRecord;
        const BlockLineFacts facts{array,  nRow,  nCol,  period, invTimeBandWidth,
                                   number, i + 1, origin};
        if (!blockIndexLine(facts, out)) {
            fail("the block index writer gave no line for a known run");
        }
    }
};

// A file written in large pieces, and synced before the mark says it is whole.
struct BulkFile {
    fs::path path;
    FileDescriptor file;
    std::string pending;

    explicit BulkFile(fs::path where) : path(std::move(where)) {
        file = FileDescriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (file.fd < 0) {
            fail(path.string() + ": " + std::strerror(errno));
        }
    }
    void add(std::string_view text) {
        pending += text;
        if (pending.size() >= (std::size_t{4} << 20)) {
            flush();
        }
    }
    void flush() {
        if (!writeAll(file.fd, pending)) {
            fail(path.string() + ": " + std::strerror(errno));
        }
        pending.clear();
    }
    void finish() {
        flush();
        if (::fdatasync(file.fd) != 0 || !file.close()) {
            fail(path.string() + ": " + std::strerror(errno));
        }
    }
};

std::string preparedMark(const StartSite& site, std::int64_t lines) {
    std::string text = preparedMarkFirst;
    text += std::to_string(lines) + " lines\n";
    for (const std::string& name : site.prepared) {
        std::error_code error;
        const std::uintmax_t size = fs::file_size(site.work / name, error);
        text += name + " " + (error ? std::string("missing") : std::to_string(size)) + "\n";
    }
    return text;
}

std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double megabytes(double bytes) {
    return bytes / (1024.0 * 1024.0);
}

// Makes the site's result files hold lines lines each, unless a mark says they already do;
// false, having said why, when the disk has too little room for them.
bool prepareSite(StartSite& site, std::int64_t lines) {
    site.prepared = {powerDataFileName, averageDataFileName, blockIndexFileName};
    const fs::path mark = site.root / preparedMarkName;
    if (!fs::exists(mark) || fileText(mark) != preparedMark(site, lines)) {
        fs::remove_all(site.root);
        fs::create_directories(site.work);
        const LinePool pool = linePool();
        IndexLines index;
        std::string last;
        index.append(lines - 1, last);
        double perLine = static_cast<double>(last.size());
        for (int b = 0; b < poolBlocks; ++b) {
            perLine += static_cast<double>(pool.power[static_cast<std::size_t>(b)].size() +
                                           pool.average[static_cast<std::size_t>(b)].size()) /
                       poolBlocks;
        }
        const double need = perLine * static_cast<double>(lines);
        struct statvfs room {};
        if (::statvfs(site.root.c_str(), &room) != 0) {
            fail(site.root.string() + ": " + std::strerror(errno));
        }
        const double free = static_cast<double>(room.f_bavail) * static_cast<double>(room.f_frsize);
        // Room for the files and a margin for whatever else the disk is writing meanwhile.
        if (need + 1024.0 * 1024.0 * 1024.0 > free) {
            std::printf("The start with %lld result lines is skipped: its files need about %.0f "
                        "MB, and %s has %.0f MB free.\n",
                        static_cast<long long>(lines), megabytes(need), site.root.c_str(),
                        megabytes(free));
            fs::remove_all(site.root);
            return false;
        }
        std::fprintf(stderr, "pipebench: writing %lld result lines (about %.0f MB) in %s\n",
                     static_cast<long long>(lines), megabytes(need), site.work.c_str());
        BulkFile power(site.work / powerDataFileName);
        BulkFile average(site.work / averageDataFileName);
        BulkFile blocks(site.work / blockIndexFileName);
        blocks.add(blockIndexHeader);
        std::string line;
        for (std::int64_t i = 0; i < lines; ++i) {
            const auto b = static_cast<std::size_t>(i % poolBlocks);
            power.add(pool.power[b]);
            average.add(pool.average[b]);
            line.clear();
            index.append(i, line);
            blocks.add(line);
        }
        power.finish();
        average.finish();
        blocks.finish();
        BulkFile marked(mark);
        marked.add(preparedMark(site, lines));
        marked.finish();
    }
    site.sizes.clear();
    for (const std::string& name : site.prepared) {
        site.sizes.push_back(fs::file_size(site.work / name));
    }
    return true;
}

// Moves every entry of from but the prepared result files into to: the inodes stay, as the
// state record may name them.
void moveEntries(const StartSite& site, const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
        if (!site.isPrepared(entry.path())) {
            fs::rename(entry.path(), to / entry.path().filename());
        }
    }
}

// Each build keeps what it leaves in a site besides the prepared files (its state file, the raw
// data file it opened last) apart while another build starts there, so that each starts on its
// own record, as it would alone: a state file of another format could read as damaged.
void keepApart(const StartSite& site, std::size_t build) {
    moveEntries(site, site.work, site.kept(build) / "work");
    moveEntries(site, site.raw, site.kept(build) / "raw");
}

void putBack(const StartSite& site, std::size_t build) {
    if (fs::exists(site.kept(build))) {
        moveEntries(site, site.kept(build) / "work", site.work);
        moveEntries(site, site.kept(build) / "raw", site.raw);
    }
}

// Leaves the prepared files alone in the site, with an empty raw data folder beside them.
void clearSite(const StartSite& site) {
    for (const fs::directory_entry& entry : fs::directory_iterator(site.root)) {
        if (entry.path().filename().string().rfind("kept-", 0) == 0) {
            fs::remove_all(entry.path());
        }
    }
    fs::remove_all(site.raw);
    fs::create_directories(site.raw);
    fs::create_directories(site.work);
    for (const fs::directory_entry& entry : fs::directory_iterator(site.work)) {
        if (!site.isPrepared(entry.path())) {
            fs::remove_all(entry.path());
        }
    }
}

// Reads the prepared files once, so that every start finds them in the page cache.
void warmCache(const StartSite& site) {
    std::vector<char> buffer(std::size_t{1} << 20);
    for (const std::string& name : site.prepared) {
        FileDescriptor file(::open((site.work / name).c_str(), O_RDONLY | O_CLOEXEC));
        while (file.fd >= 0 && ::read(file.fd, buffer.data(), buffer.size()) > 0) {
        }
    }
}

struct StartFigures {
    double wallMs = 0;
    double cpuSeconds = 0;
    double rssKb = 0;
    int status = 0;
    /// Its standard error.
    std::string said;
};

// One start of program with empty input in the site, under wrapper (a tracer) when given. Stops
// pipebench when it changes a prepared file, or when it fails without a wrapper; a wrapper's
// failure is the caller's to tell.
StartFigures startOnce(const Settings& settings, const StartSite& site, std::size_t build,
                       const std::string& program, const std::vector<std::string>& wrapper = {}) {
    putBack(site, build);
    ProcessSetup setup;
    setup.argv = wrapper;
    setup.argv.push_back(program);
    setup.cwd = site.work;
    setup.in = processStream(StreamKind::null);
    setup.out = processStream(StreamKind::null);
    setup.err = processStream(StreamKind::capture);
    for (int i = 0; i < settings.cpus; ++i) {
        setup.cpus.push_back(i);
    }
    Process child;
    const double start = now();
    try {
        processStart(child, setup);
    } catch (const std::system_error& error) {
        fail(error.what());
    }
    const ProcessExit exit = processWait(child, 0);
    StartFigures figures;
    figures.wallMs = (now() - start) * 1000.0;
    figures.status = exit.status;
    figures.said = processOutput(child, 2);
    if (exit.status != 0 && wrapper.empty()) {
        fail(program + " in " + site.work.string() + ": exit status " +
             std::to_string(exit.status) + "; it said: " + figures.said);
    }
    for (std::size_t i = 0; i < site.prepared.size(); ++i) {
        std::error_code error;
        const std::uintmax_t size = fs::file_size(site.work / site.prepared[i], error);
        if (error || size != site.sizes[i]) {
            // The mark no longer holds: the next pipebench writes the files again.
            fs::remove(site.root / preparedMarkName, error);
            fail(program + " changed " + (site.work / site.prepared[i]).string() +
                 " at its start; it said: " + figures.said);
        }
    }
    keepApart(site, build);
    figures.cpuSeconds = cpuSeconds(exit.usage);
    figures.rssKb = static_cast<double>(exit.usage.ru_maxrss);
    return figures;
}

// The largest single read of a result file in a trace, and the largest mapping of one, which a
// read figure would not show.
struct TracedReads {
    std::int64_t largest = -1;
    std::string largestFile;
    std::int64_t reads = 0;
    std::int64_t bytes = 0;
    std::int64_t mapped = -1;
    std::string mappedFile;
};

// The path strace -y gives for the call's first descriptor argument: "3</path/name>".
std::string tracedPath(std::string_view call) {
    const std::size_t open = call.find('<');
    if (open == std::string_view::npos || open == 0 ||
        std::isdigit(static_cast<unsigned char>(call[open - 1])) == 0) {
        return {};
    }
    const std::size_t close = call.find(">", open);
    return close == std::string_view::npos ? std::string()
                                           : std::string(call.substr(open + 1, close - open - 1));
}

TracedReads tracedReads(const fs::path& trace, const fs::path& work) {
    TracedReads found;
    std::ifstream in(trace);
    std::string line;
    // A call that another thread's call cut in two: its start, by process id.
    std::vector<std::pair<std::string, std::string>> unfinished;
    while (std::getline(in, line)) {
        std::string_view rest(line);
        std::string pid;
        while (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0])) != 0) {
            pid += rest[0];
            rest.remove_prefix(1);
        }
        while (!rest.empty() && rest[0] == ' ') {
            rest.remove_prefix(1);
        }
        std::string name;
        std::string whole;
        if (rest.rfind("<... ", 0) == 0) {
            const std::size_t end = rest.find(" resumed>");
            if (end == std::string_view::npos) {
                continue;
            }
            name = std::string(rest.substr(5, end - 5));
            auto started = std::find_if(unfinished.begin(), unfinished.end(),
                                        [&](const auto& u) { return u.first == pid; });
            if (started == unfinished.end()) {
                continue;
            }
            whole = started->second + std::string(rest.substr(end + 9));
            unfinished.erase(started);
        } else {
            const std::size_t paren = rest.find('(');
            if (paren == std::string_view::npos) {
                continue;
            }
            name = std::string(rest.substr(0, paren));
            if (rest.find("<unfinished ...>") != std::string_view::npos) {
                unfinished.emplace_back(pid, std::string(rest));
                continue;
            }
            whole = std::string(rest);
        }
        const fs::path path = tracedPath(whole);
        if (path.empty() || path.parent_path() != work) {
            continue;
        }
        const std::size_t equals = whole.rfind(") = ");
        if (equals == std::string::npos) {
            continue;
        }
        if (name == "mmap") {
            // mmap(addr, length, ...): the length is the second argument.
            const std::size_t comma = whole.find(", ");
            const std::int64_t length =
                comma == std::string::npos ? 0 : std::atoll(whole.c_str() + comma + 2);
            if (length > found.mapped) {
                found.mapped = length;
                found.mappedFile = path.filename().string();
            }
            continue;
        }
        const std::int64_t got = std::atoll(whole.c_str() + equals + 4);
        if (got < 0) {
            continue;
        }
        ++found.reads;
        found.bytes += got;
        if (got > found.largest) {
            found.largest = got;
            found.largestFile = path.filename().string();
        }
    }
    return found;
}

// The first program of that name on PATH; empty when there is none.
std::string onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        const std::size_t colon = dirs.find(':');
        const fs::path candidate = fs::path(dirs.substr(0, colon)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    }
    return {};
}

int startMain(const Settings& settings) {
    if (settings.lines < 1) {
        fail("--lines takes a count of 1 or more");
    }
    std::vector<std::string> builds;
    if (!settings.before.empty()) {
        builds.push_back(settings.before);
    }
    builds.push_back(settings.pipe);
    const char* names[] = {settings.before.empty() ? "captorpipe" : "captorpipe before",
                           "captorpipe after"};
    auto buildName = [&](std::size_t b) { return builds.size() == 1 ? names[0] : names[b]; };

    fs::create_directories(settings.dir);
    StartSite empty(settings.dir / "start-empty", "empty directory");
    fs::remove_all(empty.root);
    fs::create_directories(empty.work);
    fs::create_directories(empty.raw);
    StartSite full(settings.dir / ("start-" + std::to_string(settings.lines)),
                   std::to_string(settings.lines) + " lines");
    if (!prepareSite(full, settings.lines)) {
        return 0;
    }
    clearSite(full);
    double preparedBytes = 0;
    for (std::uintmax_t size : full.sizes) {
        preparedBytes += static_cast<double>(size);
    }

    // Each build's first start makes its state file; then the cache is warm for all.
    std::vector<StartSite*> sites = {&empty, &full};
    for (StartSite* site : sites) {
        for (std::size_t b = 0; b < builds.size(); ++b) {
            startOnce(settings, *site, b, builds[b]);
        }
    }
    warmCache(full);
    std::vector<std::pair<StartSite*, std::size_t>> order;
    for (StartSite* site : sites) {
        for (std::size_t b = 0; b < builds.size(); ++b) {
            order.emplace_back(site, b);
        }
    }
    // One start each, not timed, from the state its own first start left; then the timed ones
    // in turn, each round in another order.
    for (const auto& [site, b] : order) {
        startOnce(settings, *site, b, builds[b]);
    }
    std::vector<std::vector<StartFigures>> runs(order.size());
    for (int i = 0; i < settings.runs; ++i) {
        for (std::size_t k = 0; k < order.size(); ++k) {
            const std::size_t at = (k + static_cast<std::size_t>(i)) % order.size();
            runs[at].push_back(
                startOnce(settings, *order[at].first, order[at].second, builds[order[at].second]));
        }
    }

    // One more start of each build in the full site, traced: its reads of the result files, and
    // any mapping of one, which a count of reads would miss.
    const std::string strace = settings.strace.empty() ? onPath("strace") : settings.strace;
    std::string traceFailed;
    std::vector<TracedReads> traced(builds.size());
    if (!strace.empty()) {
        std::error_code ignored;
        const fs::path work = fs::canonical(full.work);
        for (std::size_t b = 0; b < builds.size() && traceFailed.empty(); ++b) {
            const fs::path trace = full.root / ("strace-" + std::to_string(b) + ".txt");
            const StartFigures run = startOnce(settings, full, b, builds[b],
                                               {strace, "-f", "-y", "-s", "0", "-e",
                                                "trace=read,pread64,readv,preadv,preadv2,mmap",
                                                "-e", "signal=none", "-o", trace.string(), "--"});
            if (run.status != 0) {
                traceFailed = strace + " " + builds[b] + ": exit status " +
                              std::to_string(run.status) + ": " +
                              run.said.substr(0, run.said.find('\n'));
            }
            traced[b] = tracedReads(trace, work);
            fs::remove(trace, ignored);
        }
    }
    const bool withReads = !strace.empty() && traceFailed.empty();

    auto med = [](const std::vector<StartFigures>& figures, double StartFigures::*field) {
        std::vector<double> values;
        for (const StartFigures& f : figures) {
            values.push_back(f.*field);
        }
        return quantile(values, 0.5);
    };
    std::printf("A start with empty input, warm cache, median of %d: in an empty working "
                "directory and in one whose result files hold %lld lines (%.1f MB in %zu files)\n",
                settings.runs, static_cast<long long>(settings.lines), megabytes(preparedBytes),
                full.prepared.size());
    std::printf("| start                                  |    wall ms |   CPU s |  RSS MB | "
                "largest read of a result file |\n");
    std::printf("|----------------------------------------|------------|---------|---------|"
                "-------------------------------|\n");
    for (std::size_t k = 0; k < order.size(); ++k) {
        const auto& [site, b] = order[k];
        std::string read = "-";
        if (site == &full && !withReads) {
            read = "not traced";
        } else if (site == &full) {
            const TracedReads& t = traced[b];
            read = t.largest < 0 ? "none" : std::to_string(t.largest) + " B, " + t.largestFile;
        }
        std::printf("| %-38s | %10.1f | %7.3f | %7.1f | %29s |\n",
                    (site->name + ", " + buildName(b)).c_str(), med(runs[k], &StartFigures::wallMs),
                    med(runs[k], &StartFigures::cpuSeconds),
                    med(runs[k], &StartFigures::rssKb) / 1024.0, read.c_str());
    }
    // The goal: a start costs the same after a year as after a minute.
    constexpr double goalMs = 20;
    constexpr double goalKb = 1024;
    constexpr std::int64_t goalRead = 64 * 1024;
    for (std::size_t b = 0; b < builds.size(); ++b) {
        const std::vector<StartFigures>& none = runs[b];
        const std::vector<StartFigures>& many = runs[builds.size() + b];
        const double ms = med(many, &StartFigures::wallMs) - med(none, &StartFigures::wallMs);
        const double kb = med(many, &StartFigures::rssKb) - med(none, &StartFigures::rssKb);
        std::vector<std::string> missed;
        if (ms > goalMs) {
            missed.emplace_back("time");
        }
        if (kb > goalKb) {
            missed.emplace_back("memory");
        }
        const TracedReads& t = traced[b];
        if (withReads && t.largest > goalRead) {
            missed.emplace_back("reads");
        }
        if (withReads && t.mapped >= 0) {
            missed.emplace_back("a mapped result file (" + t.mappedFile + ", " +
                                std::to_string(t.mapped) + " B)");
        }
        std::string verdict = missed.empty() ? "met" : "missed on ";
        for (std::size_t i = 0; i < missed.size(); ++i) {
            verdict += (i == 0 ? "" : i + 1 == missed.size() ? " and " : ", ") + missed[i];
        }
        std::printf("%s: %+.1f ms and %+.1f MB (%+.0f KB) against the empty directory",
                    buildName(b), ms, kb / 1024.0, kb);
        if (withReads) {
            std::printf(", %lld reads of result files, %.1f MB in all",
                        static_cast<long long>(t.reads), megabytes(static_cast<double>(t.bytes)));
        }
        std::printf("; the goal, at most 20 ms and 1 MB more%s: %s.\n",
                    withReads ? " and no read of a result file over 64 KB" : "", verdict.c_str());
    }
    if (strace.empty()) {
        std::printf("No strace on PATH (apt-get install strace): the reads are not counted.\n");
    } else if (!traceFailed.empty()) {
        std::printf("The traced start failed, so the reads are not counted: %s\n",
                    traceFailed.c_str());
    }
    // What a start said is part of what it did: a full check of the files, say.
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::string said = runs[k].empty() ? std::string() : runs[k].back().said;
        if (!said.empty()) {
            std::printf("%s, %s, said at its start: %s%s", order[k].first->name.c_str(),
                        buildName(order[k].second), said.c_str(), said.back() == '\n' ? "" : "\n");
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const Settings settings = parse(argc, argv);
    if (settings.mode == "start") {
        try {
            return startMain(settings);
        } catch (const fs::filesystem_error& error) {
            fail(error.what());
        }
    }
    return settings.mode == "live" ? liveMain(settings) : replayMain(settings);
}

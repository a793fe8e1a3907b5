// pipebench: runs the built captorpipe as its users do, a recording replayed from a file or a
// live feed paced like a device, and reports throughput, CPU time, peak memory, the largest
// backlog of completed raw data files and the block latency, each the median of several runs.
//
// Each figure has its reference beside it, measured in the same run: a replay alternates with
// the straight reading of the same design (--straight) and, when given, another build of
// captorpipe (--before); a live feed goes at the same time, record by record, to captorpipe, to
// the other build and to a bare blocking read loop (--bare), whose CPU times come from wait4 of
// each child.
#include "captorSignal.hpp"
#include "fileDescriptor.hpp"
#include "fileGestion.hpp"
#include "processRunner.hpp"
#include "rawFolder.hpp"
#include "settings.hpp"
#include "simulateFlux.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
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
    int runs = 3;
    int cpus = 0;
    double seconds = 20;
    double rate = recordsPerSecond;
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

[[noreturn]] void fail(const std::string& why) {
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
        fail("usage: pipebench replay|live --pipe CAPTORPIPE [--before CAPTORPIPE] "
             "[--straight PROGRAM] [--bare PROGRAM] [--input FILE] [--runs N] [--cpus N] "
             "[--seconds S] [--rate HZ] [--dir DIR]");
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
        } else {
            fail("unknown option " + option);
        }
    }
    if (settings.pipe.empty() || (settings.mode == "replay" && settings.input.empty())) {
        fail("replay needs --pipe and --input, live needs --pipe");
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
        programs.push_back({"captorpipe before", settings.before, true, {}});
    }
    programs.push_back(
        {settings.before.empty() ? "captorpipe" : "captorpipe after", settings.pipe, true, {}});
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
    const char* names[] = {settings.before.empty() ? "captorpipe" : "after", "before"};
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
                    names[t], median(runs[t], [](const RunFigures& r) { return r.cpuSeconds; }),
                    quantile(bare, 0.5), quantile(ratios, 0.5),
                    median(runs[t], [](const RunFigures& r) { return r.spreadMedianMs; }),
                    median(runs[t], [](const RunFigures& r) { return r.spreadP95Ms; }),
                    median(runs[t], [](const RunFigures& r) { return r.spreadMaxMs; }));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const Settings settings = parse(argc, argv);
    return settings.mode == "live" ? liveMain(settings) : replayMain(settings);
}

// pipebench: runs the built captorpipe as its users do, a recording replayed from a file or a
// live feed paced like a device, and reports throughput, CPU time, peak memory, the largest
// backlog of completed raw data files and the block latency, each the median of several runs.
#include "captorSignal.hpp"
#include "fileDescriptor.hpp"
#include "fileGestion.hpp"
#include "processRunner.hpp"
#include "settings.hpp"
#include "simulateFlux.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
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
// one being written, less those deleted. Each close of averageData.csv is one block's lines.
struct Watcher {
    int fd = -1;
    int rawWatch = -1;
    int workWatch = -1;
    std::atomic<bool> stop{false};
    int waiting = -1;
    int maxWaiting = 0;
    bool overflow = false;
    std::vector<double> resultTimes;
    std::thread thread;

    void start(const fs::path& raw, const fs::path& work) {
        fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        rawWatch = ::inotify_add_watch(fd, raw.c_str(), IN_CREATE | IN_DELETE);
        workWatch = ::inotify_add_watch(fd, work.c_str(), IN_CLOSE_WRITE);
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
                } else if (event->wd == workWatch && event->len > 0 &&
                           std::strcmp(event->name, averageDataFileName) == 0) {
                    resultTimes.push_back(at);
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

// Starts captorpipe in work, its standard input in; out and err are those of pipebench.
void spawn(Process& child, const Settings& settings, const fs::path& work, ProcessStream in) {
    ProcessSetup setup;
    setup.argv = {settings.pipe};
    setup.cwd = work;
    setup.in = in;
    for (int i = 0; i < settings.cpus; ++i) {
        setup.cpus.push_back(i);
    }
    try {
        processStart(child, setup);
    } catch (const std::system_error& error) {
        fail(error.what());
    }
}

RunFigures finishRun(Process& child, double start, Watcher& watcher, const fs::path& work,
                     std::uint64_t records) {
    const ProcessExit exit = processWait(child, 0);
    const double wall = now() - start;
    watcher.finish();
    const int status = exit.waitStatus;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail("captorpipe failed with status " + std::to_string(status));
    }
    if (watcher.overflow) {
        fail("inotify queue overflowed: the backlog figure would be wrong");
    }
    const std::size_t blocks = records / static_cast<std::size_t>(nRow);
    if (countLines(work / powerDataFileName) != blocks ||
        countLines(work / averageDataFileName) != blocks) {
        fail("the result files do not hold one line per block");
    }
    const rusage& usage = exit.usage;
    RunFigures figures;
    figures.records = records;
    figures.recordsPerSecond = static_cast<double>(records) / wall;
    figures.cpuSeconds =
        static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    figures.peakRssMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    figures.maxBacklog = watcher.maxWaiting;
    return figures;
}

struct Layout {
    fs::path root, work, raw;
    explicit Layout(const fs::path& dir) : root(dir / "run"), work(root / "work") {
        raw = root / "RawDataFiles";
        fs::remove_all(root);
        fs::create_directories(work);
        fs::create_directories(raw);
    }
    ~Layout() { fs::remove_all(root); }
};

RunFigures replayOnce(const Settings& settings) {
    Layout layout(settings.dir);
    int input = ::open(settings.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0) {
        fail(settings.input + ": " + std::strerror(errno));
    }
    const auto records = static_cast<std::uint64_t>(fs::file_size(settings.input) / rawRecordSize);
    Watcher watcher;
    watcher.start(layout.raw, layout.work);
    const double start = now();
    Process child;
    spawn(child, settings, layout.work, processStreamFrom(input));
    ::close(input);
    return finishRun(child, start, watcher, layout.work, records);
}

RunFigures liveOnce(const Settings& settings) {
    Layout layout(settings.dir);
    Watcher watcher;
    watcher.start(layout.raw, layout.work);
    const double start = now();
    Process child;
    spawn(child, settings, layout.work, processStream(StreamKind::pipe));

    // Each record is written at its time, as a device would send it.
    const auto records = static_cast<std::uint64_t>(settings.seconds * settings.rate);
    CaptorSignal signal = captorSignalCreate(1);
    std::int32_t values[captorCount];
    unsigned char record[rawRecordSize];
    std::vector<double> lastRecordTimes;
    for (std::uint64_t i = 0; i < records; ++i) {
        const double due = start + static_cast<double>(i) / settings.rate;
        double wait = due - now();
        if (wait > 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        }
        captorSignalNext(signal, i, values);
        captorSignalEncode(values, record);
        if (!writeAll(child.input.fd,
                      std::string_view(reinterpret_cast<const char*>(record), rawRecordSize))) {
            fail("writing to captorpipe failed");
        }
        if ((i + 1) % static_cast<std::uint64_t>(nRow) == 0) {
            lastRecordTimes.push_back(now());
        }
    }
    child.input.close();
    RunFigures figures = finishRun(child, start, watcher, layout.work, records);
    figures.recordsPerSecond = settings.rate;
    double worst = 0;
    for (std::size_t k = 0; k < lastRecordTimes.size() && k < watcher.resultTimes.size(); ++k) {
        worst = std::max(worst, watcher.resultTimes[k] - lastRecordTimes[k]);
    }
    figures.maxLatencyMs = worst * 1000.0;
    return figures;
}

template <class Get> double median(std::vector<RunFigures> runs, Get get) {
    std::vector<double> values;
    for (const RunFigures& run : runs) {
        values.push_back(static_cast<double>(get(run)));
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Settings parse(int argc, char** argv) {
    Settings settings;
    if (argc < 2) {
        fail("usage: pipebench replay|live --pipe CAPTORPIPE [--input FILE] [--runs N] "
             "[--cpus N] [--seconds S] [--rate HZ] [--dir DIR]");
    }
    settings.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        std::string value = argv[i + 1];
        if (option == "--pipe") {
            settings.pipe = fs::absolute(value).string();
        } else if (option == "--input") {
            settings.input = value;
        } else if (option == "--dir") {
            settings.dir = value;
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

} // namespace

int main(int argc, char** argv) {
    const Settings settings = parse(argc, argv);
    std::vector<RunFigures> runs;
    for (int i = 0; i < settings.runs; ++i) {
        runs.push_back(settings.mode == "live" ? liveOnce(settings) : replayOnce(settings));
    }
    std::string name = settings.mode == "live"
                           ? "live " + std::to_string(static_cast<int>(settings.rate)) + " Hz, " +
                                 std::to_string(static_cast<int>(settings.seconds)) + " s"
                           : "replay " + std::to_string(runs[0].records) + " records";
    const double latency = median(runs, [](const RunFigures& r) { return r.maxLatencyMs; });
    char latencyText[32] = "-";
    if (latency >= 0) {
        std::snprintf(latencyText, sizeof latencyText, "%.2f", latency);
    }
    std::printf("| %-28s | %12.0f | %8.3f | %8.1f | %7.0f | %11s |\n", name.c_str(),
                median(runs, [](const RunFigures& r) { return r.recordsPerSecond; }),
                median(runs, [](const RunFigures& r) { return r.cpuSeconds; }),
                median(runs, [](const RunFigures& r) { return r.peakRssMb; }),
                median(runs, [](const RunFigures& r) { return r.maxBacklog; }), latencyText);
    return 0;
}

// The stream published by the built captorpipe, received by a subscriber in Python (python3-zmq):
// every sample once, in order, as the recording holds it; one block message per result line with
// its values; a subscriber stopped, slow or gone costs the files nothing and its losses are
// counted; an endpoint that cannot be bound is refused before any input is read.
#include "testUtil.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <edflib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testUtil::Layout;
using testUtil::lines;
using testUtil::readFile;
using testUtil::simulate;
using testUtil::split;
using testUtil::TempDir;

const std::string python = "/usr/bin/python3";

bool haveZmq() {
    return testUtil::run({python, "-c", "import zmq"}, {}).status == 0;
}

// Subscribes to everything at argv[1] and writes into folder argv[2]: samples.txt (run, first
// and count of each samples message), samples.bin (their values as sent), messages.txt (each
// other message; a block's fields as its JSON text has them), and "started" at the first message.
// Ends with the run's end event. argv[3], when given, is its receive queue's length in messages,
// and argv[4] a pause in seconds after each message, for a subscriber that cannot keep up.
const char* const subscriberScript = R"(
import json, sys, time, zmq
endpoint, folder = sys.argv[1], sys.argv[2]
hwm = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
pause = float(sys.argv[4]) if len(sys.argv) > 4 else 0
socket = zmq.Context().socket(zmq.SUB)
socket.setsockopt(zmq.RCVHWM, hwm)
socket.connect(endpoint)
socket.setsockopt(zmq.SUBSCRIBE, b"")
heads = open(folder + "/samples.txt", "w")
values = open(folder + "/samples.bin", "wb")
others = open(folder + "/messages.txt", "w")
started = False
while True:
    topic, *rest = socket.recv_multipart()
    if not started:
        open(folder + "/started", "w").close()
        started = True
    if topic == b"samples":
        head = json.loads(rest[0])
        assert head["captors"] == 8 and head["rate"] == 250, head
        assert len(rest[1]) == head["count"] * 32, (head, len(rest[1]))
        heads.write("%d %d %d\n" % (head["run"], head["first"], head["count"]))
        values.write(rest[1])
    elif topic == b"block":
        b = json.loads(rest[0], parse_float=str, parse_int=str)
        others.write("block %s,%s,%s,%s,%s|%s|%s|%s\n" % (
            b["line"], b["run"], b["block"], b["first"], b["last"], ",".join(b["mean"]),
            ",".join(b["power"]), ",".join(b.get("band", []))))
    else:
        others.write("%s %s\n" % (topic.decode(), rest[0].decode()))
        if topic == b"event" and json.loads(rest[0])["kind"] == "end":
            break
    if pause:
        time.sleep(pause)
socket.close()
)";

struct Subscriber {
    TempDir folder;
    Process process;

    Subscriber(const std::string& endpoint, int highWater = 1000, double pause = 0) {
        ProcessSetup setup;
        setup.argv = {python,
                      "-c",
                      subscriberScript,
                      endpoint,
                      folder.path.string(),
                      std::to_string(highWater),
                      std::to_string(pause)};
        setup.err = processStream(StreamKind::capture);
        processStart(process, setup);
    }
    int wait() {
        const int status = processWait(process, 120000).status;
        EXPECT_EQ(status, 0) << processOutput(process, 2);
        return status;
    }
};

// What a subscriber received.
struct Received {
    std::vector<std::int64_t> runs;
    std::vector<std::uint64_t> firsts, counts;
    std::vector<std::int32_t> values;
    std::vector<std::string> blocks;
    std::vector<std::string> events;
    std::size_t messages = 0;
};

Received received(const Subscriber& subscriber) {
    Received got;
    for (const std::string& line : lines(readFile(subscriber.folder.path / "samples.txt"))) {
        const auto fields = split(line, ' ');
        got.runs.push_back(std::stoll(fields.at(0)));
        got.firsts.push_back(std::stoull(fields.at(1)));
        got.counts.push_back(std::stoull(fields.at(2)));
        ++got.messages;
    }
    const std::string bytes = readFile(subscriber.folder.path / "samples.bin");
    got.values.resize(bytes.size() / 4);
    for (std::size_t i = 0; i < got.values.size(); ++i) {
        const auto byte = [&](std::size_t k) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[4 * i + k]));
        };
        // Little-endian, whatever this machine is.
        got.values[i] =
            static_cast<std::int32_t>(byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24);
    }
    for (const std::string& line : lines(readFile(subscriber.folder.path / "messages.txt"))) {
        ++got.messages;
        if (line.rfind("block ", 0) == 0) {
            got.blocks.push_back(line.substr(6));
        } else if (line.rfind("event ", 0) == 0) {
            got.events.push_back(line.substr(6));
        }
    }
    return got;
}

// The samples of a BDF+ recording, sample by sample, captor 1 first, as EDFlib reads them.
std::vector<std::int32_t> recordingSamples(const fs::path& bdf) {
    auto header = std::make_unique<edf_hdr_struct>();
    std::vector<std::int32_t> samples;
    if (edfopen_file_readonly(bdf.c_str(), header.get(), EDFLIB_DO_NOT_READ_ANNOTATIONS) != 0) {
        ADD_FAILURE() << bdf << ": EDFlib error " << header->filetype;
        return samples;
    }
    const auto count = static_cast<std::size_t>(header->signalparam[0].smp_in_file);
    std::vector<std::vector<int>> signals(8, std::vector<int>(count));
    for (int signal = 0; signal < 8; ++signal) {
        EXPECT_EQ(edfread_digital_samples(header->handle, signal, static_cast<int>(count),
                                          signals[static_cast<std::size_t>(signal)].data()),
                  static_cast<int>(count));
    }
    edfclose_file(header->handle);
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t signal = 0; signal < 8; ++signal) {
            samples.push_back(signals[signal][i]);
        }
    }
    return samples;
}

// The result lines' fields as the block messages give them: the index line's first five, the
// means, the powers, the band powers after the line number.
std::vector<std::string> resultBlocks(const fs::path& work) {
    const auto index = lines(readFile(work / "blockIndex.csv"));
    const auto means = lines(readFile(work / "averageData.csv"));
    const auto powers = lines(readFile(work / "powerData.csv"));
    const auto bands = lines(readFile(work / "bandPower.csv"));
    const auto values = [](const std::string& line, std::size_t skip) {
        std::string out;
        std::size_t field = 0;
        for (std::string value : split(line, ',')) {
            value.erase(0, value.find_first_not_of(' '));
            value.erase(value.find_last_not_of(' ') + 1);
            if (field++ >= skip) {
                out += (out.empty() ? "" : ",") + value;
            }
        }
        return out;
    };
    std::vector<std::string> blocks;
    for (std::size_t i = 0; i < means.size(); ++i) {
        const auto fields = split(index.at(i + 1), ',');
        blocks.push_back(fields.at(0) + "," + fields.at(1) + "," + fields.at(2) + "," +
                         fields.at(3) + "," + fields.at(4) + "|" + values(means[i], 0) + "|" +
                         values(powers.at(i), 0) + "|" + values(bands.at(i + 1), 1));
    }
    return blocks;
}

// The samples messages, from the first: each run the same, each message after the one before,
// none repeated; the samples they hold from sample 0, in the order of the messages.
void expectInOrder(const Received& got) {
    ASSERT_FALSE(got.firsts.empty());
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < got.firsts.size(); ++i) {
        EXPECT_EQ(got.runs[i], got.runs[0]);
        ASSERT_GE(got.firsts[i], next) << "message " << i;
        next = got.firsts[i] + got.counts[i];
    }
}

// The received samples, each at its place in the run: the values of sample k are compared
// with the recording's sample k.
void expectSamplesOfTheRecording(const Received& got, const std::vector<std::int32_t>& recorded) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < got.firsts.size(); ++i) {
        for (std::size_t k = 0; k < got.counts[i] * 8; ++k, ++at) {
            const std::size_t place = static_cast<std::size_t>(got.firsts[i]) * 8 + k;
            ASSERT_LT(place, recorded.size());
            ASSERT_EQ(got.values.at(at), recorded[place]) << "sample " << place / 8;
        }
    }
    EXPECT_EQ(at, got.values.size());
}

// The summary's count of what was not sent, of the given topic, and the samples those held.
std::uint64_t unsentOf(const std::string& err, const std::string& topic) {
    const std::size_t at = err.find("not sent, a subscriber too slow or the publisher behind (");
    if (at == std::string::npos) {
        return 0;
    }
    const std::size_t named = err.find(topic + " ", at);
    const std::size_t end = err.find('\n', at);
    return named == std::string::npos || named > end
               ? 0
               : std::stoull(err.substr(named + topic.size() + 1));
}

std::uint64_t unsentSamples(const std::string& err) {
    const std::size_t at = err.find(" holding ");
    return at == std::string::npos ? 0 : std::stoull(err.substr(at + 9));
}

std::uint64_t sentInAll(const std::string& err) {
    const std::size_t at = err.find(" messages sent (");
    EXPECT_NE(at, std::string::npos) << err;
    const std::size_t start = err.rfind(": ", at) + 2;
    return std::stoull(err.substr(start, at - start));
}

// A TCP port on the loopback that nothing listens on just now.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// captorpipe started in the layout with args, fed input in pieces of piece bytes with pauses.
struct Pipe {
    Process process;
    Pipe(const Layout& layout, std::vector<std::string> args, const std::string& input,
         std::size_t piece = 0, int pauseMicros = 0) {
        ProcessSetup setup;
        setup.argv = {CAPTORPIPE_BIN};
        setup.argv.insert(setup.argv.end(), args.begin(), args.end());
        setup.cwd = layout.work;
        setup.in = processStream(StreamKind::bytes);
        setup.input = input;
        setup.inputPiece = piece;
        setup.inputPauseMicros = pauseMicros;
        setup.out = processStream(StreamKind::capture);
        setup.err = processStream(StreamKind::capture);
        processStart(process, setup);
    }
    testUtil::RunResult wait() {
        testUtil::RunResult result;
        result.status = processWait(process, 240000).status;
        result.out = processOutput(process, 1);
        result.err = processOutput(process, 2);
        return result;
    }
};

void waitFor(const fs::path& path) {
    for (int i = 0; i < 6000 && !fs::exists(path); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(path)) << path;
}

// A live feed of 2500 records, 10 s at 250 a second, through TCP on the loopback: every sample
// once, in order, equal to the recording's; one block message per result line, with its values
// to the last digit; the end last.
TEST(PublishLive, EverySampleOnceAsRecordedAndEachResultLineItsBlock) {
    if (!haveZmq()) {
        GTEST_SKIP() << python << " cannot import zmq: install python3-zmq";
    }
    Layout layout;
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(freePort());
    Subscriber subscriber(endpoint);
    constexpr std::size_t records = 2500;
    Pipe pipe(layout, {"--publish", endpoint, "--wait-subscribers", "1", "--bdf", "run.bdf"},
              simulate({"--records", std::to_string(records)}), 26 * 5, 20000);
    const auto result = pipe.wait();
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(subscriber.wait(), 0);
    const Received got = received(subscriber);
    expectInOrder(got);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < got.firsts.size(); ++i) {
        EXPECT_EQ(got.firsts[i], total) << "message " << i << ": a gap or a sample twice";
        total += got.counts[i];
    }
    EXPECT_EQ(total, records);
    const auto recorded = recordingSamples(layout.work / "run.bdf");
    ASSERT_GE(recorded.size(), records * 8);
    expectSamplesOfTheRecording(got, recorded);
    EXPECT_EQ(got.blocks, resultBlocks(layout.work));
    EXPECT_EQ(got.blocks.size(), records / 500);
    ASSERT_FALSE(got.events.empty());
    EXPECT_EQ(got.events.back(), R"({"run": )" + std::to_string(got.runs.at(0)) +
                                     R"(, "kind": "end", "samples": 2500})");
    EXPECT_NE(result.err.find("captorpipe: " + endpoint + ": " + std::to_string(got.messages) +
                              " messages sent ("),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("none left unsent"), std::string::npos) << result.err;
}

// The result files and the recording's samples of a run of input without --publish, for the
// runs with it to be compared with.
struct Unpublished {
    Layout layout;
    std::string average, power, band;
    std::vector<std::int32_t> samples;
    Unpublished(const std::string& input, std::vector<std::string> args) {
        args.insert(args.end(), {"--bdf", "run.bdf"});
        Pipe pipe(layout, args, input);
        const auto result = pipe.wait();
        EXPECT_EQ(result.status, 0) << result.err;
        average = readFile(layout.work / "averageData.csv");
        power = readFile(layout.work / "powerData.csv");
        band = readFile(layout.work / "bandPower.csv");
        samples = recordingSamples(layout.work / "run.bdf");
    }
    void expectSame(const fs::path& work) const {
        EXPECT_EQ(readFile(work / "averageData.csv"), average);
        EXPECT_EQ(readFile(work / "powerData.csv"), power);
        EXPECT_EQ(readFile(work / "bandPower.csv"), band);
        EXPECT_EQ(recordingSamples(work / "run.bdf"), samples);
    }
};

// The count a subscriber must find: every message sent reached it (it ends with the end, which
// comes after all), and the samples it got and those not sent are the run's.
void expectSentIsReceivedPlusUnsent(const Received& got, const std::string& err,
                                    std::uint64_t records) {
    EXPECT_EQ(sentInAll(err), got.messages) << err;
    std::uint64_t samples = 0;
    for (const std::uint64_t count : got.counts) {
        samples += count;
    }
    EXPECT_EQ(samples + unsentSamples(err), records) << err;
}

// A subscriber stopped (SIGSTOP) in the middle of a live feed, then let go: the files are those
// of a run without it, what it could not take is said and counted, and the messages flow again
// to the end.
TEST(PublishLive, ASubscriberStoppedCostsCountedMessagesAndTheFilesNothing) {
    if (!haveZmq()) {
        GTEST_SKIP() << python << " cannot import zmq: install python3-zmq";
    }
    constexpr std::size_t records = 25000;
    const std::string input = simulate({"--records", std::to_string(records)});
    const Unpublished without(input, {});
    Layout layout;
    const std::string endpoint = "ipc://" + (layout.path / "captor.ipc").string();
    Subscriber subscriber(endpoint, 1);
    // About 2,500 records a second, each read a message.
    Pipe pipe(layout, {"--publish", endpoint, "--wait-subscribers", "1", "--bdf", "run.bdf"}, input,
              26 * 5, 2000);
    waitFor(subscriber.folder.path / "started");
    processSignal(subscriber.process, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    processSignal(subscriber.process, SIGCONT);
    const auto result = pipe.wait();
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(subscriber.wait(), 0);
    without.expectSame(layout.work);
    const Received got = received(subscriber);
    expectInOrder(got);
    EXPECT_GT(unsentOf(result.err, "samples"), 0u) << result.err;
    expectSentIsReceivedPlusUnsent(got, result.err, records);
    // A gap, then the messages again up to the run's last sample.
    bool gap = false;
    for (std::size_t i = 1; i < got.firsts.size(); ++i) {
        gap = gap || got.firsts[i] != got.firsts[i - 1] + got.counts[i - 1];
    }
    EXPECT_TRUE(gap);
    EXPECT_EQ(got.firsts.back() + got.counts.back(), records);
    expectSamplesOfTheRecording(got, without.samples);
    ASSERT_FALSE(got.events.empty());
    EXPECT_NE(got.events.back().find(R"("kind": "end")"), std::string::npos);
}

// A replay published with no subscriber, and with one that cannot keep up: the files as
// without --publish, and sent = received + not sent.
TEST(PublishReplay, NoSubscriberOrOneTooSlowLeavesTheFilesAsWithout) {
    if (!haveZmq()) {
        GTEST_SKIP() << python << " cannot import zmq: install python3-zmq";
    }
    constexpr std::size_t records = 200000;
    Layout inputs;
    const fs::path recording = inputs.path / "in.bin";
    testUtil::writeFile(recording, simulate({"--records", std::to_string(records)}));
    const Unpublished without(readFile(recording), {});
    {
        Layout layout;
        Pipe pipe(layout,
                  {"--publish", "ipc://" + (layout.path / "s").string(), "--bdf", "run.bdf",
                   recording.string()},
                  "");
        const auto result = pipe.wait();
        ASSERT_EQ(result.status, 0) << result.err;
        without.expectSame(layout.work);
        EXPECT_NE(result.err.find("none left unsent"), std::string::npos) << result.err;
    }
    Layout layout;
    const std::string endpoint = "ipc://" + (layout.path / "s").string();
    Subscriber slow(endpoint, 1, 0.002);
    Pipe pipe(
        layout,
        {"--publish", endpoint, "--wait-subscribers", "1", "--bdf", "run.bdf", recording.string()},
        "");
    const auto result = pipe.wait();
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(slow.wait(), 0);
    without.expectSame(layout.work);
    const Received got = received(slow);
    expectInOrder(got);
    EXPECT_GT(unsentOf(result.err, "samples"), 0u) << result.err;
    expectSentIsReceivedPlusUnsent(got, result.err, records);
    expectSamplesOfTheRecording(got, without.samples);
}

// Each marker of --markers is published as markers.csv and the recording have it: its sample and
// its text, escaped as there, for the run of the samples messages.
TEST(PublishReplay, EachMarkerAsMarkersCsvHasIt) {
    if (!haveZmq()) {
        GTEST_SKIP() << python << " cannot import zmq: install python3-zmq";
    }
    Layout layout;
    const fs::path recording = layout.path / "in.bin";
    testUtil::writeFile(recording, simulate({"--records", "3000"}));
    const fs::path marks = layout.path / "marks.txt";
    testUtil::writeFile(marks, "@0 first\n@1499 \"quoted\", and a comma\n@2999 bell \x07\n");
    const std::string endpoint = "ipc://" + (layout.path / "s").string();
    Subscriber subscriber(endpoint);
    Pipe pipe(layout,
              {"--publish", endpoint, "--wait-subscribers", "1", "--bdf", "run.bdf", "--markers",
               marks.string(), recording.string()},
              "");
    const auto result = pipe.wait();
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(subscriber.wait(), 0);
    const Received got = received(subscriber);
    ASSERT_FALSE(got.runs.empty());
    const std::string run = std::to_string(got.runs.at(0));
    std::vector<std::string> published;
    for (const std::string& line : lines(readFile(subscriber.folder.path / "messages.txt"))) {
        if (line.rfind("marker ", 0) == 0) {
            published.push_back(line.substr(7));
        }
    }
    EXPECT_EQ(published,
              (std::vector<std::string>{
                  R"({"run": )" + run + R"(, "sample": 0, "text": "first"})",
                  R"({"run": )" + run + R"(, "sample": 1499, "text": "\"quoted\", and a comma"})",
                  R"({"run": )" + run + R"(, "sample": 2999, "text": "bell \\x07"})"}));
    const auto rows = lines(readFile(layout.work / "markers.csv"));
    ASSERT_EQ(rows.size(), 4u);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].substr(0, run.size() + 1), run + ",") << rows[i];
    }
}

// A subscriber killed in the middle: the run goes on to its end as without it.
TEST(PublishLive, ASubscriberGoneCostsNothing) {
    if (!haveZmq()) {
        GTEST_SKIP() << python << " cannot import zmq: install python3-zmq";
    }
    constexpr std::size_t records = 5000;
    const std::string input = simulate({"--records", std::to_string(records)});
    const Unpublished without(input, {});
    Layout layout;
    const std::string endpoint = "ipc://" + (layout.path / "s").string();
    Subscriber gone(endpoint);
    Pipe pipe(layout, {"--publish", endpoint, "--wait-subscribers", "1", "--bdf", "run.bdf"}, input,
              26 * 5, 2000);
    waitFor(gone.folder.path / "started");
    processSignal(gone.process, SIGKILL);
    EXPECT_EQ(processWait(gone.process, 10000).status, 128 + SIGKILL);
    const auto result = pipe.wait();
    ASSERT_EQ(result.status, 0) << result.err;
    without.expectSame(layout.work);
}

// The read end of a pipe holding bytes, which a refused start must leave unread.
struct HeldInput {
    int fds[2] = {-1, -1};
    explicit HeldInput(const std::string& bytes) {
        EXPECT_EQ(::pipe(fds), 0);
        EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fds[1]);
    }
    ~HeldInput() { ::close(fds[0]); }
    std::string rest() const {
        std::string text;
        char buffer[4096];
        for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }
};

testUtil::RunResult runHeld(const Layout& layout, const std::vector<std::string>& args,
                            const HeldInput& input) {
    ProcessSetup setup;
    setup.argv = {CAPTORPIPE_BIN};
    setup.argv.insert(setup.argv.end(), args.begin(), args.end());
    setup.cwd = layout.work;
    setup.in = processStreamFrom(input.fds[0]);
    setup.out = processStream(StreamKind::capture);
    setup.err = processStream(StreamKind::capture);
    Process process;
    processStart(process, setup);
    testUtil::RunResult result;
    result.status = processWait(process, 60000).status;
    result.err = processOutput(process, 2);
    return result;
}

// An endpoint that cannot be bound, or that another captorpipe holds: 73 and the reason, before
// any input is read, and nothing written.
TEST(PublishStart, AnEndpointThatCannotBeBoundIsRefusedBeforeAnyInputIsRead) {
    Layout held;
    const std::string port = std::to_string(freePort());
    const std::string ipc = "ipc://" + (held.path / "captor.ipc").string();
    // The first instance holds both endpoints while it waits for a subscriber.
    Pipe first(
        held, {"--publish", "tcp://127.0.0.1:" + port, "--publish", ipc, "--wait-subscribers", "1"},
        "");
    waitFor(held.path / "captor.ipc");
    TempDir folders;
    const fs::path open = folders.path / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0777);
    const fs::path notes = folders.path / "notes.txt";
    testUtil::writeFile(notes, "keep me\n");
    const std::pair<std::string, std::string> cases[] = {
        {"tcp://192.0.2.1:5555", "Cannot assign requested address"},
        {"tcp://127.0.0.1:" + port, "Address already in use"},
        {ipc, "in use: a process listens on it (another captorpipe publishing there?)"},
        {"ipc://" + notes.string(),
         "exists and is not a socket, which the bind would delete; give another path"},
        {"ipc://" + (open / "s").string(),
         "other users can write to " + open.string() +
             " and it has no sticky bit, so they could put a socket of their own in this one's "
             "place; give a path in a folder of your own"},
        {"udp://127.0.0.1:5555", "The protocol is not compatible with the socket type"},
        {"carrier-pigeon://home", "Protocol not supported"},
        {"tcp://127.0.0.1:65536", "not a port from 0 to 65535, or *"},
        {"tcp://127.0.0.1", "not a port from 0 to 65535, or *"},
    };
    const std::string input = simulate({"--records", "1000"});
    for (const auto& [endpoint, reason] : cases) {
        SCOPED_TRACE(endpoint);
        Layout layout;
        const HeldInput in(input);
        const auto result = runHeld(layout,
                                    {"--publish", "ipc://" + (layout.path / "ok").string(),
                                     "--publish", endpoint, "--bdf", "run.bdf"},
                                    in);
        EXPECT_EQ(result.status, 73);
        EXPECT_EQ(result.err, "captorpipe: " + endpoint + ": " + reason + "\n");
        EXPECT_EQ(in.rest(), input) << "input read";
        EXPECT_TRUE(fs::is_empty(layout.work));
        EXPECT_TRUE(fs::is_empty(layout.raw));
        EXPECT_FALSE(fs::exists(layout.path / "ok")) << "the endpoint bound before is let go";
    }
    EXPECT_EQ(readFile(notes), "keep me\n");
    processSignal(first.process, SIGTERM);
    EXPECT_EQ(first.wait().status, 128 + SIGTERM);
}

// A run killed while it publishes leaves its ipc socket behind; the next one takes it over.
TEST(PublishStart, AKilledRunsSocketIsTakenOverByTheNext) {
    Layout layout;
    const std::string endpoint = "ipc://" + (layout.path / "s").string();
    {
        Pipe killed(layout, {"--publish", endpoint, "--wait-subscribers", "1"}, "");
        waitFor(layout.path / "s");
        processSignal(killed.process, SIGKILL);
        EXPECT_EQ(killed.wait().status, 128 + SIGKILL);
    }
    ASSERT_TRUE(fs::exists(layout.path / "s"));
    Pipe next(layout, {"--publish", endpoint}, simulate({"--records", "1000"}));
    const auto result = next.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(lines(readFile(layout.work / "averageData.csv")).size(), 2u);
    EXPECT_FALSE(fs::exists(layout.path / "s")) << "removed at the end";
}

} // namespace

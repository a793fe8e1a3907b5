/*
 * Runs a real publisher against a ZeroMQ subscriber over ipc and checks the frames that arrive,
 * their order, and the counts of messages sent and unsent. The tests that pass messages share one
 * fixture, which binds, connects and waits for the subscription before anything is pushed.
 * Messages come back through its blocking receive, and where counts are checked they are read
 * after finish, which waits for the subscriber to close. The other tests use no subscriber: they
 * cover stopping the wait for one, the ipc paths refused for binding, and the summary text.
 */
#include "publisher.hpp"

#include "testUtil.hpp"

#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zmq.hpp>
#include <zmq_addon.hpp>

namespace {

namespace fs = std::filesystem;
using testUtil::TempDir;

// A publisher bound to an ipc socket in a folder of the test's own, and a subscriber to it.
struct Published {
    // Members are destroyed in reverse order, and the declarations rely on it: the subscriber
    // closes before its context, whose destruction would block on an open socket, and dir goes
    // last, after the publisher bound inside it. endpoint is built from dir, so it has to come
    // after it.
    TempDir dir;
    std::string endpoint = "ipc://" + (dir.path / "s").string();
    Publisher publisher;
    zmq::context_t context;
    zmq::socket_t subscriber{context, zmq::socket_type::sub};

    explicit Published(int receiveHighWater = 1000) {
        std::string failed;
        std::string reason;
        EXPECT_TRUE(publisher.bind({endpoint}, failed, reason)) << failed << ": " << reason;
        // The high water mark only affects connections made after it is set, so this has to come
        // before connect.
        subscriber.set(zmq::sockopt::rcvhwm, receiveHighWater);
        subscriber.connect(endpoint);
        subscriber.set(zmq::sockopt::subscribe, "");
        testUtil::StderrCapture quiet; // the wait is said
        // A ZeroMQ publisher drops messages that no subscription matches yet. Without this wait
        // the first message of a test could be lost, and receive would then block with nothing to
        // read. The -1 stands where a stop descriptor would go.
        EXPECT_TRUE(publisher.waitSubscribers(1, -1));
    }

    // Blocks until one whole multipart message is in, and returns its frames in the order sent:
    // the topic, then the JSON, then for samples the values.
    std::vector<std::string> receive() {
        std::vector<zmq::message_t> parts;
        EXPECT_TRUE(zmq::recv_multipart(subscriber, std::back_inserter(parts)));
        std::vector<std::string> frames;
        for (const zmq::message_t& part : parts) {
            frames.push_back(part.to_string());
        }
        return frames;
    }
};

TEST(Publisher, MarkerGoesAsItsOwnTopic) {
    Published p;
    p.publisher.marker(1766412000123, 4242, "eyes \"closed\"");
    const auto frames = p.receive();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], "marker");
    EXPECT_EQ(frames[1], R"({"run": 1766412000123, "sample": 4242, "text": "eyes \"closed\""})");
    // finish waits for the subscriber to go, and both run on this thread here, so the close has to
    // come first.
    p.subscriber.close();
    p.publisher.finish();
    const PublishCounts counts = p.publisher.counts();
    EXPECT_EQ(counts.sent[static_cast<int>(PublishTopic::marker)], 1u);
    EXPECT_EQ(counts.sent[static_cast<int>(PublishTopic::samples)], 0u);
}

TEST(Publisher, SamplesBlocksAndEventsInTheirFrames) {
    Published p;
    // Sixteen values at 8 captors a sample make 2 samples, which is the "count" the header must
    // show.
    const std::vector<std::int32_t> values = {1,  2,  3,  4,  5,  6,  7,  8,
                                              -1, -2, -3, -4, -5, -6, -7, -8};
    p.publisher.samples(99, 500, values);
    auto frames = p.receive();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], "samples");
    EXPECT_EQ(frames[1], R"({"run": 99, "first": 500, "count": 2, "captors": 8, "rate": 250})");
    std::string frame;
    // The third frame is compared with what publishSamplesFrame builds from the same values, so
    // this checks that the two agree, not the byte layout itself.
    publishSamplesFrame(values, frame);
    EXPECT_EQ(frames[2], frame);
    p.publisher.block(R"({"line": 1})");
    frames = p.receive();
    EXPECT_EQ(frames, (std::vector<std::string>{"block", R"({"line": 1})"}));
    p.publisher.event(R"({"run": 99, "kind": "end"})");
    frames = p.receive();
    EXPECT_EQ(frames, (std::vector<std::string>{"event", R"({"run": 99, "kind": "end"})"}));
}

// A subscriber that takes nothing while 32 MB of samples go by: the sends that find its queue
// full are counted, never waited on; once it reads, it gets every message counted sent.
TEST(Publisher, ASubscriberThatCannotKeepUpCostsCountedMessages) {
    // A receive queue of one message makes the backlog reach the publisher's side, where the
    // losses are counted.
    Published p(1);
    // One message holds 500 samples of 8 values, 16,000 bytes, and its "first" is 500 more than
    // the one before: 0, 500, 1000 and so on.
    const std::vector<std::int32_t> block(500 * 8, 7);
    constexpr int pushed = 2000;
    for (int i = 0; i < pushed; ++i) {
        p.publisher.samples(1, static_cast<std::uint64_t>(i) * 500, block);
    }
    // Read until the end, which the publisher tries until it goes, and close then, as a
    // subscriber does: the publisher waits for that before it closes.
    std::vector<std::uint64_t> firsts;
    // Reading needs its own thread because finish does not return until the subscriber closes.
    // From here until the join the socket belongs to this thread alone, since ZeroMQ sockets must
    // not be used from two threads at once.
    std::thread reader([&] {
        for (;;) {
            const auto frames = p.receive();
            if (frames.at(0) == "event") {
                p.subscriber.close();
                return;
            }
            const std::string& header = frames.at(1);
            // The 9 is the length of the searched text, quotes, colon and space included. stoull
            // then stops at the comma, so "first": 1500, gives 1500.
            const std::size_t at = header.find("\"first\": ") + 9;
            firsts.push_back(std::stoull(header.substr(at)));
        }
    });
    p.publisher.finish(R"({"run": 1, "kind": "end"})");
    reader.join();
    const PublishCounts counts = p.publisher.counts();
    const int samples = static_cast<int>(PublishTopic::samples);
    // Without at least one loss the checks below would prove nothing about counting.
    EXPECT_GT(counts.unsent[samples], 0u);
    EXPECT_EQ(counts.sent[samples] + counts.unsent[samples], static_cast<std::uint64_t>(pushed));
    // unsentSamples counts samples, not messages: 3 unsent messages make 1500.
    EXPECT_EQ(counts.unsentSamples, counts.unsent[samples] * 500);
    EXPECT_EQ(firsts.size(), counts.sent[samples]);
    // Strictly rising numbers allow the gaps that losses leave, but no repeat and no swap.
    for (std::size_t i = 1; i < firsts.size(); ++i) {
        ASSERT_LT(firsts[i - 1], firsts[i]) << "in order, each once";
    }
    // The running total equals the unsent samples messages alone, so the end event did not add to
    // it.
    EXPECT_EQ(p.publisher.unsentTotal().load(), counts.unsent[samples]);
    EXPECT_EQ(counts.sent[static_cast<int>(PublishTopic::event)], 1u);
}

// Acquisition's messages go from its own thread while the socket is free, and through its queue
// while the publisher sends the blocks another thread pushes: either way they reach the subscriber
// in the order pushed, samples and events alike, and what went plus what did not is all of them.
TEST(Publisher, AcquisitionsMessagesKeepTheirOrderWhetherSentOrQueued) {
    Published p;
    constexpr std::uint64_t pushed = 3000;
    std::atomic<bool> done{false};
    // Blocks keep the publisher busy for as long as the numbered messages are pushed. They are
    // neither kept by the reader nor part of the sums below.
    std::thread blocks([&] {
        for (int line = 1; !done.load(); ++line) {
            p.publisher.block(R"({"line": )" + std::to_string(line) + "}");
            std::this_thread::yield();
        }
    });
    std::vector<std::uint64_t> order; // each message's number: first for samples, sample for events
    std::thread reader([&] {
        for (;;) {
            const auto frames = p.receive();
            if (frames.at(0) == "block") {
                continue;
            }
            const std::string& json = frames.at(1);
            if (json.find(R"("kind": "end")") != std::string::npos) {
                p.subscriber.close();
                return;
            }
            // Even numbers travel as samples and odd ones as events, so 4 is found under "first"
            // and 5 under "sample", and both land in one list.
            const std::string key = frames[0] == "samples" ? "\"first\": " : "\"sample\": ";
            order.push_back(std::stoull(json.substr(json.find(key) + key.size())));
        }
    });
    const std::vector<std::int32_t> values(8, 3);
    for (std::uint64_t k = 0; k < pushed; ++k) {
        if (k % 2 == 0) {
            p.publisher.samples(1, k, values);
        } else {
            p.publisher.event(R"({"run": 1, "kind": "resync", "sample": )" + std::to_string(k) +
                              "}");
        }
    }
    // The block thread is stopped and joined before finish, so nothing else is pushed while the
    // end event goes out.
    done.store(true);
    blocks.join();
    p.publisher.finish(R"({"run": 1, "kind": "end"})");
    reader.join();
    const PublishCounts counts = p.publisher.counts();
    const int samples = static_cast<int>(PublishTopic::samples);
    const int events = static_cast<int>(PublishTopic::event);
    // The one extra message is the end event, which finish publishes: 3000 + 1.
    EXPECT_EQ(counts.sent[samples] + counts.unsent[samples] + counts.sent[events] +
                  counts.unsent[events],
              pushed + 1);
    // The reader returns at the end event without storing it, hence the 1 added here.
    EXPECT_EQ(order.size() + 1, counts.sent[samples] + counts.sent[events]);
    for (std::size_t i = 1; i < order.size(); ++i) {
        ASSERT_LT(order[i - 1], order[i]) << "message " << i << ": out of the order pushed";
    }
}

TEST(Publisher, WaitEndsOnAStop) {
    TempDir dir;
    Publisher publisher;
    std::string failed;
    std::string reason;
    ASSERT_TRUE(publisher.bind({"ipc://" + (dir.path / "s").string()}, failed, reason));
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    // The byte is written before the wait starts, so the pipe is already readable and the wait
    // must return false although no subscriber came.
    ASSERT_EQ(::write(stop[1], "", 1), 1);
    testUtil::StderrCapture said;
    EXPECT_FALSE(publisher.waitSubscribers(1, stop[0]));
    EXPECT_EQ(said.release(),
              "captorpipe: ipc://" + (dir.path / "s").string() +
                  ": waiting for 1 subscriber before any input is read (0 so far)\n");
    ::close(stop[0]);
    ::close(stop[1]);
}

// A socket that a process listens on, at path; closed with the object.
struct Listening {
    int fd = -1;
    explicit Listening(const fs::path& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd, 1), 0);
    }
    // Closing a Unix socket does not remove its path, which is how the test gets a stale socket
    // file.
    ~Listening() { ::close(fd); }
};

TEST(Publisher, IpcPathsThatAreNotSafeToBindAreRefusedAndLeftAsTheyWere) {
    TempDir dir;
    const fs::path mine = dir.path / "mine";
    const fs::path open = dir.path / "open";
    const fs::path sticky = dir.path / "sticky";
    // The modes are set by chmod afterwards because the umask would cut those given at creation.
    fs::create_directory(mine);
    fs::create_directory(open);
    fs::create_directory(sticky);
    ::chmod(mine.c_str(), 0700);
    ::chmod(open.c_str(), 0777);
    ::chmod(sticky.c_str(), 01777);
    testUtil::writeFile(mine / "notes.txt", "keep me\n");
    // It has to stay open through the loop below, or its path would be just another stale socket.
    const Listening live(mine / "live");
    {
        const Listening gone(mine / "stale"); // closed: a socket a killed run left
    }
    struct Case {
        fs::path path;
        std::string refusal;
    };
    const Case cases[] = {
        {mine / "new", ""},
        {mine / "stale", ""},
        {sticky / "s", ""},
        {open / "s", "other users can write to " + open.string() +
                         " and it has no sticky bit, so they could put a socket of their own in "
                         "this one's place; give a path in a folder of your own"},
        {mine / "notes.txt",
         "exists and is not a socket, which the bind would delete; give another path"},
        {mine / "live", "in use: a process listens on it (another captorpipe publishing there?)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(publisherIpcPathRefusal(c.path.string()), c.refusal);
        // For accepted paths only the check is run; they are not bound here.
        if (c.refusal.empty()) {
            continue;
        }
        Publisher publisher;
        std::string failed;
        std::string reason;
        EXPECT_FALSE(publisher.bind(
            {"ipc://" + (mine / "first").string(), "ipc://" + c.path.string()}, failed, reason));
        EXPECT_EQ(failed, "ipc://" + c.path.string());
        EXPECT_EQ(reason, c.refusal);
    }
    EXPECT_EQ(testUtil::readFile(mine / "notes.txt"), "keep me\n");
}

TEST(Publisher, SummarySaysWhatWentAndWhatDidNotByTopic) {
    // The indexes follow the topics: 0 samples, 1 block, 2 marker, 3 event. The sent part lists a
    // topic even at zero, while the unsent part leaves zeros out. The totals are 1500 + 30 + 1 =
    // 1531 and 12 + 1 = 13.
    PublishCounts counts;
    counts.sent[0] = 1500;
    counts.sent[1] = 30;
    counts.sent[3] = 1;
    EXPECT_EQ(publisherSummary(counts),
              "1531 messages sent (samples 1500, block 30, marker 0, event 1), none left unsent");
    counts.unsent[0] = 12;
    counts.unsentSamples = 120;
    counts.unsent[1] = 1;
    EXPECT_EQ(publisherSummary(counts),
              "1531 messages sent (samples 1500, block 30, marker 0, event 1); 13 not sent, a "
              "subscriber too slow or the publisher behind (samples 12 holding 120 samples, "
              "block 1)");
}

} // namespace

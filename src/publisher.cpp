#include "publisher.hpp"

#include "errorOutput.hpp"
#include "fileDescriptor.hpp"
#include "liveStatus.hpp"
#include "recordLayout.hpp"
#include "settings.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <zmq.h>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CAPTORPIPE_THREAD_SANITIZER 1
#endif
#elif defined(__SANITIZE_THREAD__)
#define CAPTORPIPE_THREAD_SANITIZER 1
#endif

#ifdef CAPTORPIPE_THREAD_SANITIZER
// In a ThreadSanitizer build, what libzmq does is left out of the reports. libzmq is not built
// with the sanitizer: its threads hand each message over through lock-free pipes of their own,
// which the sanitizer cannot see, so the buffers a message travels in look raced. The project's
// code is checked in full. Built into the program rather than read from a file, so that a run as
// another user, who may not read the source tree, has them too.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libzmq.so\n"
           "race:libzmq.so\n";
}
#endif

namespace {

// One message as a queue holds it. The strings keep their room from one use of the slot to the
// next, so that a steady stream allocates nothing.
struct PublishSlot {
    PublishTopic topic = PublishTopic::event;
    std::string json;
    /// The samples' values, native order; for the others, unused.
    std::vector<std::int32_t> values;
    std::int64_t run = 0;
    std::uint64_t first = 0;
};

// A ring of slots with one writer and one reader, neither of which ever waits.
class PublishRing {
  public:
    explicit PublishRing(std::size_t size) : slots_(size), mask_(size - 1) {}

    // The slot to fill, or nullptr when the ring is full. The writer's.
    PublishSlot* reserve() {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) == slots_.size()) {
            return nullptr;
        }
        return &slots_[tail & mask_];
    }
    void commit() {
        tail_.store(tail_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    // The oldest slot filled, or nullptr. The reader's.
    PublishSlot* front() {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) {
            return nullptr;
        }
        return &slots_[head & mask_];
    }
    void pop() {
        head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    bool empty() const {
        return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
    }

  private:
    std::vector<PublishSlot> slots_;
    std::size_t mask_;
    alignas(64) std::atomic<std::size_t> head_{0};
    alignas(64) std::atomic<std::size_t> tail_{0};
};

// The queues: acquisition's, the consumer's, the markers'.
enum Queue { acquisitionQueue, finishQueue, markerQueue, queueCount };
constexpr std::size_t queueSlots = 256;
static_assert((queueSlots & (queueSlots - 1)) == 0);

constexpr int topicIndex(PublishTopic topic) {
    return static_cast<int>(topic);
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        out += (out.empty() ? "" : " and ") + name;
    }
    return out;
}

// Whether a tcp:// endpoint is on the loopback: 127.0.0.0/8, ::1, localhost or lo.
bool onLoopback(const std::string& endpoint) {
    std::string host = endpoint.substr(6);
    const std::size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        host.resize(colon);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return host.rfind("127.", 0) == 0 || host == "::1" || host == "localhost" || host == "lo";
}

// Whether a tcp:// endpoint's port, after its last colon, is * or a number up to 65535.
bool tcpPortInRange(const std::string& endpoint) {
    const std::size_t colon = endpoint.rfind(':');
    const std::string port =
        colon == std::string::npos ? std::string() : endpoint.substr(colon + 1);
    if (port == "*") {
        return true;
    }
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    return std::stoi(port) <= 65535;
}

} // namespace

struct PublisherState {
    void* context = nullptr;
    void* socket = nullptr;
    std::string name;
    std::thread thread;
    FileDescriptor wake;
    FileDescriptor subscribed;
    PublishRing queues[queueCount] = {PublishRing(queueSlots), PublishRing(queueSlots),
                                      PublishRing(queueSlots)};
    std::atomic<bool> sleeping{false};
    std::atomic<bool> stopping{false};
    // Held by whichever thread uses the socket: the publisher's while it sends what is queued and
    // reads the subscriptions, or acquisition's while it sends its message itself. Acquisition
    // only ever tries it.
    std::mutex socketUse;
    bool socketOpen = false; // under socketUse
    std::string last;
    // The ipc sockets bound, to be removed at the end while they are still the ones made.
    struct BoundPath {
        std::string path;
        dev_t dev;
        ino_t ino;
    };
    std::vector<BoundPath> paths;
    std::atomic<int> subscriptions{0};
    std::atomic<std::uint64_t> sent[publishTopicCount] = {};
    std::atomic<std::uint64_t> unsent[publishTopicCount] = {};
    std::atomic<std::uint64_t> unsentSamples{0};
    std::atomic<std::uint64_t> unsentTotal{0};
    std::string frame;
    // Acquisition's message while it tries to send it itself.
    PublishSlot direct;

    void notSent(PublishTopic topic, std::uint64_t samples) {
        unsent[topicIndex(topic)].fetch_add(1, std::memory_order_relaxed);
        unsentSamples.fetch_add(samples, std::memory_order_relaxed);
        unsentTotal.fetch_add(1, std::memory_order_relaxed);
    }

    // After a push: the publisher is woken if it sleeps, or about to.
    void wakePublisher() {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (sleeping.exchange(false)) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t ignored = ::write(wake.fd, &one, sizeof one);
        }
    }

    void push(Queue queue, PublishTopic topic, std::string json) {
        PublishSlot* slot = queues[queue].reserve();
        if (slot == nullptr) {
            notSent(topic, 0);
            return;
        }
        slot->topic = topic;
        slot->json = std::move(json);
        queues[queue].commit();
        wakePublisher();
    }

    // One message, each frame but the last with ZMQ_SNDMORE. Under ZMQ_XPUB_NODROP only the
    // first frame can meet a full queue: the rest of a message goes where its first frame went.
    void send(PublishSlot& slot) {
        const std::string_view topic = publishTopicName(slot.topic);
        const bool withData = slot.topic == PublishTopic::samples;
        if (withData) {
            slot.json = publishSamplesHeader(slot.run, slot.first, slot.values.size() / captorCount,
                                             static_cast<int>(freqEch));
        }
        if (zmq_send(socket, topic.data(), topic.size(), ZMQ_DONTWAIT | ZMQ_SNDMORE) < 0) {
            notSent(slot.topic, withData ? slot.values.size() / captorCount : 0);
            return;
        }
        zmq_send(socket, slot.json.data(), slot.json.size(),
                 ZMQ_DONTWAIT | (withData ? ZMQ_SNDMORE : 0));
        if (withData) {
            publishSamplesFrame(slot.values, frame);
            zmq_send(socket, frame.data(), frame.size(), ZMQ_DONTWAIT);
        }
        sent[topicIndex(slot.topic)].fetch_add(1, std::memory_order_relaxed);
    }

    // Acquisition's message sent from its own thread when nothing of its is queued before it and
    // the publisher is not using the socket, which spares the publisher's wake-up: the send
    // does not wait either way. The subscriptions the send took in are read here, since the
    // publisher's poll on ZMQ_FD no longer hears of them. False when the message is to be queued.
    bool sendDirect(PublishSlot& slot) {
        if (!queues[acquisitionQueue].empty()) {
            return false;
        }
        const std::unique_lock<std::mutex> use(socketUse, std::try_to_lock);
        if (!use.owns_lock() || !socketOpen) {
            return false;
        }
        send(slot);
        readSubscriptions();
        return true;
    }

    // Sends every message queued; whether there was any.
    bool drain() {
        bool any = false;
        for (PublishRing& queue : queues) {
            while (PublishSlot* slot = queue.front()) {
                send(*slot);
                queue.pop();
                any = true;
            }
        }
        return any;
    }

    bool anyQueued() const {
        for (const PublishRing& queue : queues) {
            if (!queue.empty()) {
                return true;
            }
        }
        return false;
    }

    // Takes what the socket received: subscriptions and their ends, counted; anything else,
    // which a subscriber has no business sending, is ignored.
    void readSubscriptions() {
        // ZMQ_EVENTS takes in what the socket's own thread was told: one look, and a receive
        // only when there is something, since each call into the socket costs system calls.
        int events = 0;
        std::size_t size = sizeof events;
        if (zmq_getsockopt(socket, ZMQ_EVENTS, &events, &size) != 0 || (events & ZMQ_POLLIN) == 0) {
            return;
        }
        const int before = subscriptions.load(std::memory_order_relaxed);
        int now = before;
        zmq_msg_t message;
        zmq_msg_init(&message);
        while (zmq_msg_recv(&message, socket, ZMQ_DONTWAIT) >= 0) {
            const auto* bytes = static_cast<const unsigned char*>(zmq_msg_data(&message));
            if (zmq_msg_size(&message) >= 1 && !zmq_msg_more(&message)) {
                if (bytes[0] == 1) {
                    ++now;
                } else if (bytes[0] == 0 && now > 0) {
                    --now;
                }
            }
        }
        zmq_msg_close(&message);
        if (now != before) {
            subscriptions.store(now);
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t ignored = ::write(subscribed.fd, &one, sizeof one);
        }
    }

    // Sleeps on the wake and the socket's ZMQ_FD, which is readable when the socket's own thread
    // has been told something (a subscription came): it says no more until ZMQ_EVENTS is read, as
    // readSubscriptions does after every drain, so that nothing waits unseen.
    void run() {
        int socketFd = -1;
        std::size_t size = sizeof socketFd;
        zmq_getsockopt(socket, ZMQ_FD, &socketFd, &size);
        pollfd watched[2] = {{wake.fd, POLLIN, 0}, {socketFd, POLLIN, 0}};
        for (;;) {
            {
                const std::lock_guard<std::mutex> use(socketUse);
                drain();
                readSubscriptions();
            }
            sleeping.store(true);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (anyQueued() || stopping.load()) {
                sleeping.store(false);
                if (!anyQueued()) {
                    break; // stopping, and everything sent
                }
                continue;
            }
            if (::poll(watched, 2, -1) < 0 && errno != EINTR) {
                break;
            }
            sleeping.store(false);
            if ((watched[0].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t ignored = ::read(wake.fd, &count, sizeof count);
            }
        }
        const std::lock_guard<std::mutex> use(socketUse);
        socketOpen = false;
        end();
        const int none = 0;
        zmq_setsockopt(socket, ZMQ_LINGER, &none, sizeof none); // waited for already
        zmq_close(socket);
        socket = nullptr;
        zmq_ctx_term(context);
        context = nullptr;
        removePaths();
    }

    void removePaths() {
        for (const BoundPath& bound : paths) {
            struct stat info {};
            if (::lstat(bound.path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
                info.st_dev == bound.dev && info.st_ino == bound.ino) {
                ::unlink(bound.path.c_str());
            }
        }
        paths.clear();
    }

    // The last event, tried again while a subscriber's queue is full, then the wait for the
    // subscribers to go; lingerMillis in all at most.
    void end() {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline =
            Clock::now() + std::chrono::milliseconds(Publisher::lingerMillis);
        const auto left = [&] {
            return static_cast<long>(std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                       .count()));
        };
        zmq_pollitem_t item = {};
        item.socket = socket;
        item.events = ZMQ_POLLIN;
        if (!last.empty()) {
            const std::string_view topic = publishTopicName(PublishTopic::event);
            for (;;) {
                if (zmq_send(socket, topic.data(), topic.size(), ZMQ_DONTWAIT | ZMQ_SNDMORE) >= 0) {
                    zmq_send(socket, last.data(), last.size(), ZMQ_DONTWAIT);
                    sent[topicIndex(PublishTopic::event)].fetch_add(1);
                    break;
                }
                if (zmq_errno() != EAGAIN || left() == 0) {
                    notSent(PublishTopic::event, 0);
                    break;
                }
                // A queue full: it empties as its subscriber reads, which no event says.
                zmq_poll(&item, 1, std::min(10L, left()));
                readSubscriptions();
            }
        }
        while (subscriptions.load() > 0 && left() > 0) {
            zmq_poll(&item, 1, left());
            readSubscriptions();
        }
    }

    void closeUnstarted() {
        if (socket != nullptr) {
            const int none = 0;
            zmq_setsockopt(socket, ZMQ_LINGER, &none, sizeof none);
            zmq_close(socket);
            socket = nullptr;
        }
        if (context != nullptr) {
            zmq_ctx_term(context);
            context = nullptr;
        }
        removePaths();
    }
};

Publisher::Publisher() : state_(std::make_unique<PublisherState>()) {}

Publisher::~Publisher() {
    finish();
}

bool Publisher::bind(const std::vector<std::string>& endpoints, std::string& failed,
                     std::string& reason) {
    PublisherState& s = *state_;
    failed = endpoints.empty() ? std::string() : endpoints.front();
    s.wake = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    s.subscribed = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (s.wake.fd < 0 || s.subscribed.fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    s.context = zmq_ctx_new();
    if (s.context != nullptr) {
        s.socket = zmq_socket(s.context, ZMQ_XPUB);
    }
    if (s.socket == nullptr) {
        reason = zmq_strerror(zmq_errno());
        s.closeUnstarted();
        return false;
    }
    const int on = 1;
    const int highWater = sendHighWater;
    const int linger = lingerMillis;
    const std::int64_t incoming = maxIncoming;
    zmq_setsockopt(s.socket, ZMQ_XPUB_NODROP, &on, sizeof on);
    zmq_setsockopt(s.socket, ZMQ_XPUB_VERBOSER, &on, sizeof on);
    zmq_setsockopt(s.socket, ZMQ_SNDHWM, &highWater, sizeof highWater);
    zmq_setsockopt(s.socket, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(s.socket, ZMQ_MAXMSGSIZE, &incoming, sizeof incoming);
    zmq_setsockopt(s.socket, ZMQ_IPV6, &on, sizeof on);
    std::vector<std::string> bound;
    for (const std::string& endpoint : endpoints) {
        failed = endpoint;
        if (endpoint.rfind("ipc://", 0) == 0 && endpoint.size() > 6 && endpoint[6] != '@') {
            reason = publisherIpcPathRefusal(endpoint.substr(6));
            if (!reason.empty()) {
                s.closeUnstarted();
                return false;
            }
        }
        if (endpoint.rfind("tcp://", 0) == 0 && !tcpPortInRange(endpoint)) {
            // ZeroMQ would bind the port's number modulo 65536.
            reason = "not a port from 0 to 65535, or *";
            s.closeUnstarted();
            return false;
        }
        if (zmq_bind(s.socket, endpoint.c_str()) != 0) {
            reason = zmq_strerror(zmq_errno());
            s.closeUnstarted();
            return false;
        }
        struct stat info {};
        if (endpoint.rfind("ipc://", 0) == 0 && ::lstat(endpoint.c_str() + 6, &info) == 0 &&
            S_ISSOCK(info.st_mode)) {
            s.paths.push_back({endpoint.substr(6), info.st_dev, info.st_ino});
        }
        // The endpoint as bound: a port given as * or 0 named.
        char last[512] = {};
        std::size_t size = sizeof last;
        if (zmq_getsockopt(s.socket, ZMQ_LAST_ENDPOINT, last, &size) == 0 && last[0] != '\0' &&
            endpoint.find('*') != std::string::npos) {
            bound.emplace_back(last);
        } else {
            bound.push_back(endpoint);
        }
    }
    s.name = joined(bound);
    s.socketOpen = true;
    try {
        s.thread = std::thread([&s] { s.run(); });
    } catch (const std::system_error& error) {
        s.socketOpen = false;
        failed = "publisher thread";
        reason = std::strerror(error.code().value());
        s.closeUnstarted();
        return false;
    }
    for (const std::string& endpoint : bound) {
        if (endpoint.rfind("tcp://", 0) == 0 && !onLoopback(endpoint)) {
            reportFileError(endpoint,
                            "not on the loopback: whoever can reach this machine and connects "
                            "receives the signal; give tcp://127.0.0.1:PORT to keep it here");
        }
    }
    return true;
}

const std::string& Publisher::name() const {
    return state_->name;
}

int Publisher::subscriptions() const {
    return state_->subscriptions.load();
}

bool Publisher::waitSubscribers(int count, int stopFd) {
    PublisherState& s = *state_;
    int said = -1;
    for (;;) {
        const int now = s.subscriptions.load();
        if (now >= count) {
            return true;
        }
        if (now != said) {
            said = now;
            reportFileError(s.name, "waiting for " +
                                        countText(static_cast<std::uint64_t>(count), "subscriber") +
                                        " before any input is read (" + std::to_string(now) +
                                        " so far)");
        }
        // A negative descriptor is left out of the poll.
        pollfd watched[2] = {{s.subscribed.fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0 && errno != EINTR) {
            return false;
        }
        if ((watched[1].revents & POLLIN) != 0) {
            return false;
        }
        std::uint64_t changes = 0;
        [[maybe_unused]] const ssize_t ignored = ::read(s.subscribed.fd, &changes, sizeof changes);
    }
}

void Publisher::samples(std::int64_t run, std::uint64_t first,
                        std::span<const std::int32_t> values) {
    PublisherState& s = *state_;
    if (values.empty()) {
        return;
    }
    PublishSlot& direct = s.direct;
    direct.topic = PublishTopic::samples;
    direct.run = run;
    direct.first = first;
    direct.values.assign(values.begin(), values.end());
    if (s.sendDirect(direct)) {
        return;
    }
    PublishSlot* slot = s.queues[acquisitionQueue].reserve();
    if (slot == nullptr) {
        s.notSent(PublishTopic::samples, values.size() / captorCount);
        return;
    }
    slot->topic = PublishTopic::samples;
    slot->run = run;
    slot->first = first;
    slot->values.swap(direct.values);
    s.queues[acquisitionQueue].commit();
    s.wakePublisher();
}

void Publisher::event(std::string json) {
    PublisherState& s = *state_;
    s.direct.topic = PublishTopic::event;
    s.direct.json = std::move(json);
    if (s.sendDirect(s.direct)) {
        return;
    }
    s.push(acquisitionQueue, PublishTopic::event, std::move(s.direct.json));
}

void Publisher::block(std::string json) {
    state_->push(finishQueue, PublishTopic::block, std::move(json));
}

void Publisher::marker(std::int64_t run, std::uint64_t sample, std::string_view text) {
    state_->push(markerQueue, PublishTopic::marker, publishMarkerMessage(run, sample, text));
}

void Publisher::finish(std::string last) {
    PublisherState& s = *state_;
    if (!s.thread.joinable()) {
        return;
    }
    s.last = std::move(last);
    s.stopping.store(true);
    s.sleeping.store(true); // so that the wake below is written whatever the thread does
    s.wakePublisher();
    s.thread.join();
}

PublishCounts Publisher::counts() const {
    const PublisherState& s = *state_;
    PublishCounts counts;
    for (int i = 0; i < publishTopicCount; ++i) {
        counts.sent[i] = s.sent[i].load();
        counts.unsent[i] = s.unsent[i].load();
    }
    counts.unsentSamples = s.unsentSamples.load();
    return counts;
}

const std::atomic<std::uint64_t>& Publisher::unsentTotal() const {
    return state_->unsentTotal;
}

std::string publisherSummary(const PublishCounts& counts) {
    std::uint64_t sent = 0;
    std::uint64_t unsent = 0;
    for (int i = 0; i < publishTopicCount; ++i) {
        sent += counts.sent[i];
        unsent += counts.unsent[i];
    }
    std::string text = countText(sent, "message") + " sent (";
    for (int i = 0; i < publishTopicCount; ++i) {
        text += (i == 0 ? "" : ", ") + std::string(publishTopicName(static_cast<PublishTopic>(i))) +
                " " + std::to_string(counts.sent[i]);
    }
    text += ")";
    if (unsent == 0) {
        return text + ", none left unsent";
    }
    text += "; " + std::to_string(unsent) +
            " not sent, a subscriber too slow or the publisher behind (";
    bool first = true;
    for (int i = 0; i < publishTopicCount; ++i) {
        if (counts.unsent[i] == 0) {
            continue;
        }
        text += (first ? "" : ", ") + std::string(publishTopicName(static_cast<PublishTopic>(i))) +
                " " + std::to_string(counts.unsent[i]);
        if (i == topicIndex(PublishTopic::samples)) {
            text += " holding " + countText(counts.unsentSamples, "sample");
        }
        first = false;
    }
    return text + ")";
}

std::string publisherIpcPathRefusal(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0 && (info.st_mode & S_IWOTH) != 0 &&
        (info.st_mode & S_ISVTX) == 0) {
        return "other users can write to " + escapeName(folder) +
               " and it has no sticky bit, so they could put a socket of their own in this "
               "one's place; give a path in a folder of your own";
    }
    if (::lstat(path.c_str(), &info) != 0) {
        return {}; // nothing there: the bind makes it, or says why it cannot
    }
    if (!S_ISSOCK(info.st_mode)) {
        return "exists and is not a socket, which the bind would delete; give another path";
    }
    if (info.st_uid != ::geteuid()) {
        return "a socket of another user (uid " + std::to_string(info.st_uid) + ")";
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return {}; // the bind says it is too long
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const FileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.fd >= 0 &&
        ::connect(probe.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return "in use: a process listens on it (another captorpipe publishing there?)";
    }
    return {}; // a socket left by a run that was killed: the bind replaces it
}

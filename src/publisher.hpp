// The stream published while it is recorded, over ZeroMQ: one XPUB socket, bound to every
// endpoint given, owned by a thread of its own, which the producers feed through queues that
// they never wait on.
//
// DESIGN: each producer has a queue of its own, a fixed ring of slots with one writer and one
// reader and no lock: acquisition's (samples and the events of the input), the consumer's (the
// blocks whose lines are durable) and the markers'. A full queue is a message not sent, counted for
// its topic; a producer never waits, and wakes the publisher (an eventfd) only when it sleeps.
// Acquisition, which publishes the most (a message a read), sends its message itself when its
// queue is empty and the socket free (a mutex it only tries, which the publisher holds while it
// uses the socket), sparing the publisher a wake-up a message; otherwise it queues it. The
// publisher sends with ZMQ_DONTWAIT on a socket with ZMQ_XPUB_NODROP: a subscriber whose queue is
// full (slow, stopped, or on a network that cannot take the stream) makes the send fail with
// EAGAIN, which is counted, where a plain PUB socket would drop the message for it silently. Under
// NODROP a message is sent to all the subscribers of its topic or to none: one that cannot keep up
// costs the others the messages it cannot take. The socket only sends; what it receives is
// subscriptions (ZMQ_XPUB_VERBOSER, so that each subscription and its end are seen and counted),
// and a message of more than maxIncoming bytes ends its peer's connection.
//
// At the end the run's last event is tried until it goes, and the socket stays open until every
// subscriber is gone (a subscriber that got the end closes), so that a subscriber behind gets
// what was sent: a socket closed under it would cost it the messages queued on its side.
//
// Not guaranteed: the end waits lingerMillis at most; what is still queued for a subscriber then
// was counted sent but is lost. A check of an ipc:// path before its bind cannot
// close the instant between the check and the bind.
#pragma once

#include "publishMessage.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/// What the publisher sent and could not send, per topic.
struct PublishCounts {
    std::uint64_t sent[publishTopicCount] = {};
    std::uint64_t unsent[publishTopicCount] = {};
    /// The samples of the samples messages not sent.
    std::uint64_t unsentSamples = 0;
};

struct PublisherState;

class Publisher {
  public:
    /// Messages a subscriber's queue holds before a send to it fails.
    static constexpr int sendHighWater = 100;
    /// How long the end waits for what is queued for a subscriber to go.
    static constexpr int lingerMillis = 2000;
    static constexpr int maxIncoming = 256;

    Publisher();
    ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    /// Binds one socket to every endpoint, then starts the thread; false when an endpoint cannot
    /// be bound or the thread started, failed then naming it and reason saying why. Says nothing.
    bool bind(const std::vector<std::string>& endpoints, std::string& failed, std::string& reason);
    /// The endpoints, for messages: "tcp://127.0.0.1:5555", or several joined with " and ".
    const std::string& name() const;
    /// Waits until count subscriptions are there, saying so on standard error while it waits;
    /// false when stopFd became readable first.
    bool waitSubscribers(int count, int stopFd);
    /// The subscriptions there now: each topic prefix a subscriber subscribed to counts once.
    int subscriptions() const;

    // The producers: each topic's queue has one thread that may push to it (see the DESIGN
    // comment). Never waits; a message that finds its queue full is counted unsent.
    /// Samples from first on, 8 values each, captor 1 first. Acquisition's.
    void samples(std::int64_t run, std::uint64_t first, std::span<const std::int32_t> values);
    /// An event of the input. Acquisition's; the run's end goes with finish().
    void event(std::string json);
    /// A block's message, once its lines are durable. The consumer's.
    void block(std::string json);
    /// A marker's message. The markers' producer's.
    void marker(std::int64_t run, std::uint64_t sample, std::string_view text);

    /// Sends what is queued, then last (an event, unless empty), which is tried again while a
    /// subscriber's queue is full; then waits for the subscribers to go (a subscriber that
    /// has the run's end closes) before it closes the socket, up to lingerMillis in all, and ends
    /// the thread. The counts are then final. Nothing may be pushed after.
    void finish(std::string last = {});
    PublishCounts counts() const;
    /// Every message not sent so far, whatever its topic, for the status line.
    const std::atomic<std::uint64_t>& unsentTotal() const;

  private:
    std::unique_ptr<PublisherState> state_;
};

/// The line said at the end of a run that published: the messages sent, and those not sent by
/// topic with the samples they held.
std::string publisherSummary(const PublishCounts& counts);

/// Why an ipc:// endpoint's path is not safe to bind, empty when it is: a folder that other users
/// can write to without the sticky bit (they could put their own socket in its place), a file
/// there that is not a socket (the bind would delete it), another user's socket, or a socket
/// that a process listens on (another publisher, whose path the bind would take over).
std::string publisherIpcPathRefusal(const std::string& path);

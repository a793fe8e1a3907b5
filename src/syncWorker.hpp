// A thread that runs one job at a time for the consumer, so that the consumer goes on analysing
// while the job waits for the disk: a replay's group of lines synced, and the record that says
// so. The worker never runs a signal handler (it blocks them all), and a job that cannot get a
// thread runs on the caller's.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class SyncWorker {
  public:
    SyncWorker() = default;
    SyncWorker(const SyncWorker&) = delete;
    SyncWorker& operator=(const SyncWorker&) = delete;
    /// Waits for the job, then ends the thread.
    ~SyncWorker();

    /// Runs job on the worker, started on first use; a job still running is waited for first.
    /// Runs it here, before returning, when no thread can be started.
    void start(std::function<void()> job);
    /// Whether the job started last has finished; true when there is none.
    bool done();
    /// Whether the worker has a thread of its own: a job started now does not run here.
    bool running() const { return thread_.joinable(); }
    /// Waits until the job started last has finished.
    void wait();
    /// Waits for the job and ends the thread; a later start starts another.
    void stop();

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> job_;
    bool busy_ = false;
    bool quit_ = false;
    std::thread thread_;
};

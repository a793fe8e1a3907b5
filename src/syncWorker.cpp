#include "syncWorker.hpp"

#include <csignal>
#include <pthread.h>
#include <system_error>
#include <utility>

SyncWorker::~SyncWorker() {
    stop();
}

void SyncWorker::start(std::function<void()> job) {
    wait();
    if (!thread_.joinable()) {
        quit_ = false;
        // Every signal blocked in the new thread: they go to the threads that handle them.
        sigset_t all, before;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &before);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread (a process limit): the job runs here, as if there were no worker.
        }
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (!thread_.joinable()) {
            job();
            return;
        }
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        job_ = std::move(job);
        busy_ = true;
    }
    changed_.notify_all();
}

bool SyncWorker::done() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return !busy_;
}

void SyncWorker::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
}

void SyncWorker::stop() {
    if (!thread_.joinable()) {
        return;
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !busy_; });
        quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void SyncWorker::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return busy_ || quit_; });
        if (busy_) {
            std::function<void()> job = std::move(job_);
            job_ = nullptr;
            lock.unlock();
            job();
            lock.lock();
            busy_ = false;
            changed_.notify_all();
            continue;
        }
        return; // quit, with nothing left to run
    }
}

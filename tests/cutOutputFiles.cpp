/*
 * Passes file operations on to systemOutputFiles() until after_ of them have been let through,
 * then drops later ones while still reporting success. With after_ at 2, calls 1 and 2 reach the
 * system and call 3 does not; a negative after_ never cuts. The mutex guards the counter shared by
 * the operations and the queries.
 */
#include "cutOutputFiles.hpp"

#include <thread>

namespace testUtil {

long CutOutputFiles::calls() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

bool CutOutputFiles::cut() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return after_ >= 0 && calls_ > after_;
}

bool CutOutputFiles::running() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    // False as soon as the last permitted call is counted, whereas cut() turns true only at the
    // first dropped one.
    return after_ < 0 || calls_ < after_;
}

bool CutOutputFiles::pass() {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    return after_ < 0 || calls_ <= after_;
}

bool CutOutputFiles::writeAll(int fd, std::string_view data) {
    return !pass() || systemOutputFiles().writeAll(fd, data);
}

bool CutOutputFiles::writeAllAt(int fd, std::string_view data, off_t offset) {
    return !pass() || systemOutputFiles().writeAllAt(fd, data, offset);
}

int CutOutputFiles::dataSync(int fd) {
    if (!pass()) {
        return 0;
    }
    // The delay runs outside the lock, so other threads can go on counting calls meanwhile.
    std::this_thread::sleep_for(syncDelay_);
    return systemOutputFiles().dataSync(fd);
}

int CutOutputFiles::sync(int fd) {
    if (!pass()) {
        return 0;
    }
    std::this_thread::sleep_for(syncDelay_);
    return systemOutputFiles().sync(fd);
}

void CutOutputFiles::startWriteBack(int fd) {
    // Asks cut() instead of pass(), so starting write-back never uses up a permitted call.
    if (!cut()) {
        systemOutputFiles().startWriteBack(fd);
    }
}

int CutOutputFiles::truncate(int fd, off_t size) {
    return pass() ? systemOutputFiles().truncate(fd, size) : 0;
}

int CutOutputFiles::unlinkAt(int dirFd, const char* name) {
    return pass() ? systemOutputFiles().unlinkAt(dirFd, name) : 0;
}

int CutOutputFiles::renameAt(int dirFd, const char* from, const char* to) {
    return pass() ? systemOutputFiles().renameAt(dirFd, from, to) : 0;
}

} // namespace testUtil

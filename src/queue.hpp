// The raw data queue: a singly linked list of file names that hands completed raw data files
// from the acquisition thread to the block consumer.
#pragma once

#include "fileDescriptor.hpp"

#include <atomic>
#include <cstdint>

struct QueueElement {
    std::int32_t charLen = 0;
    /// The element's own NUL-terminated copy of the name; null in the head.
    char* tabChar = nullptr;
    /// The raw data file's number, the input bytes read up to its last record and the samples
    /// the recording holds up to it: what the hand-off carries beside the name.
    std::int32_t number = 0;
    std::uint64_t inputEnd = 0;
    std::uint64_t samples = 0;
    /// The file still open, for reading it back without opening it by name again, or none. The
    /// element's own: closed when the element is freed.
    FileDescriptor descriptor;
    /// The bytes the file open on descriptor holds.
    std::uint64_t size = 0;
    /// Stored with release and loaded with acquire: the only link between the two threads.
    std::atomic<QueueElement*> next{nullptr};
};

QueueElement* queueCreateEmpty();
QueueElement* queueCreateE(int nameLen, const char* _tabChar);

void queueSetCharLen(QueueElement* elem, int nameLen);
/// Copies the first nameLen bytes of _tabChar, NULs included, and terminates the copy.
void queueSetTabChar(QueueElement* elem, int nameLen, const char* _tabChar);
void queueSetNextE(QueueElement* elem, QueueElement* next);

QueueElement* queueGetNextE(const QueueElement* elem);
int queueGetCharLen(const QueueElement* elem);
/// The element's own copy, not a new one.
char* queueGetTabChar(const QueueElement* elem);

/// Appends after the tail reached from elem and returns the new element, so that a caller
/// that keeps it appends the next name in one step.
QueueElement* queueAddLastQ(QueueElement* elem, const char* str, int nameLen);
/// Frees the last element reached from elem; a lone head is left as it is.
QueueElement* queueRmLastE(QueueElement* elem);
/// Frees elem, its name and its descriptor; links that point at elem are the caller's business.
void queueRmFrstE(QueueElement* elem);
/// Frees elem as queueRmFrstE does and returns the element that followed it.
QueueElement* queueNextDelFrst(QueueElement* elem);

void queuePrintE(const QueueElement* elem);
void queuePrintWholeQ(const QueueElement* elem);

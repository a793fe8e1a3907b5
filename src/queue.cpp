/*
 * Builds, walks, prints and frees a singly linked list of names in which each element owns a heap
 * copy of its name. Adding an element fills it completely, then links it after the tail with a
 * release store; the walks load links with acquire, so a thread that sees an element also sees its
 * name. Broken preconditions and failed allocations end the process through one check, so callers
 * get no error value to test.
 */
#include "queue.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The checks stay on in every build, NDEBUG or not, and report in the usual assertion form.
[[noreturn]] void queueAssertFail(const char* text, const char* file, int line, const char* func) {
    std::fprintf(stderr, "captorpipe: %s:%d: %s: Assertion `%s' failed.\n", file, line, func, text);
    std::abort();
}

} // namespace

// A macro, so that __LINE__ and __func__ name the function whose check failed rather than a shared
// helper.
#define QUEUE_CHECK(cond, text)                                                                    \
    ((cond) ? static_cast<void>(0) : queueAssertFail(text, __FILE__, __LINE__, __func__))

// The nothrow form yields null on exhaustion, which the check turns into an abort instead of an
// exception.
QueueElement* queueCreateEmpty() {
    QueueElement* created = new (std::nothrow) QueueElement;
    QUEUE_CHECK(created != nullptr, "new");
    return created;
}

QueueElement* queueCreateE(int nameLen, const char* _tabChar) {
    QueueElement* created = new (std::nothrow) QueueElement;
    QUEUE_CHECK(created != nullptr, "new");
    queueSetTabChar(created, nameLen, _tabChar);
    return created;
}

// Changes the recorded length alone; the name's buffer is neither resized nor cut.
void queueSetCharLen(QueueElement* elem, int nameLen) {
    QUEUE_CHECK(elem != nullptr, "elem");
    elem->charLen = nameLen;
}

void queueSetTabChar(QueueElement* elem, int nameLen, const char* _tabChar) {
    QUEUE_CHECK(elem != nullptr, "elem");
    QUEUE_CHECK(_tabChar != nullptr, "_tabChar");
    // The trailing () zeroes the buffer, which supplies the terminator: a nameLen of 5 allocates 6
    // bytes, copies 5 and leaves the last 0.
    char* copy = new (std::nothrow) char[static_cast<std::size_t>(nameLen) + 1]();
    QUEUE_CHECK(copy != nullptr, "copy");
    std::memcpy(copy, _tabChar, static_cast<std::size_t>(nameLen));
    // Freed only after the copy, so _tabChar may point into the element's present name.
    delete[] elem->tabChar;
    elem->tabChar = copy;
    elem->charLen = nameLen;
}

void queueSetNextE(QueueElement* elem, QueueElement* next) {
    QUEUE_CHECK(elem != nullptr, "elem");
    QUEUE_CHECK(next != nullptr, "next");
    elem->next.store(next, std::memory_order_release);
}

QueueElement* queueGetNextE(const QueueElement* elem) {
    QUEUE_CHECK(elem != nullptr, "elem");
    return elem->next.load(std::memory_order_acquire);
}

int queueGetCharLen(const QueueElement* elem) {
    QUEUE_CHECK(elem != nullptr, "elem");
    return elem->charLen;
}

char* queueGetTabChar(const QueueElement* elem) {
    QUEUE_CHECK(elem != nullptr, "elem");
    return elem->tabChar;
}

// One thread at a time may append: two that found the same tail would overwrite each other's link.
QueueElement* queueAddLastQ(QueueElement* elem, const char* str, int nameLen) {
    QUEUE_CHECK(elem != nullptr, "elem");
    QUEUE_CHECK(str != nullptr, "str");
    QueueElement* tail = elem;
    while (QueueElement* next = queueGetNextE(tail)) {
        tail = next;
    }
    QueueElement* added = queueCreateE(nameLen, str);
    // The element is complete before this store publishes it.
    queueSetNextE(tail, added);
    return added;
}

QueueElement* queueRmLastE(QueueElement* elem) {
    QUEUE_CHECK(elem != nullptr, "elem");
    QueueElement* before = nullptr;
    QueueElement* last = elem;
    while (QueueElement* next = last->next.load(std::memory_order_acquire)) {
        before = last;
        last = next;
    }
    if (before == nullptr) {
        return elem; // nothing follows elem: there is no element to remove
    }
    queueRmFrstE(last);
    // Stored directly because queueSetNextE refuses null. With head, A, B, before is A, which
    // becomes the tail.
    before->next.store(nullptr, std::memory_order_release);
    return elem;
}

void queueRmFrstE(QueueElement* elem) {
    QUEUE_CHECK(elem != nullptr, "elem");
    delete[] elem->tabChar;
    delete elem;
}

QueueElement* queueNextDelFrst(QueueElement* elem) {
    QUEUE_CHECK(elem != nullptr, "elem");
    // Read before the free, which destroys the link.
    QueueElement* next = elem->next.load(std::memory_order_acquire);
    queueRmFrstE(elem);
    return next;
}

void queuePrintE(const QueueElement* elem) {
    // Also checks elem for null before its fields are read below.
    const QueueElement* next = queueGetNextE(elem);
    std::printf("\nFile Name : %s \n(size of the file name : %d)\n",
                elem->tabChar != nullptr ? elem->tabChar : "(null)", elem->charLen);
    if (next != nullptr) {
        std::printf("Next File : %s\n", next->tabChar != nullptr ? next->tabChar : "(null)");
    } else {
        std::printf("No nextFile existing (null)\n");
    }
}

void queuePrintWholeQ(const QueueElement* elem) {
    const QueueElement* current = elem;
    // The body runs first, so a lone head is printed too.
    do {
        queuePrintE(current);
        current = queueGetNextE(current);
    } while (current != nullptr);
}

/*
 * Checks a linked queue of file names: appending, removing at both ends, copying names, printing,
 * and the assertions on null arguments. A queue begins with a head element that has no name, so
 * its file names start at the head's successor. Most tests build a chain from such a head, and
 * printed text is compared whole through a capture of standard output.
 */
#include "queue.hpp"

#include "testUtil.hpp"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Starts at the head's successor because the head has no name of its own. The stored length sizes
// each entry, so a NUL inside a name would not cut it short.
std::vector<std::string> names(const QueueElement* head) {
    std::vector<std::string> result;
    for (const QueueElement* e = queueGetNextE(head); e != nullptr; e = queueGetNextE(e)) {
        result.emplace_back(queueGetTabChar(e), static_cast<std::size_t>(queueGetCharLen(e)));
    }
    return result;
}

// The next pointer comes from the deleting call itself, so no element is read after it is gone;
// the null returned for the last one ends the loop.
void freeAll(QueueElement* head) {
    while (head != nullptr) {
        head = queueNextDelFrst(head);
    }
}

TEST(Queue, FreshHeadHasNoNameAndNoSuccessor) {
    QueueElement* head = queueCreateEmpty();
    EXPECT_EQ(queueGetNextE(head), nullptr);
    EXPECT_EQ(queueGetCharLen(head), 0);
    EXPECT_EQ(queueGetTabChar(head), nullptr);

    testUtil::StdoutCapture out;
    queuePrintE(head);
    EXPECT_EQ(out.release(),
              "\nFile Name : (null) \n(size of the file name : 0)\nNo nextFile existing (null)\n");
    queueRmFrstE(head);
}

TEST(Queue, AppendsKeepOrderAndRemoveLastDropsTheTail) {
    QueueElement* head = queueCreateEmpty();
    QueueElement* a = queueAddLastQ(head, "a", 1);
    EXPECT_EQ(queueGetNextE(head), a); // linked straight to the head
    // Appending from the head walks to the tail; appending from the tail takes one step.
    queueAddLastQ(head, "b", 1);
    QueueElement* c = queueAddLastQ(queueGetNextE(a), "c", 1);
    EXPECT_EQ(queueGetNextE(c), nullptr);
    EXPECT_EQ(names(head), (std::vector<std::string>{"a", "b", "c"}));

    EXPECT_EQ(queueRmLastE(head), head);
    EXPECT_EQ(names(head), (std::vector<std::string>{"a", "b"}));
    freeAll(head);
}

TEST(Queue, RemoveLastOnALoneHeadLeavesIt) {
    QueueElement* head = queueCreateEmpty();
    EXPECT_EQ(queueRmLastE(head), head);
    EXPECT_EQ(queueGetNextE(head), nullptr);
    queueRmFrstE(head);
}

TEST(Queue, NameIsAnOwnTerminatedCopyOfTheBytes) {
    char source[] = "../RawDataFiles/RawData1.csvXYZ";
    // Length 28 stops right after .csv and leaves out XYZ. The overwrite below would show in the
    // name if the element merely pointed into source.
    QueueElement* e = queueCreateE(28, source);
    std::memset(source, '!', sizeof source - 1);
    EXPECT_STREQ(queueGetTabChar(e), "../RawDataFiles/RawData1.csv");
    EXPECT_EQ(queueGetCharLen(e), 28);

    // Bytes are copied as they are, NULs included, and a NUL follows them.
    queueSetTabChar(e, 3, "a\0b");
    // Compared by explicit length, because a C string comparison would stop at the NUL after a.
    EXPECT_EQ(std::string(queueGetTabChar(e), 4), std::string("a\0b\0", 4));
    queueSetCharLen(e, 1);
    EXPECT_EQ(queueGetCharLen(e), 1);
    queueRmFrstE(e);
}

TEST(Queue, NextDelFrstReturnsTheFollowingElement) {
    QueueElement* head = queueCreateEmpty();
    QueueElement* a = queueAddLastQ(head, "a", 1);
    EXPECT_EQ(queueNextDelFrst(head), a);
    EXPECT_EQ(queueNextDelFrst(a), nullptr);
}

TEST(Queue, PrintWholeQueue) {
    QueueElement* head = queueCreateEmpty();
    queueAddLastQ(head, "a.csv", 5);
    testUtil::StdoutCapture out;
    queuePrintWholeQ(head);
    EXPECT_EQ(out.release(),
              "\nFile Name : (null) \n(size of the file name : 0)\nNext File : a.csv\n"
              "\nFile Name : a.csv \n(size of the file name : 5)\nNo nextFile existing (null)\n");
    freeAll(head);
}

TEST(QueueDeathTest, ChecksAbortWithTheirText) {
    // In this style each death check starts the test binary afresh and runs the test again up to
    // its statement, instead of only forking.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QueueElement* head = queueCreateEmpty();
    struct Case {
        const char* operation;
        const char* text;
        std::function<void()> call;
    };
    // One check of each kind: a setter, a getter, the creation and the append the pipeline uses.
    const std::vector<Case> cases = {
        {"queueSetNextE", "elem", [head] { queueSetNextE(nullptr, head); }},
        {"queueGetNextE", "elem", [] { queueGetNextE(nullptr); }},
        {"queueSetTabChar", "_tabChar", [] { queueCreateE(1, nullptr); }},
        {"queueAddLastQ", "elem", [] { queueAddLastQ(nullptr, "a", 1); }},
        {"queueAddLastQ", "str", [head] { queueAddLastQ(head, nullptr, 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        const std::string report = std::string("queue\\.cpp:[0-9]+: ") + c.operation +
                                   ": Assertion `" + c.text + "' failed";
        EXPECT_DEATH(c.call(), report);
    }
    // The failing calls ran in child processes, so this head is intact and still has to be
    // released.
    queueRmFrstE(head);
}

} // namespace

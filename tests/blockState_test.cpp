/*
 * Turns state records and tails into their text and back, and checks what the reader makes of
 * whole, damaged and older text. A state file is two fixed-size record slots followed by a tail;
 * the reader takes the slot with the higher sequence and judges the tail separately. Most cases
 * work on strings alone: blockStateSlotText and blockStateTailText build them, and
 * blockStateParse, or the slot and tail parsers, read them. The last case goes through a real
 * descriptor, where the whole file has to be written once before single records replace one slot
 * at a time.
 */
#include "blockState.hpp"

#include "testUtil.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace {

// The numbers fit together: 6 blocks of 500 records make 3000 samples, and at 26 bytes a record
// they end at 78000; 12 blocks end at 156000. The marks differ from file to file, so entries or
// fields swapped by the writer or reader show up. File 0 gets size and lines of -1, the value the
// reader uses for unknown, while file 1 gets 99 and 6.
StateRecord sampleRecord() {
    StateRecord record;
    record.sequence = 41;
    record.phase = StatePhase::appending;
    record.first = 7;
    record.last = 9;
    record.durableThrough = 6;
    record.run = 1766412000123;
    record.durableEnd = 78000;
    record.batchEnd = 117018;
    record.samples = 3000;
    record.keptThrough = 12;
    record.keptEnd = 156000;
    for (int i = 0; i < resultFileCount; ++i) {
        record.marks[i] = {1000u + static_cast<unsigned>(i), 100 * i - 1, 7 * i - 1,
                           1766412000123456789 + i};
    }
    return record;
}

// Compares field by field with EXPECT, so one failure still lets the other differences be
// reported. A field added to StateRecord has to be added here too, or the round trips below pass
// without looking at it.
void expectSame(const StateRecord& a, const StateRecord& b) {
    EXPECT_EQ(a.sequence, b.sequence);
    EXPECT_EQ(a.phase, b.phase);
    EXPECT_EQ(a.first, b.first);
    EXPECT_EQ(a.last, b.last);
    EXPECT_EQ(a.durableThrough, b.durableThrough);
    EXPECT_EQ(a.run, b.run);
    EXPECT_EQ(a.durableEnd, b.durableEnd);
    EXPECT_EQ(a.batchEnd, b.batchEnd);
    EXPECT_EQ(a.samples, b.samples);
    EXPECT_EQ(a.keptThrough, b.keptThrough);
    EXPECT_EQ(a.keptEnd, b.keptEnd);
    for (int i = 0; i < resultFileCount; ++i) {
        EXPECT_EQ(a.marks[i].ino, b.marks[i].ino);
        EXPECT_EQ(a.marks[i].size, b.marks[i].size);
        EXPECT_EQ(a.marks[i].lines, b.marks[i].lines);
        EXPECT_EQ(a.marks[i].mtimeNs, b.marks[i].mtimeNs);
    }
}

TEST(BlockState, TheWidestRecordFitsItsSlot) {
    EXPECT_EQ(blockStateWidestRecord(), stateWidestRecord());
    StateRecord widest;
    widest.sequence = std::numeric_limits<std::uint64_t>::max();
    widest.run = std::numeric_limits<std::int64_t>::min();
    widest.first = widest.last = widest.durableThrough = std::numeric_limits<int>::max();
    // The signed minimum is used because its minus sign makes it longer in decimal than the
    // maximum: 20 characters against 19.
    widest.samples = std::numeric_limits<std::int64_t>::min();
    widest.keptThrough = std::numeric_limits<int>::max();
    widest.keptEnd = std::numeric_limits<std::uint64_t>::max();
    for (FileMark& mark : widest.marks) {
        mark = {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()};
    }
    const std::string text = blockStateSlotText(widest);
    // Slot text has one fixed length whatever the record holds. A record that outgrew it would
    // push the second slot and the tail away from the offsets where the reader looks.
    ASSERT_EQ(text.size(), stateSlotSize);
    StateRecord read;
    ASSERT_TRUE(blockStateParseSlot(text, read));
    expectSame(read, widest);
}

TEST(BlockState, ARecordReadsBackAndAnyChangedByteIsSeen) {
    const StateRecord record = sampleRecord();
    const std::string text = blockStateSlotText(record);
    StateRecord read;
    ASSERT_TRUE(blockStateParseSlot(text, read));
    expectSame(read, record);
    // A cut tears a write at any byte: every change to the text is refused.
    const std::size_t used = text.find_last_not_of(" \n") + 1;
    // Only the bytes up to the last one that is neither space nor line feed are tried; the blank
    // filling after them is left out.
    for (std::size_t at = 0; at < used; ++at) {
        std::string torn = text;
        // The replacement has to differ from what is there: a '7' becomes '0', but a '0' becomes
        // '1', since writing '0' over it would change nothing.
        torn[at] = torn[at] == '0' ? '1' : '0';
        EXPECT_FALSE(blockStateParseSlot(torn, read)) << "byte " << at;
    }
    // A slot one byte short is refused as well, although the byte cut off is the last one of the
    // slot.
    EXPECT_FALSE(blockStateParseSlot(text.substr(0, stateSlotSize - 1), read));

    // Without kept blocks the record is the text it was before the note existed.
    StateRecord plain = record;
    // Zero in both fields means no kept blocks. The writer then leaves the note out, and the
    // reader has to give zeros back for its absence.
    plain.keptThrough = 0;
    plain.keptEnd = 0;
    const std::string plainText = blockStateSlotText(plain);
    EXPECT_EQ(plainText.find(" kept"), std::string::npos);
    ASSERT_TRUE(blockStateParseSlot(plainText, read));
    expectSame(read, plain);
}

TEST(BlockState, TheLatestWholeSlotIsTheRecord) {
    StateRecord older = sampleRecord();
    StateRecord newer = older;
    newer.sequence = older.sequence + 1;
    newer.phase = StatePhase::idle;
    newer.durableThrough = 9;
    StateTail tail;
    tail.hasOwner = true;
    tail.ownerDev = 3;
    tail.ownerIno = 4;
    // A line feed and a backslash are legal in a path but clash with a tail made of lines, so the
    // writer must escape them and the reader must restore them exactly.
    tail.ownerPath = "/home/ana/with\nnew line\\and backslash";
    tail.hasInput = true;
    tail.kind = OriginKind::file;
    tail.inputName = "rec.bin";
    tail.recording = "/data/run.bdf";
    tail.markersFrom = 4321;
    const std::string tailText = blockStateTailText(tail);
    // Slots in either order: the higher sequence wins wherever it sits.
    auto file = [&](const StateRecord& first, const StateRecord& second) {
        return blockStateSlotText(first) + blockStateSlotText(second) + tailText;
    };
    for (const std::string& text : {file(newer, older), file(older, newer)}) {
        StateFile state;
        blockStateParse(text, state);
        ASSERT_TRUE(state.recorded);
        expectSame(state.record, newer);
        EXPECT_FALSE(state.torn);
        EXPECT_FALSE(state.latestTorn);
        ASSERT_TRUE(state.tailRead);
        EXPECT_EQ(state.tail.ownerPath, tail.ownerPath);
        EXPECT_EQ(state.tail.kind, OriginKind::file);
        EXPECT_EQ(state.tail.inputName, "rec.bin");
        EXPECT_EQ(state.tail.recording, "/data/run.bdf");
        EXPECT_EQ(state.tail.markersFrom, 4321);
    }
    // The newer write torn half way: the older record stands, and the tear is told.
    std::string torn = file(older, newer);
    // The second slot, holding sequence 42, loses 30 bytes from its byte 40 on. Its beginning is
    // still intact, yet the slot must be refused as a whole and sequence 41 answered.
    torn.replace(stateSlotSize + 40, 30, std::string(30, 'x'));
    StateFile state;
    blockStateParse(torn, state);
    ASSERT_TRUE(state.recorded);
    expectSame(state.record, older);
    EXPECT_TRUE(state.latestTorn);
    // Both gone: torn, no record.
    blockStateParse(std::string(stateRecordArea, 'x') + tailText, state);
    EXPECT_FALSE(state.recorded);
    EXPECT_TRUE(state.torn);
    // A tail whose bytes changed is not read.
    std::string badTail = file(older, newer);
    // Flipping the lowest bit of one tail byte must cost only the tail; the record in the slots is
    // still answered.
    badTail[badTail.size() - 20] ^= 1;
    blockStateParse(badTail, state);
    EXPECT_TRUE(state.recorded);
    EXPECT_FALSE(state.tailRead);
    EXPECT_TRUE(state.tailTorn);
}

TEST(BlockState, ThePreviousVersionsFileIsReadAsItWasWritten) {
    // One block number, 3, serves as both first and last. After it come three numbers for each of
    // two files, the last two being inode and size: 11 and 9, then 12 and 18. Padding to 127 bytes
    // plus the line feed puts the owner line at byte 128.
    std::string record = "block 3 2049 11 9 2049 12 18";
    record.resize(127, ' ');
    StateFile state;
    blockStateParse(record + "\nowner 2049 99 /home/ana/capture/work\n", state);
    EXPECT_TRUE(state.previousVersion);
    ASSERT_TRUE(state.recorded);
    EXPECT_EQ(state.record.phase, StatePhase::appending);
    EXPECT_EQ(state.record.first, 3);
    EXPECT_EQ(state.record.last, 3);
    EXPECT_EQ(state.record.marks[0].ino, 11u);
    EXPECT_EQ(state.record.marks[0].size, 9);
    EXPECT_EQ(state.record.marks[1].ino, 12u);
    EXPECT_EQ(state.record.marks[1].size, 18);
    EXPECT_EQ(state.record.marks[2].size, -1); // the index was not there
    ASSERT_TRUE(state.tailRead);
    EXPECT_EQ(state.tail.ownerPath, "/home/ana/capture/work");
    // A cleared record of that version: nothing in flight.
    std::string cleared = "block 0 0 0 -1 0 0 -1";
    cleared.resize(127, ' ');
    blockStateParse(cleared + "\n", state);
    ASSERT_TRUE(state.recorded);
    EXPECT_EQ(state.record.phase, StatePhase::idle);
}

// A slot of another table: the files named as this table knows them, in any order, a file it
// does not know skipped, and one it lacks unknown to the record.
TEST(BlockState, FilesAreNamedSoAnotherTableStillReads) {
    const auto slot = [](std::string body) { return testUtil::stateSlot(body, stateSlotSize); };
    StateRecord read;
    // The 3 before the first name counts the entries that follow. Each is a name, inode, size,
    // lines and modification time, with size and time in hexadecimal: 50 reads as 80 and 17 as 23.
    ASSERT_TRUE(blockStateParseSlot(
        slot("captorpipe-state 3 5 idle 0 0 4 1 0 0 -1 3 averageData.csv 9 60 4 0 "
             "markers.csv 11 30 2 7 powerData.csv 8 50 4 17"),
        read));
    EXPECT_EQ(read.durableThrough, 4);
    EXPECT_EQ(read.samples, -1);
    // Positions are looked up by name because the order in the slot need not be that of the table.
    const int power = resultTableFind("powerData.csv");
    const int average = resultTableFind("averageData.csv");
    const int index = resultTableFind("blockIndex.csv");
    EXPECT_EQ(read.marks[power].ino, 8u);
    EXPECT_EQ(read.marks[power].size, 0x50);
    EXPECT_EQ(read.marks[power].mtimeNs, 0x17);
    EXPECT_EQ(read.marks[average].lines, 4);
    EXPECT_EQ(read.marks[index].size, -1);
    // An entry short of a field does not parse.
    EXPECT_FALSE(blockStateParseSlot(
        slot("captorpipe-state 3 5 idle 0 0 4 1 0 0 -1 1 powerData.csv 8 50 4"), read));
}

// Version 2's file, as that release wrote it: 256-byte slots of the three files by position,
// then the tail. It reads with the lines unknown.
TEST(BlockState, VersionTwosFileIsReadAsItWasWritten) {
    const auto slot = [](std::string body) { return testUtil::stateSlot(body, 256); };
    const std::string older = slot("captorpipe-state 2 6 idle 0 0 3 1234 4e 0 3 a 20 b 30 c 40");
    // After the phase come first 4, last 5 and durableThrough 3; batchEnd is hexadecimal 82, that
    // is 130. The files follow as inode and size pairs without names, so position alone ties a 20
    // to powerData.csv and c 40 to blockIndex.csv. No sample count is stored, hence the -1
    // expected below.
    const std::string newer =
        slot("captorpipe-state 2 7 appending 4 5 3 1234 4e 82 3 a 20 b 30 c 40");
    StateTail tail;
    tail.hasOwner = true;
    tail.ownerPath = "/home/ana/work";
    StateFile state;
    // The two slots fill 512 bytes, so the reader has to recognise the version before it can tell
    // where the tail begins.
    blockStateParse(older + newer + blockStateTailText(tail), state);
    ASSERT_TRUE(state.recorded);
    EXPECT_EQ(state.version, 2);
    EXPECT_EQ(state.record.sequence, 7u);
    EXPECT_EQ(state.record.phase, StatePhase::appending);
    EXPECT_EQ(state.record.first, 4);
    EXPECT_EQ(state.record.last, 5);
    EXPECT_EQ(state.record.batchEnd, 0x82u);
    EXPECT_EQ(state.record.samples, -1);
    const int power = resultTableFind("powerData.csv");
    const int index = resultTableFind("blockIndex.csv");
    EXPECT_EQ(state.record.marks[power].ino, 0xau);
    EXPECT_EQ(state.record.marks[power].size, 0x20);
    EXPECT_EQ(state.record.marks[power].lines, -1);
    EXPECT_EQ(state.record.marks[index].size, 0x40);
    ASSERT_TRUE(state.tailRead);
    EXPECT_EQ(state.tail.ownerPath, "/home/ana/work");
    // This version's own file is never read as version 2's.
    StateRecord record = sampleRecord();
    blockStateParse(blockStateSlotText(record) + blockStateSlotText(record), state);
    EXPECT_EQ(state.version, stateFormatVersion);
}

TEST(BlockState, APlaceToGoOnFromReadsBack) {
    StateTail tail;
    tail.hasPlace = true;
    tail.placeInput = "/data/with space\nand line.bin";
    // This is the end of block 4102: 4102 blocks of 500 records of 26 bytes. The recovered number
    // differs from it, so the two cannot be swapped unnoticed.
    tail.placeOffset = 53326000;
    tail.placeThrough = 4102;
    tail.placeRecovered = 4104;
    StateTail read;
    ASSERT_TRUE(blockStateParseTail(blockStateTailText(tail), read));
    EXPECT_TRUE(read.hasPlace);
    EXPECT_EQ(read.placeInput, tail.placeInput);
    EXPECT_EQ(read.placeOffset, 53326000u);
    EXPECT_EQ(read.placeThrough, 4102);
    EXPECT_EQ(read.placeRecovered, 4104);
}

TEST(BlockState, WritesGoToTheOtherSlot) {
    // An array rather than a pointer to a literal, because mkstemp writes the chosen name over the
    // X's. The name is unlinked at once, and the file lives on through the descriptor.
    char name[] = "/tmp/blockStateXXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::unlink(name);
    StateRecord record = sampleRecord();
    StateTail tail;
    tail.hasOwner = true;
    tail.ownerPath = "/w";
    // Lays down the record and the tail first. The single-record writes below must leave that tail
    // alone, which the ownerPath check in the loop confirms.
    ASSERT_TRUE(blockStateWriteAll(fd, record, tail));
    for (int write = 0; write < 3; ++write) {
        record.durableThrough += 1;
        // The test changes durableThrough but never sequence, so the write calls must advance it
        // in the caller's record for the comparisons below to hold. Three rounds make both slots
        // take a turn.
        ASSERT_TRUE(blockStateWriteRecord(fd, record, true));
        StateFile state;
        ASSERT_TRUE(blockStateRead(fd, state));
        expectSame(state.record, record);
        // The slot before it still holds the previous record.
        char slot[stateSlotSize];
        // The parity of the sequence picks the slot. With sequence 42 the record is in the first
        // slot, and (43 % 2) * stateSlotSize gives the second, where 41 must still be whole; with
        // 43 the offset is 0. A cut during a write therefore leaves the previous record readable.
        const off_t other = static_cast<off_t>(((record.sequence + 1) % 2) * stateSlotSize);
        ASSERT_EQ(::pread(fd, slot, sizeof slot, other), static_cast<ssize_t>(sizeof slot));
        StateRecord previous;
        // The buffer has no terminating zero, so the length is passed along with it.
        ASSERT_TRUE(blockStateParseSlot(std::string_view(slot, sizeof slot), previous));
        EXPECT_EQ(previous.sequence + 1, record.sequence);
        EXPECT_EQ(state.tail.ownerPath, "/w");
    }
    ::close(fd);
}

} // namespace

#include "blockFinish.hpp"

#include "fileDescriptor.hpp"
#include "fileGestion.hpp"
#include "pipeline.hpp"
#include "settings.hpp"
#include "testUtil.hpp"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using testUtil::lines;
using testUtil::readFile;
using testUtil::writeFile;

struct Recover : testing::Test {
    testUtil::Layout layout;
    testUtil::ScopedChdir cd{layout.work};
    RawFolderHold folder;
    BlockFinish finish;
    BlockSettings settings = [] {
        pipelineInit(); // the derived timing
        return pipelineBlockSettings(allResultRows);
    }();

    void writeBlock(const std::string& name, std::int64_t value,
                    std::size_t keepRows = static_cast<std::size_t>(nRow)) {
        std::string text = testUtil::blockText(testUtil::constantBlock(value));
        std::size_t end = 0;
        for (std::size_t row = 0; row < keepRows; ++row) {
            end = text.find('\n', end) + 1;
        }
        text.resize(end);
        writeFile(layout.raw / name, text);
    }

    Recovery recover(std::string& err) {
        EXPECT_EQ(rawFolderOpen(), FolderOpen::ok);
        testUtil::StderrCapture capture;
        const Recovery result = finish.recoverLeftovers(settings);
        err = capture.release();
        return result;
    }

    // The line means a block of constant value gets.
    static std::string averageLine(int value) {
        std::string line = testUtil::uniformResultLine(std::to_string(value) + ".000000");
        line.pop_back(); // as lines() gives it, without its line feed
        return line;
    }
};

TEST_F(Recover, CompleteLeftoversInNumericOrder) {
    writeBlock("RawData10.csv", 10);
    writeBlock("RawData9.csv", 9);
    writeBlock("RawData2.csv", 2);
    writeBlock("RawData11.csv", 11, 250); // the unfinished block of that run
    writeBlock("RawData12.csv", 12, 0);
    writeBlock("RawData007.csv", 7); // not a name acquisition writes
    std::string err;
    EXPECT_EQ(recover(err), Recovery::ok);
    EXPECT_EQ(err, "");
    EXPECT_EQ(lines(readFile("averageData.csv")),
              (std::vector<std::string>{averageLine(2), averageLine(9), averageLine(10)}));
    EXPECT_EQ(lines(readFile("powerData.csv")).size(), 3u);
    EXPECT_EQ(testUtil::listFiles(layout.raw),
              (std::vector<std::string>{"RawData007.csv", "RawData11.csv", "RawData12.csv"}));
}

TEST_F(Recover, BlockCaughtBetweenItsLinesAndItsDeletion) {
    // A run appended block 3's lines after an earlier block's, and died before it deleted
    // RawData3.csv: its record names the block and the sizes before the append.
    writeFile("powerData.csv", "1.000000\n");
    writeFile("averageData.csv", "1.000000\n");
    struct stat power {};
    struct stat average {};
    ASSERT_EQ(::stat("powerData.csv", &power), 0);
    ASSERT_EQ(::stat("averageData.csv", &average), 0);
    auto recordOn = [&](std::uint64_t device) {
        std::string record = "block 3 " + std::to_string(device) + " " +
                             std::to_string(power.st_ino) + " 9 " + std::to_string(device) + " " +
                             std::to_string(average.st_ino) + " 9";
        record.resize(127, ' ');
        return record + '\n';
    };
    const std::string ownerLine = "owner 0 0 " + fs::current_path().string() + "\n";
    // The record holds whether or not the line naming the directory survived, and after the file
    // system came back under another device number.
    const std::pair<const char*, std::string> states[] = {
        {"owner line", recordOn(power.st_dev) + ownerLine},
        {"no owner line", recordOn(power.st_dev)},
        {"another device number", recordOn(power.st_dev + 1) + ownerLine},
    };
    for (const auto& [what, state] : states) {
        SCOPED_TRACE(what);
        writeBlock("RawData3.csv", 3);
        writeBlock("RawData4.csv", 4);
        writeFile("averageData.csv", "1.000000\n" + averageLine(3) + "\n");
        writeFile("powerData.csv", "1.000000\n3 , 3\n");
        fs::remove("bandPower.csv"); // a file that release did not write, from the case before
        writeFile(layout.raw / ".captorpipe-state", state);

        std::string err;
        EXPECT_EQ(recover(err), Recovery::ok);
        EXPECT_EQ(err, "");
        EXPECT_EQ(lines(readFile("averageData.csv")),
                  (std::vector<std::string>{"1.000000", averageLine(3), averageLine(4)}));
        const auto powers = lines(readFile("powerData.csv"));
        ASSERT_EQ(powers.size(), 3u);
        EXPECT_EQ(powers[1].substr(0, 11), "8.982000 , "); // 3 x 3 x 499 x 0.004 x 0.5
        EXPECT_TRUE(testUtil::listFiles(layout.raw).empty());
        rawFolderClose();
    }
}

// The state file the release before this one leaves when killed in the middle of a batch
// (version 2: 256-byte slots, three files by position): the new build undoes the batch exactly,
// and writes the file anew in its own version.
TEST_F(Recover, TheReleaseBeforesStateFileIsRecoveredExactly) {
    writeFile("powerData.csv", "1.000000\n");
    writeFile("averageData.csv", "1.000000\n");
    writeFile("blockIndex.csv", blockIndexHeader);
    const auto inode = [](const char* name) {
        struct stat info {};
        EXPECT_EQ(::stat(name, &info), 0);
        return info.st_ino;
    };
    const auto hex = [](std::uint64_t value) {
        char digits[24];
        std::snprintf(digits, sizeof digits, "%llx", static_cast<unsigned long long>(value));
        return std::string(digits);
    };
    const auto slot = [](std::string body) { return testUtil::stateSlot(body, 256); };
    const std::string files = " 3 " + hex(inode("powerData.csv")) + " 9 " +
                              hex(inode("averageData.csv")) + " 9 " + hex(inode("blockIndex.csv")) +
                              " " + hex(std::string_view(blockIndexHeader).size());
    const std::string before = slot("captorpipe-state 2 8 idle 0 0 1 5 0 0" + files);
    const std::string appending = slot("captorpipe-state 2 9 appending 2 3 1 5 0 0" + files);
    StateTail tail;
    tail.hasOwner = true;
    tail.ownerPath = fs::current_path().string();
    struct stat here {};
    ASSERT_EQ(::stat(".", &here), 0);
    tail.ownerDev = here.st_dev;
    tail.ownerIno = here.st_ino;
    writeFile(layout.raw / ".captorpipe-state", before + appending + blockStateTailText(tail));
    fs::permissions(layout.raw / ".captorpipe-state",
                    fs::perms::owner_read | fs::perms::owner_write);
    // Killed with block 2's lines whole and block 3's power line half written.
    writeBlock("RawData2.csv", 2);
    writeBlock("RawData3.csv", 3);
    writeFile("powerData.csv", "1.000000\n2 , 2\n3 , ");
    writeFile("averageData.csv", "1.000000\n" + averageLine(2) + "\n");

    std::string err;
    EXPECT_EQ(recover(err), Recovery::ok);
    EXPECT_EQ(err, "");
    EXPECT_EQ(lines(readFile("averageData.csv")),
              (std::vector<std::string>{"1.000000", averageLine(2), averageLine(3)}));
    EXPECT_EQ(lines(readFile("powerData.csv")).size(), 3u);
    EXPECT_TRUE(testUtil::listFiles(layout.raw).empty());
    StateFile state;
    blockStateParse(readFile(layout.raw / ".captorpipe-state"), state);
    EXPECT_EQ(state.version, stateFormatVersion);
    EXPECT_GT(state.record.sequence, 9u);
    EXPECT_EQ(state.tail.ownerPath, tail.ownerPath);
}

// A hard link to one of the user's raw data files, as a co-user can make where the kernel lets
// anyone link to others' files, must never get a block analysed twice: a leftover with another
// name is left alone at the start, and a file whose lines are durable is emptied as it is
// deleted when another name still leads to it, so that no later start takes that name for a
// block.
TEST_F(Recover, AnotherNameOfARawDataFileNeverMakesItsBlockTwice) {
    // A folder others can write to, where their names can stand.
    fs::permissions(layout.raw, fs::perms(01777));
    std::string err;
    ASSERT_EQ(recover(err), Recovery::ok);
    // Linked before its block is analysed, and analysed.
    writeBlock("RawData1.csv", 1);
    writeBlock("RawData2.csv", 2);
    ASSERT_EQ(::link((layout.raw / "RawData2.csv").c_str(), (layout.raw / "RawData77.csv").c_str()),
              0);
    const HandedBlock blocks[] = {{1, "../RawDataFiles/RawData1.csv", 0, 0},
                                  {2, "../RawDataFiles/RawData2.csv", 0, 0}};
    BlockOutcome failed = BlockOutcome::written;
    {
        testUtil::StderrCapture capture;
        ASSERT_EQ(finish.batch(blocks, settings, true, failed), 2u);
        ASSERT_TRUE(finish.end());
        EXPECT_EQ(capture.release(),
                  "captorpipe: ../RawDataFiles/RawData2.csv: had 2 names (a hard link to it); "
                  "emptied as it was deleted, since its lines are in the result files, so that "
                  "no other name of it is ever a block\n");
    }
    finish.close();
    rawFolderClose();
    EXPECT_EQ(testUtil::listFiles(layout.raw), std::vector<std::string>{"RawData77.csv"});
    EXPECT_EQ(fs::file_size(layout.raw / "RawData77.csv"), 0u);
    // Its other name is no block.
    EXPECT_EQ(recover(err), Recovery::ok);
    EXPECT_EQ(err, "");
    EXPECT_EQ(lines(readFile("averageData.csv")),
              (std::vector<std::string>{averageLine(1), averageLine(2)}));
    rawFolderClose();
    // A leftover with two names at a start: left alone under both.
    writeBlock("RawData3.csv", 3);
    ASSERT_EQ(::link((layout.raw / "RawData3.csv").c_str(), (layout.raw / "RawData90.csv").c_str()),
              0);
    EXPECT_EQ(recover(err), Recovery::ok);
    const std::string twoNames = ": has 2 names (a hard link to it); left alone, so that no block "
                                 "is analysed twice\n";
    EXPECT_EQ(err, "captorpipe: ../RawDataFiles/RawData3.csv" + twoNames +
                       "captorpipe: ../RawDataFiles/RawData90.csv" + twoNames);
    EXPECT_EQ(lines(readFile("averageData.csv")).size(), 2u);
    EXPECT_EQ(readFile(layout.raw / "RawData90.csv"), readFile(layout.raw / "RawData3.csv"));
}

TEST_F(Recover, WithoutRecordALonePowerLineIsCutBack) {
    // The state file is gone, and the power file has a line the average file has not: the first
    // half of the waiting block's finish.
    writeFile("powerData.csv", "1.000000\n3 , 3\n");
    writeFile("averageData.csv", "1.000000\n");
    writeBlock("RawData3.csv", 3);
    std::string err;
    EXPECT_EQ(recover(err), Recovery::ok);
    EXPECT_EQ(lines(readFile("averageData.csv")),
              (std::vector<std::string>{"1.000000", averageLine(3)}));
    const auto powers = lines(readFile("powerData.csv"));
    ASSERT_EQ(powers.size(), 2u);
    EXPECT_EQ(powers[1].substr(0, 11), "8.982000 , ");
}

TEST_F(Recover, BlocksOfAnotherDirectoryAreLeftAlone) {
    writeFile(layout.raw / ".captorpipe-state",
              std::string(127, ' ').replace(0, 7, "block 0") + "\nowner 1 1 /elsewhere/work\n");
    writeBlock("RawData5.csv", 5);
    std::string err;
    EXPECT_EQ(recover(err), Recovery::foreign);
    EXPECT_EQ(err, "captorpipe: ../RawDataFiles: holds blocks not yet analysed of "
                   "/elsewhere/work; start captorpipe from that directory\n");
    EXPECT_FALSE(fs::exists("powerData.csv"));
    EXPECT_EQ(testUtil::listFiles(layout.raw), std::vector<std::string>{"RawData5.csv"});

    // An unfinished block alone does not hold a start: the folder changes hands.
    rawFolderClose();
    writeBlock("RawData5.csv", 5, 499);
    EXPECT_EQ(recover(err), Recovery::ok);
    EXPECT_NE(readFile(layout.raw / ".captorpipe-state").find("owner "), std::string::npos);
    EXPECT_EQ(readFile(layout.raw / ".captorpipe-state").find("/elsewhere/work"),
              std::string::npos);
}

TEST_F(Recover, WhatIsNotAFileIsLeftAlone) {
    fs::create_directory(layout.raw / "RawData4.csv");
    ASSERT_EQ(::mkfifo((layout.raw / "RawData5.csv").c_str(), 0666), 0); // must not hang the start
    writeBlock("RawData6.csv", 6);
    std::string err;
    EXPECT_EQ(recover(err), Recovery::ok);
    EXPECT_EQ(err, "");
    EXPECT_EQ(lines(readFile("averageData.csv")), std::vector<std::string>{averageLine(6)});
    EXPECT_EQ(testUtil::listFiles(layout.raw),
              (std::vector<std::string>{"RawData4.csv", "RawData5.csv"}));
}

TEST_F(Recover, UnwritableResultFileKeepsEveryLeftover) {
    writeBlock("RawData1.csv", 1);
    writeBlock("RawData2.csv", 2);
    fs::create_directory("averageData.csv");
    std::string err;
    EXPECT_EQ(recover(err), Recovery::failed);
    EXPECT_EQ(err, "captorpipe: averageData.csv: Is a directory\n"
                   "captorpipe: ../RawDataFiles/RawData1.csv: kept, since its result lines could "
                   "not all be written\n");
    EXPECT_EQ(readFile("powerData.csv"), ""); // no power line without its average line
    EXPECT_EQ(testUtil::listFiles(layout.raw),
              (std::vector<std::string>{"RawData1.csv", "RawData2.csv"}));
}

// The states a cut leaves in the result files, and what the start makes of them.
TEST_F(Recover, WhatACutLeavesAtTheEndIsCutBackAndNothingElse) {
    const std::string whole = averageLine(1) + "\n" + averageLine(2) + "\n";
    struct Case {
        const char* what;
        std::string average;
        Recovery result;
        std::string averageAfter;
        const char* message;
    };
    const Case cases[] = {
        {"NUL bytes after whole lines", whole + std::string(300, '\0'), Recovery::ok, whole,
         "captorpipe: averageData.csv: 300 bytes left at its end by a cut cut back (300 NUL "
         "bytes)\n"},
        {"NUL bytes after part of a line", whole + "3.0000" + std::string(10, '\0'), Recovery::ok,
         whole,
         "captorpipe: averageData.csv: 16 bytes left at its end by a cut cut back (10 NUL "
         "bytes)\n"},
        {"a last line without its line feed", whole + "3.000000", Recovery::damaged,
         whole + "3.000000",
         "captorpipe: averageData.csv: byte 173: a last line without its line feed; captorpipe "
         "never cuts a line it did not write. End the line or remove it, and start again\n"},
        {"NUL bytes inside", averageLine(1) + "\n" + std::string(4, '\0') + averageLine(2) + "\n",
         Recovery::damaged, averageLine(1) + "\n" + std::string(4, '\0') + averageLine(2) + "\n",
         "captorpipe: averageData.csv: byte 87: a NUL byte inside the file; captorpipe cuts "
         "back only what a cut leaves at its end. Remove the damaged lines, keeping the files "
         "line for line in step, and start again\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each from no record: the record of the case before would know other sizes.
        fs::remove(layout.raw / ".captorpipe-state");
        writeFile("averageData.csv", c.average);
        writeFile("powerData.csv", "p1\np2\n");
        std::string err;
        EXPECT_EQ(recover(err), c.result);
        EXPECT_EQ(err, c.message);
        EXPECT_EQ(readFile("averageData.csv"), c.averageAfter);
        EXPECT_EQ(readFile("powerData.csv"), "p1\np2\n"); // nothing of the other file is cut
        rawFolderClose();
    }
}

// A start whose record knows every result file as it is reads only their ends: a file whose
// middle no full check would pass goes through untouched and unsaid. Changed by hand since, it is
// read whole, and that is said.
TEST_F(Recover, TheRecordVouchesForTheFilesItKnowsAndOnlyThose) {
    writeBlock("RawData1.csv", 1);
    writeBlock("RawData2.csv", 2);
    std::string err;
    ASSERT_EQ(recover(err), Recovery::ok);
    ASSERT_EQ(err, "");
    rawFolderClose();
    const std::string average = readFile("averageData.csv");
    ASSERT_EQ(lines(average).size(), 2u);
    // Same inode, same size, same modification time: a NUL byte where only a whole read would
    // meet it, put there as no hand edit does.
    const auto putNul = [](bool keepTime) {
        struct stat before {};
        ASSERT_EQ(::stat("averageData.csv", &before), 0);
        const FileDescriptor file(::open("averageData.csv", O_WRONLY | O_CLOEXEC));
        ASSERT_GE(file.fd, 0);
        ASSERT_EQ(::pwrite(file.fd, "", 1, 3), 1);
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        if (keepTime) {
            ASSERT_EQ(::futimens(file.fd, times), 0);
        }
    };
    putNul(true);
    EXPECT_EQ(recover(err), Recovery::ok);
    EXPECT_EQ(err, "");
    rawFolderClose();
    // A block after it appends as usual.
    writeBlock("RawData3.csv", 3);
    EXPECT_EQ(recover(err), Recovery::ok);
    EXPECT_EQ(err, "");
    rawFolderClose();
    EXPECT_EQ(lines(readFile("averageData.csv")).back(), averageLine(3));
    // Edited in place, at its size: read whole.
    putNul(false);
    EXPECT_EQ(recover(err), Recovery::damaged);
    EXPECT_EQ(err, "captorpipe: averageData.csv: written since the state record, at its size; read "
                   "whole to check it\n"
                   "captorpipe: averageData.csv: byte 4: a NUL byte inside the file; "
                   "captorpipe cuts back only what a cut leaves at its end. Remove the "
                   "damaged lines, keeping the files line for line in step, and start again\n");
    rawFolderClose();
    const std::int64_t size = static_cast<std::int64_t>(fs::file_size("averageData.csv"));
    {
        std::ofstream out("averageData.csv", std::ios::app | std::ios::binary);
        out << "by hand\n";
    }
    EXPECT_EQ(recover(err), Recovery::damaged);
    EXPECT_EQ(err, "captorpipe: averageData.csv: changed since the state record (" +
                       std::to_string(size) + " bytes then, " + std::to_string(size + 8) +
                       " bytes now); read whole to check it\n"
                       "captorpipe: averageData.csv: byte 4: a NUL byte inside the file; "
                       "captorpipe cuts back only what a cut leaves at its end. Remove the "
                       "damaged lines, keeping the files line for line in step, and start again\n");
}

TEST_F(Recover, NulBytesInOneFileCutTheOthersBackToKeepThemInStep) {
    // The power file lost its last two lines to NUL bytes; the average file kept them. The
    // block index says which blocks they were.
    writeFile("powerData.csv", "p1\n" + std::string(40, '\0'));
    writeFile("averageData.csv", "a1\na2\na3\n");
    writeFile("blockIndex.csv", std::string(blockIndexHeader) + "1,5,1,5,9,pipe,\"x\"\n" +
                                    "2,5,2,10,14,pipe,\"x\"\n3,5,3,15,19,pipe,\"x\"\n");
    std::string err;
    EXPECT_EQ(recover(err), Recovery::ok);
    EXPECT_EQ(readFile("powerData.csv"), "p1\n");
    EXPECT_EQ(readFile("averageData.csv"), "a1\n");
    EXPECT_EQ(readFile("blockIndex.csv"), std::string(blockIndexHeader) + "1,5,1,5,9,pipe,\"x\"\n");
    EXPECT_EQ(err, "captorpipe: powerData.csv: 40 bytes left at its end by a cut cut back (40 NUL "
                   "bytes)\n"
                   "captorpipe: averageData.csv: 2 lines of blocks whose other lines a cut took "
                   "cut back, to keep the result files in step\n");
}

TEST_F(Recover, ADurableRecordDeletesTheRawFilesItCoversUnanalysed) {
    // The run died after the record that says blocks up to 2 have durable lines, before their
    // raw data files were deleted; block 3 had not been started.
    writeFile("powerData.csv", "p1\np2\n");
    writeFile("averageData.csv", "a1\na2\n");
    writeBlock("RawData1.csv", 1);
    writeBlock("RawData2.csv", 2);
    writeBlock("RawData3.csv", 3);
    StateRecord record;
    record.sequence = 5;
    record.durableThrough = 2;
    record.run = 1766412000000;
    StateTail tail;
    tail.hasOwner = true;
    tail.ownerPath = fs::current_path().string();
    tail.hasInput = true;
    tail.kind = OriginKind::device;
    tail.inputName = "/dev/ttyUSB0";
    ASSERT_EQ(rawFolderOpen(), FolderOpen::ok);
    ASSERT_TRUE(blockStateWriteAll(rawFolderStateFd(), record, tail));
    rawFolderClose();
    std::string err;
    EXPECT_EQ(recover(err), Recovery::ok);
    EXPECT_EQ(err, "");
    EXPECT_EQ(lines(readFile("averageData.csv")),
              (std::vector<std::string>{"a1", "a2", averageLine(3)}));
    EXPECT_TRUE(testUtil::listFiles(layout.raw).empty());
    // The index starts where it is created, with the result line each of its lines describes.
    const auto index = lines(readFile("blockIndex.csv"));
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[0], "line,run,block,first,last,kind,input");
    // The run and the input the state file named.
    EXPECT_EQ(index[1], "3,1766412000000,3,1700000000000,1700000000499,device,\"/dev/ttyUSB0\"");
}

TEST_F(Recover, ALeftoverWhoseRowDoesNotParseIsSetAsideNotDeleted) {
    std::string text = testUtil::blockText(testUtil::constantBlock(4));
    text.replace(text.find('\n') + 1, 1, "x"); // row 2's timestamp
    writeFile(layout.raw / "RawData4.csv", text);
    writeBlock("RawData5.csv", 5);
    std::string err;
    EXPECT_EQ(recover(err), Recovery::setAside);
    EXPECT_EQ(err, "captorpipe: ../RawDataFiles/RawData4.csv: row 2 does not parse; renamed "
                   "RawData4.csv.unreadable\n");
    EXPECT_EQ(readFile(layout.raw / "RawData4.csv.unreadable"), text);
    EXPECT_EQ(lines(readFile("averageData.csv")), std::vector<std::string>{averageLine(5)});
}

TEST_F(Recover, AResultFileAnotherRunHoldsIsRefused) {
    writeFile("powerData.csv", "");
    FileDescriptor other(::open("powerData.csv", O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(other.fd, LOCK_EX | LOCK_NB), 0);
    testUtil::StderrCapture capture;
    EXPECT_EQ(finish.open(), FinishOpen::inUse);
    EXPECT_EQ(capture.release(), "captorpipe: powerData.csv: in use by another captorpipe\n");
    finish.close();
}

TEST_F(Recover, ADurableRecordNeverDeletesWhatIsNotTheUsersOwnFile) {
    // Blocks 1 to 4 had durable lines; in their places now stand a directory, a FIFO and, when
    // the test may give a file away, another user's file.
    fs::create_directory(layout.raw / "RawData1.csv");
    ASSERT_EQ(::mkfifo((layout.raw / "RawData2.csv").c_str(), 0666), 0);
    fs::create_symlink("RawData9.csv", layout.raw / "RawData3.csv");
    const bool root = ::geteuid() == 0;
    if (root) {
        writeBlock("RawData4.csv", 4);
        ASSERT_EQ(::chown((layout.raw / "RawData4.csv").c_str(), 65534, 65534), 0);
    }
    StateRecord record;
    record.sequence = 3;
    record.durableThrough = 4;
    StateTail tail;
    tail.hasOwner = true;
    tail.ownerPath = fs::current_path().string();
    ASSERT_EQ(rawFolderOpen(), FolderOpen::ok);
    ASSERT_TRUE(blockStateWriteAll(rawFolderStateFd(), record, tail));
    rawFolderClose();
    std::string err;
    EXPECT_EQ(recover(err), Recovery::ok);
    EXPECT_EQ(err, root ? "captorpipe: ../RawDataFiles/RawData4.csv: owned by another user (uid "
                          "65534); left alone\n"
                        : "");
    std::vector<std::string> left = {"RawData1.csv", "RawData2.csv", "RawData3.csv"};
    if (root) {
        left.push_back("RawData4.csv");
    }
    EXPECT_EQ(testUtil::listFiles(layout.raw), left);
}

TEST_F(Recover, ResultFilesOutOfStepByHandStopTheStart) {
    struct Case {
        const char* what;
        std::string power;
        std::string average;
        std::string index;
        const char* message;
    };
    const std::string header = blockIndexHeader;
    const Case cases[] = {
        {"a last line removed from one file", "p1\np2\n", "a1\na2\na3\n", "",
         "captorpipe: powerData.csv: the result files are not in step (2 lines in powerData.csv, "
         "3 lines in averageData.csv), which no crash leaves; line N of each must describe the "
         "same block. Remove the lines of the blocks one file lacks, and start again\n"},
        {"an index line past the end", "p1\n", "a1\n",
         header + "1,5,1,5,9,pipe,\"x\"\n2,5,2,10,14,pipe,\"x\"\n",
         "captorpipe: blockIndex.csv: byte 57: a line for result line 2, past the result files' "
         "1; captorpipe never cuts a line it did not write. Remove the index lines past the "
         "result files' end, and start again\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile("powerData.csv", c.power);
        writeFile("averageData.csv", c.average);
        if (!c.index.empty()) {
            writeFile("blockIndex.csv", c.index);
        }
        std::string err;
        EXPECT_EQ(recover(err), Recovery::damaged);
        EXPECT_EQ(err, c.message);
        EXPECT_EQ(readFile("powerData.csv"), c.power);
        EXPECT_EQ(readFile("averageData.csv"), c.average);
        rawFolderClose();
        fs::remove("blockIndex.csv");
    }
}

TEST_F(Recover, ADamagedRecordWithBlocksWaitingStopsTheStart) {
    // Neither slot holds a record: which of the waiting blocks have their lines is not known.
    writeFile("powerData.csv", "p1\n");
    writeFile("averageData.csv", "a1\n");
    writeBlock("RawData2.csv", 2);
    const std::string damaged = std::string(stateRecordArea, 'x') + "check 0\n";
    writeFile(layout.raw / ".captorpipe-state", damaged);
    std::string err;
    EXPECT_EQ(recover(err), Recovery::damaged);
    EXPECT_EQ(err.rfind("captorpipe: ../RawDataFiles/.captorpipe-state: its record is damaged, "
                        "and complete blocks wait",
                        0),
              0u)
        << err;
    EXPECT_EQ(readFile("averageData.csv"), "a1\n");
    EXPECT_EQ(testUtil::listFiles(layout.raw), std::vector<std::string>{"RawData2.csv"});
    EXPECT_EQ(readFile(layout.raw / ".captorpipe-state"), damaged);
}

} // namespace

// The finish and the recovery with a wider table: a further row (a numbered file with a header,
// extraResultRow.hpp) is all it takes. This test links a build of the core with
// that row, and nothing else of the project.
#include "blockFinish.hpp"
#include "blockState.hpp"
#include "fileDescriptor.hpp"
#include "pipeline.hpp"
#include "rawFolder.hpp"
#include "settings.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

bool extremaLine(const BlockLineFacts& facts, std::string& out) {
    std::int64_t least = INT64_MAX;
    std::int64_t greatest = INT64_MIN;
    for (int row = 0; row < facts.rowCount; ++row) {
        for (int col = 1; col < facts.colCount; ++col) {
            least = std::min(least, facts.array[row][col]);
            greatest = std::max(greatest, facts.array[row][col]);
        }
    }
    out += std::to_string(facts.line);
    out += ',';
    out += std::to_string(least);
    out += ',';
    out += std::to_string(greatest);
    out += '\n';
    return true;
}

namespace {

namespace fs = std::filesystem;

static_assert(std::string_view(resultTable[resultFileCount - 1].name) == "extremaData.csv",
              "this build's table has the further row");

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void appendFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
}

// A working directory with its ../RawDataFiles, entered for the test's life.
struct Layout {
    fs::path top;
    fs::path work;
    fs::path raw;
    fs::path before = fs::current_path();
    Layout() {
        std::string pattern = (fs::temp_directory_path() / "captorpipe-four-XXXXXX").string();
        top = ::mkdtemp(pattern.data());
        work = top / "work";
        raw = top / "RawDataFiles";
        fs::create_directories(work);
        fs::create_directories(raw);
        fs::current_path(work);
    }
    ~Layout() {
        fs::current_path(before);
        fs::remove_all(top);
    }
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;
};

// Block number n: 500 rows whose captors rise from n.
std::string blockText(int n) {
    std::string text;
    for (int row = 0; row < nRow; ++row) {
        text += std::to_string(1766412000000 + 4 * row + 2000 * n);
        for (int captor = 1; captor <= 8; ++captor) {
            text += ',';
            text += std::to_string(n * 100 + captor * row % 7);
        }
        text += '\n';
    }
    return text;
}

struct FourFiles : testing::Test {
    BlockSettings settings = [] {
        pipelineInit();
        BlockSettings made = pipelineBlockSettings(allResultRows);
        made.origin.known = true;
        made.origin.kind = OriginKind::pipe;
        made.origin.name = "standard input";
        return made;
    }();
    std::vector<std::string> names;
    BlockFinish blockFinish;

    // Lays blocks first to last down in the folder, and hands them over as acquisition does.
    std::vector<HandedBlock> blocks(const Layout& layout, int first, int last) {
        names.clear();
        for (int n = first; n <= last; ++n) {
            std::ofstream(layout.raw / ("RawData" + std::to_string(n) + ".csv")) << blockText(n);
            names.push_back(rawDataFilePath(n));
        }
        std::vector<HandedBlock> handed;
        for (int n = first; n <= last; ++n) {
            handed.push_back({n, names[static_cast<std::size_t>(n - first)].c_str(), 0, 0});
        }
        return handed;
    }

    // A start of a run on a pipe: the recovery, which names the input for the next start.
    void start() {
        ASSERT_EQ(rawFolderOpen(), FolderOpen::ok);
        StateTail next;
        next.hasInput = true;
        next.kind = OriginKind::pipe;
        next.inputName = "standard input";
        ASSERT_EQ(blockFinish.recoverLeftovers(settings, next), Recovery::ok);
    }

    void finish(const std::vector<HandedBlock>& handed) {
        BlockOutcome failed = BlockOutcome::written;
        ASSERT_EQ(blockFinish.batch(handed, settings, true, failed), handed.size());
        ASSERT_TRUE(blockFinish.end());
        blockFinish.close();
        rawFolderClose();
    }
};

const char* const files[] = {"powerData.csv", "averageData.csv", "blockIndex.csv",
                             "extremaData.csv"};

TEST_F(FourFiles, EveryBlockGetsALineInEachFile) {
    Layout layout;
    start();
    finish(blocks(layout, 1, 3));
    EXPECT_EQ(readFile("extremaData.csv"),
              "line,least,greatest\n1,100,106\n2,200,206\n3,300,306\n");
    for (const char* name : {"powerData.csv", "averageData.csv"}) {
        const std::string text = readFile(name);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << name;
    }
    EXPECT_EQ(std::count(std::istreambuf_iterator<char>(std::ifstream("blockIndex.csv").rdbuf()),
                         std::istreambuf_iterator<char>(), '\n'),
              4);
    // The record names every file, with its size and lines.
    StateFile state;
    blockStateParse(readFile(layout.raw / ".captorpipe-state"), state);
    ASSERT_TRUE(state.recorded);
    const int extrema = resultTableFind("extremaData.csv");
    EXPECT_EQ(state.record.marks[extrema].size,
              static_cast<std::int64_t>(fs::file_size("extremaData.csv")));
    EXPECT_EQ(state.record.marks[extrema].lines, 4);
}

// A batch cut while its lines went to the files: the start cuts each back to the record and
// analyses the blocks again, and the files are, byte for byte, those of a run never cut.
TEST_F(FourFiles, ACutBatchIsUndoneInEveryFile) {
    std::string reference[std::size(files)];
    {
        Layout whole;
        start();
        finish(blocks(whole, 1, 5));
        for (std::size_t i = 0; i < std::size(files); ++i) {
            reference[i] = readFile(files[i]);
        }
    }
    Layout layout;
    start();
    finish(blocks(layout, 1, 3));
    // The record a batch of blocks 4 and 5 writes before its lines, then the lines, torn.
    const auto handed = blocks(layout, 4, 5);
    StateFile state;
    blockStateParse(readFile(layout.raw / ".captorpipe-state"), state);
    ASSERT_TRUE(state.recorded);
    StateRecord record = state.record;
    record.phase = StatePhase::appending;
    record.first = 4;
    record.last = 5;
    {
        const FileDescriptor file(
            ::open((layout.raw / ".captorpipe-state").c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_GE(file.fd, 0);
        ASSERT_TRUE(blockStateWriteRecord(file.fd, record, true));
    }
    appendFile("powerData.csv", "1.000000 , 2.0");
    appendFile("averageData.csv", "4.000000 , 4.000000\n");
    appendFile("blockIndex.csv", "4,1766412000000,4,1766412008000,1766412009996,pipe,\"st");
    appendFile("extremaData.csv", "4,400,406\n5,5");
    start();
    rawFolderClose();
    for (std::size_t i = 0; i < std::size(files); ++i) {
        EXPECT_EQ(readFile(files[i]), reference[i]) << files[i];
    }
    EXPECT_FALSE(fs::exists(layout.raw / "RawData4.csv"));
    EXPECT_FALSE(fs::exists(layout.raw / "RawData5.csv"));
}

// After a cut with no record to undo it (NUL bytes where lines were), the numbered file's lines
// past the others' end go, as the block index's do.
TEST_F(FourFiles, ANumberedFileIsKeptInStepAfterACut) {
    Layout layout;
    start();
    finish(blocks(layout, 1, 3));
    fs::remove(layout.raw / ".captorpipe-state");
    const std::string power = readFile("powerData.csv");
    const std::string average = readFile("averageData.csv");
    // The last block's power and average lines lost to NUL bytes; its extrema line whole.
    const auto withoutLast = [](const std::string& text) {
        return text.substr(0, text.rfind('\n', text.size() - 2) + 1);
    };
    std::ofstream("powerData.csv", std::ios::binary | std::ios::trunc)
        << withoutLast(power) << std::string(30, '\0');
    std::ofstream("averageData.csv", std::ios::binary | std::ios::trunc)
        << withoutLast(average) << std::string(30, '\0');
    start();
    rawFolderClose();
    EXPECT_EQ(readFile("powerData.csv"), withoutLast(power));
    EXPECT_EQ(readFile("extremaData.csv"), "line,least,greatest\n1,100,106\n2,200,206\n");
}

} // namespace

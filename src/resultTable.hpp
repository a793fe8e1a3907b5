// The result files as one table: each row is a file in the working directory and the function
// that writes a block's line to it. A block's finish, its "all lines or none" rule, the undo and
// the state record all work over this table, so a further result file is one more row.
#pragma once

#include "bandPower.hpp"
#include "fileGestion.hpp"
#include "getArray.hpp"

#include <cstdint>
#include <string>

/// The input a run reads, as the block index names it.
enum class OriginKind { device, pipe, file };

/// Where a block comes from: the run that recorded it and the input it read.
struct BlockOrigin {
    /// UTC milliseconds of the run's first record; 0 while unknown.
    std::int64_t run = 0;
    OriginKind kind = OriginKind::pipe;
    /// The input's name: its path, or "standard input". Empty when unknown (a leftover of a
    /// run that did not say).
    std::string name;
    bool known = false;
};

/// What a row's function is given to write one block's line.
struct BlockLineFacts {
    const RawDataArray& array;
    int rowCount;
    int colCount;
    double step;
    double factor;
    /// The block's number in its run (its raw data file's number).
    int number;
    /// The 1-based line the block gets in the line-per-block files.
    std::int64_t line;
    const BlockOrigin& origin;
};

/// Appends the block's line, line feed included; false when the file gets no line for this
/// block (a file that is not line per block may leave a block out).
using BlockLineWriter = bool (*)(const BlockLineFacts& facts, std::string& out);

/// How a file's lines stand to the blocks', which the start keeps in step after a cut.
enum class LineKind {
    /// One line per block, no header: line N of each such file describes the same block, and
    /// their count is the blocks' line numbers.
    perBlock,
    /// A header, then lines whose first field is the line number of the block they describe: the
    /// file may start after the others (a file added to a directory that has lines already).
    numbered,
    /// Lines of its own (events, one a line): only the state record's sizes keep it in step.
    own,
};

struct ResultFileRow {
    const char* name;
    BlockLineWriter writeLine;
    /// Written first when the file is created empty; nullptr for none.
    const char* header;
    LineKind kind;
};

bool powerLine(const BlockLineFacts& facts, std::string& out);
bool averageLine(const BlockLineFacts& facts, std::string& out);
/// No line for a block whose run or input is not known (recovered after a run that did not say):
/// it is drawn and read as one from before the index. The input's name is escaped as
/// utf8Escaped() does: the index is UTF-8 throughout.
bool blockIndexLine(const BlockLineFacts& facts, std::string& out);

/// The line number, then each captor's power in each band, in the number format of the others.
bool bandPowerLine(const BlockLineFacts& facts, std::string& out);

inline constexpr const char* blockIndexFileName = "blockIndex.csv";
inline constexpr const char* bandPowerFileName = "bandPower.csv";
inline constexpr const char* blockIndexHeader = "line,run,block,first,last,kind,input\n";

#ifdef CAPTORPIPE_EXTRA_RESULT_ROW
// A further row, for the tests that run the finish and the recovery with a wider table: the
// header named defines extraResultRow.
#include CAPTORPIPE_EXTRA_RESULT_ROW
#endif

/// In the order a block's lines are appended: the power line before the average line.
inline constexpr ResultFileRow resultTable[] = {
    {powerDataFileName, powerLine, nullptr, LineKind::perBlock},
    {averageDataFileName, averageLine, nullptr, LineKind::perBlock},
    {blockIndexFileName, blockIndexLine, blockIndexHeader, LineKind::numbered},
    {bandPowerFileName, bandPowerLine, bandPowerHeader.data(), LineKind::numbered},
#ifdef CAPTORPIPE_EXTRA_RESULT_ROW
    extraResultRow,
#endif
};
inline constexpr int resultFileCount = static_cast<int>(std::size(resultTable));

/// A set of the table's rows, bit i for row i.
using ResultRows = unsigned;
inline constexpr ResultRows allResultRows = (1u << resultFileCount) - 1;
static_assert(resultFileCount <= 32);
inline constexpr ResultRows resultRow(int index) {
    return 1u << index;
}
/// The index of the row named name; -1 for none.
int resultTableFind(const char* name);

/// "device", "pipe" or "file".
const char* originKindName(OriginKind kind);
/// The kind its name gives; false when name is none of them.
bool originKindFromName(std::string_view name, OriginKind& kind);

/// Appends text as one CSV field quoted the RFC 4180 way: in double quotes, each inner quote
/// doubled.
void appendQuotedField(std::string& out, std::string_view text);

// Keeps the raw data folder safe across crashes and restarts: one process at a time on it, each
// block's result lines appended so that a kill leaves them whole or absent and never doubled,
// and the blocks an earlier run left behind analysed at the next start.
#pragma once

#include "rawFolder.hpp"

#include <string>
#include <string_view>

enum class Statistics { both, powerOnly, averageOnly };

/// What a block's analysis needs: the shape of a block and the power's step and factor.
struct BlockSettings {
    int rowCount = 0;
    int colCount = 0;
    double step = 0.0;
    double factor = 0.0;
    Statistics statistics = Statistics::both;
};

enum class BlockOutcome {
    /// Its lines are appended and its raw data file is deleted.
    written,
    /// A row is missing or has a zero timestamp: no line, and the file is deleted.
    incomplete,
    /// Its lines could not all be written (already said on standard error). Whatever was
    /// appended is cut back where possible, and the raw data file stays.
    kept,
    /// The raw data file cannot be opened or read; errno says why, nothing is said yet.
    unreadable,
    /// Its lines are written and its file deleted, but the state file could not be cleared
    /// (already said): the later blocks are not safe to finish.
    unsettled,
};

/// What is said of a block's raw data file when it stays on disk unanalysed, after the reason.
inline constexpr std::string_view keptUnreadable = "kept, since it could not be read back";
inline constexpr std::string_view keptUnwritten =
    "kept, since its result lines could not all be written";

/// Loads one raw data file, appends its power line, then its average line, and deletes the file.
/// The state file records the block and the result files' sizes before the first append, and
/// is cleared after the deletion. With durable, each step is on stable storage before the next
/// one begins. The folder must be open.
BlockOutcome blockAnalyse(const char* rawName, const BlockSettings& settings, bool durable);

enum class Recovery {
    ok,
    /// Done, but a leftover could not be read and was set aside (already said).
    setAside,
    /// The folder's blocks belong to another working directory; nothing was touched.
    foreign,
    /// A leftover could not be analysed (already said); it and the later ones stay.
    failed,
};

/// Analyses, in the order of their numbers, the complete raw data files an earlier run left in
/// the folder, as that run would have, and deletes them. A block whose lines were being
/// appended when that run died gets exactly its lines. Incomplete files stay where they are; an
/// unreadable one is renamed RawData<N>.csv.unreadable. The folder must be open.
Recovery blockRecoverLeftovers(const BlockSettings& settings);

/// The number N of a name ending in "RawData<N>.csv" as acquisition writes it, or 0.
int rawDataFileNumber(std::string_view name);

// A further result file, for the build of the core that runs the finish and the recovery with a
// table of four files (fourResultFiles_test.cpp): one numbered line per block, after a header,
// with the least and the greatest sample of the block.
#pragma once

#include <string>

bool extremaLine(const BlockLineFacts& facts, std::string& out);

inline constexpr ResultFileRow extraResultRow = {"extremaData.csv", extremaLine,
                                                 "line,least,greatest\n", LineKind::numbered};

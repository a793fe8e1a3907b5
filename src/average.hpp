// Captor average: the mean value of each captor over one block.
#pragma once

#include "fileGestion.hpp"
#include "getArray.hpp"

/// Fills entries 0 to colCount - 2 with the means of columns 1 to colCount - 1.
void averageCalculation(const RawDataArray& array, ResultRecord& record, int rowCount,
                        int colCount);

/// Loads fileName and appends its means to "averageData.csv": 1 when the line was written,
/// 0 for an incomplete block (nothing written), -1 when the line could not be written.
int average(const char* fileName, int rowCount, int colCount);

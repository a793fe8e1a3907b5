// Captor power: the trapezoid-rule integral of each captor's squared signal over one block,
// times a factor.
#pragma once

#include "fileGestion.hpp"
#include "getArray.hpp"

/// Fills entries 0 to colCount - 2, one per captor column, with step as the time step.
void powerCalculation(const RawDataArray& array, ResultRecord& record, int rowCount, int colCount,
                      double step, double factor);

/// Loads fileName and appends its powers to "powerData.csv": 1 when the line was written,
/// 0 for an incomplete block (nothing written), -1 when the line could not be written.
int power(const char* fileName, int rowCount, int colCount, double step, double factor);

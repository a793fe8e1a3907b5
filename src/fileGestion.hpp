// The result files: their names and the line a block appends to each.
#pragma once

#include "recordLayout.hpp"

#include <array>
#include <string>

/// One value per captor, captor 1 first.
using ResultRecord = std::array<double, captorCount>;

/// The result files, in the working directory, and the order a block's lines are appended in.
inline constexpr const char* powerDataFileName = "powerData.csv";
inline constexpr const char* averageDataFileName = "averageData.csv";

/// Appends value as printf's "%f" would write it in the C locale, whatever the locale is.
void appendFixed(std::string& out, double value);

/// Opens a result file for appending, creating it if missing, and answers its descriptor, the
/// caller's to close. A FIFO or a socket is refused, so that a reader that never comes cannot
/// hold the analysis up; devices are written as files are. On failure says why on standard error
/// and answers -1.
int resultFileOpen(const char* fileName);

/// Appends one line of valueCount values, " , " between them, to fileName, opened anew for the
/// line. On failure says why on standard error and answers false.
bool writeDataInFile(const char* fileName, const double* values, int valueCount);
/// The line writeDataInFile appends, line feed included.
std::string resultLineText(const double* values, int valueCount);

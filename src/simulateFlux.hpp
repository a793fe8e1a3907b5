// The acquisition's entry points that the pipeline itself does not call: simulateFlux(), which
// runs acquire() on a descriptor, and convertIntegerToChar(). The work is done in acquisition.hpp
// (the loop and the row writers), rawInput.hpp (reading, and millis()), recordFraming.hpp (records
// and sync markers), rowFormat.hpp (rows, intInArray() and maxInArray()) and rawDataFile.hpp (the
// files, their counters and createNewRawDataFileName()).
#pragma once

#include "acquisition.hpp"

#include <string>

/// acquire() on standard input, or any descriptor, read as a pipe or a file.
AcqStatus simulateFlux(int inputFd = 0, int stopFd = -1, LiveStatus* status = nullptr);

/// The decimal digits of n, 0 or more: no sign, no leading zero.
std::string convertIntegerToChar(int n);

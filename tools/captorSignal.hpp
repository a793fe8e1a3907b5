// The simulated signal: for each captor a sine of its own frequency, amplitude and offset, plus a
// little noise, so that every captor's results differ and are easy to tell apart.
#pragma once

#include "recordLayout.hpp"
#include "settings.hpp"

#include <array>
#include <cstdint>

struct CaptorSignal {
    /// One second of each captor's clean signal: the frequencies are whole hertz.
    std::array<std::array<std::int32_t, captorCount>, recordsPerSecond> table{};
    std::array<std::int32_t, captorCount> noise{};
    std::uint64_t state = 0;
};

CaptorSignal captorSignalCreate(std::uint64_t seed);

/// The values of the next record, captor 1 first. The last captor's values are whole multiples
/// of 65536, since only its high byte travels.
void captorSignalNext(CaptorSignal& signal, std::uint64_t index, std::int32_t* values);

/// A raw record holding values, captor 1 first.
void captorSignalEncode(const std::int32_t* values, unsigned char* record);

// The simulated signal: for each captor a sine of its own frequency, amplitude and offset, plus a
// little noise, so that every captor's results differ and are easy to tell apart.
#pragma once

#include "recordLayout.hpp"
#include "settings.hpp"

#include <array>
#include <cstdint>

/// How large the sines are. wide: hundreds of thousands of counts, across much of the 24 bits.
/// eeg: the size of a real front end's signal, hundreds to a few thousand counts (tens of
/// microvolts at a 4.5 V reference and a gain of 24); the last captor, whose record carries only
/// its high byte (steps of 65536 counts), cannot hold a signal that small and stays 0.
enum class SignalSize { wide, eeg };

struct CaptorSignal {
    /// One second of each captor's clean signal: the frequencies are whole hertz.
    std::array<std::array<std::int32_t, captorCount>, recordsPerSecond> table{};
    std::array<std::int32_t, captorCount> noise{};
    std::uint64_t state = 0;
};

CaptorSignal captorSignalCreate(std::uint64_t seed, SignalSize size = SignalSize::wide);

/// The values of the next record, captor 1 first. The last captor's values are whole multiples
/// of 65536, since only its high byte travels.
void captorSignalNext(CaptorSignal& signal, std::uint64_t index, std::int32_t* values);

/// A raw record holding values, captor 1 first.
void captorSignalEncode(const std::int32_t* values, unsigned char* record);

// The simulated signal: for each captor a sine of its own frequency, amplitude and offset, plus a
// little noise, so that every captor's results differ and are easy to tell apart.
#pragma once

#include <array>
#include <cstdint>

struct CaptorSignal {
    /// One second of each captor's clean signal, 250 samples: the frequencies are whole hertz.
    std::array<std::array<std::int32_t, 8>, 250> table{};
    std::array<std::int32_t, 8> noise{};
    std::uint64_t state = 0;
};

CaptorSignal captorSignalCreate(std::uint64_t seed);

/// The values of the next record, captor 1 first. Captor 8's values are whole multiples of
/// 65536, since only its high byte travels.
void captorSignalNext(CaptorSignal& signal, std::uint64_t index, std::int32_t* values);

/// A raw record holding values, captor 1 first.
void captorSignalEncode(const std::int32_t* values, unsigned char* record);

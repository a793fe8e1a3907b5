#include "captorSignal.hpp"

#include "simulateFlux.hpp"

#include <cmath>
#include <numbers>

namespace {

// Captor k: sine of k hertz. The last captor counts in units of its high byte.
constexpr std::array<double, captorCount> amplitudes = {100000, 200000, 300000, 400000,
                                                        500000, 600000, 700000, 50};
constexpr std::array<double, captorCount> offsets = {1000, -2000, 3000, -4000,
                                                     5000, -6000, 7000, 10};
constexpr std::array<std::int32_t, captorCount> noiseLevels = {100, 200, 300, 400,
                                                               500, 600, 700, 1};

std::uint64_t nextRandom(std::uint64_t& state) {
    // splitmix64: fast, and plenty for noise.
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

} // namespace

CaptorSignal captorSignalCreate(std::uint64_t seed) {
    CaptorSignal signal;
    signal.state = seed;
    signal.noise = noiseLevels;
    for (int i = 0; i < recordsPerSecond; ++i) {
        for (int k = 0; k < captorCount; ++k) {
            double phase = 2.0 * std::numbers::pi * (k + 1) * i / recordsPerSecond;
            signal.table[i][k] = static_cast<std::int32_t>(
                std::lround(offsets[k] + amplitudes[k] * std::sin(phase)));
        }
    }
    return signal;
}

void captorSignalNext(CaptorSignal& signal, std::uint64_t index, std::int32_t* values) {
    const auto& clean = signal.table[index % recordsPerSecond];
    std::uint64_t bits = nextRandom(signal.state);
    for (int k = 0; k < captorCount; ++k) {
        // Eight bits of randomness per captor, centred on zero.
        auto byte = static_cast<std::int32_t>((bits >> (8 * k)) & 0xFF) - 128;
        std::int32_t noisy = clean[k] + byte * signal.noise[k] / 128;
        values[k] = k == captorCount - 1 ? noisy * 65536 : noisy;
    }
}

void captorSignalEncode(const std::int32_t* values, unsigned char* record) {
    record[0] = record[1] = record[2] = record[3] = 0;
    for (int captor = 1; captor <= captorCount; ++captor) {
        encodeCaptor(record, captor, values[captor - 1]);
    }
}

#include "captorSignal.hpp"

#include "recordLayout.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// Captor k: sine of k hertz, of amplitude k * 100000 around an offset of k * 1000 with alternating
// sign, plus noise up to k * 100. The last captor counts in units of its high byte.
constexpr bool isLastCaptor(int k) {
    return k == captorCount - 1;
}
constexpr std::array<double, captorCount> amplitudes = [] {
    std::array<double, captorCount> values{};
    for (int k = 0; k < captorCount; ++k) {
        values[k] = isLastCaptor(k) ? 50 : 100000.0 * (k + 1);
    }
    return values;
}();
constexpr std::array<double, captorCount> offsets = [] {
    std::array<double, captorCount> values{};
    for (int k = 0; k < captorCount; ++k) {
        values[k] = isLastCaptor(k) ? 10 : (k % 2 == 0 ? 1000.0 : -1000.0) * (k + 1);
    }
    return values;
}();
constexpr std::array<std::int32_t, captorCount> noiseLevels = [] {
    std::array<std::int32_t, captorCount> values{};
    for (int k = 0; k < captorCount; ++k) {
        values[k] = isLastCaptor(k) ? 1 : 100 * (k + 1);
    }
    return values;
}();

// Every value the signal can take is a captor value: within sampleBits, and for the last captor
// within its high byte.
constexpr bool signalFitsSamples() {
    for (int k = 0; k < captorCount; ++k) {
        const double widest =
            (offsets[k] < 0 ? -offsets[k] : offsets[k]) + amplitudes[k] + noiseLevels[k] + 1;
        const double limit =
            isLastCaptor(k) ? 127 : double(std::int64_t{1} << (sampleBits - 1)) - 1;
        if (widest > limit) {
            return false;
        }
    }
    return true;
}
static_assert(signalFitsSamples(), "the simulated signal fits the samples");

// Each captor's noise takes a byte of a 64-bit random draw; a ninth captor starts the next draw.
constexpr int captorsPerDraw = 8;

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
    std::uint64_t bits = 0;
    for (int k = 0; k < captorCount; ++k) {
        if (k % captorsPerDraw == 0) {
            bits = nextRandom(signal.state);
        }
        // Eight bits of randomness per captor, centred on zero.
        auto byte = static_cast<std::int32_t>((bits >> (8 * (k % captorsPerDraw))) & 0xFF) - 128;
        std::int32_t noisy = clean[k] + byte * signal.noise[k] / 128;
        values[k] = isLastCaptor(k)
                        ? noisy * (std::int32_t{1} << (8 * (sampleWidth - lastCaptorBytes)))
                        : noisy;
    }
}

void captorSignalEncode(const std::int32_t* values, unsigned char* record) {
    std::fill(record, record + recordHeaderSize, 0);
    for (int captor = 1; captor <= captorCount; ++captor) {
        encodeCaptor(record, captor, values[captor - 1]);
    }
}

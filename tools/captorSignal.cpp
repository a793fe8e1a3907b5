#include "captorSignal.hpp"

#include "recordLayout.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// Each captor's sine: its amplitude and offset, and the most its noise adds or takes, in counts
// (the last captor's in units of its high byte).
struct CaptorShape {
    double amplitude;
    double offset;
    std::int32_t noise;
};
using SignalShape = std::array<CaptorShape, captorCount>;

constexpr bool isLastCaptor(int k) {
    return k == captorCount - 1;
}

// Captor k: sine of k hertz, of amplitude k * 100000 around an offset of k * 1000 with alternating
// sign, plus noise up to k * 100. The last captor: amplitude 50, offset 10 and noise 1 in units of
// its high byte.
constexpr SignalShape wideShape = [] {
    SignalShape shape{};
    for (int k = 0; k < captorCount; ++k) {
        shape[k] = isLastCaptor(k)
                       ? CaptorShape{50, 10, 1}
                       : CaptorShape{100000.0 * (k + 1), (k % 2 == 0 ? 1000.0 : -1000.0) * (k + 1),
                                     100 * (k + 1)};
    }
    return shape;
}();

// Captor k: sine of k hertz, of amplitude k * 300 around an offset of k * 30 with alternating
// sign, plus noise up to 45 (at 4.5 V and gain 24, 0.0224 uV a count: 6.7 to 47 uV, offsets under
// 5 uV, noise 1 uV). The last captor's smallest step, 65536 counts, is 1.5 mV there: it stays 0.
constexpr SignalShape eegShape = [] {
    SignalShape shape{};
    for (int k = 0; k < captorCount; ++k) {
        shape[k] = isLastCaptor(k)
                       ? CaptorShape{0, 0, 0}
                       : CaptorShape{300.0 * (k + 1), (k % 2 == 0 ? 30.0 : -30.0) * (k + 1), 45};
    }
    return shape;
}();

// Every value the signal can take is a captor value: within sampleBits, and for the last captor
// within its high byte.
constexpr bool signalFitsSamples(const SignalShape& shape) {
    for (int k = 0; k < captorCount; ++k) {
        const CaptorShape& c = shape[k];
        const double widest = (c.offset < 0 ? -c.offset : c.offset) + c.amplitude + c.noise + 1;
        const double limit =
            isLastCaptor(k) ? 127 : double(std::int64_t{1} << (sampleBits - 1)) - 1;
        if (widest > limit) {
            return false;
        }
    }
    return true;
}
static_assert(signalFitsSamples(wideShape) && signalFitsSamples(eegShape),
              "the simulated signal fits the samples");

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

CaptorSignal captorSignalCreate(std::uint64_t seed, SignalSize size) {
    const SignalShape& shape = size == SignalSize::eeg ? eegShape : wideShape;
    CaptorSignal signal;
    signal.state = seed;
    for (int k = 0; k < captorCount; ++k) {
        signal.noise[k] = shape[k].noise;
    }
    for (int i = 0; i < recordsPerSecond; ++i) {
        for (int k = 0; k < captorCount; ++k) {
            double phase = 2.0 * std::numbers::pi * (k + 1) * i / recordsPerSecond;
            signal.table[i][k] = static_cast<std::int32_t>(
                std::lround(shape[k].offset + shape[k].amplitude * std::sin(phase)));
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

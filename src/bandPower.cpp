#include "bandPower.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fftw3.h>
#include <numbers>
#include <vector>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

constexpr int bins = bandWindow / 2 + 1;
constexpr int stepBetween = bandWindow - bandOverlap;

// The segments of a block of rows.
constexpr int segmentsOf(int rows) {
    return rows >= bandWindow ? 1 + (rows - bandWindow) / stepBetween : 0;
}

// A segment's sum, added value by value in double as scipy's mean is, is exact while each value
// lies in [-2^exactShift, 2^exactShift): bandWindow of them stay below 2^53. It is then the same
// sum, to the last bit, as the integers added in any order, which a vectorised loop does at a
// fraction of the time. A value v is in that range when v + 2^exactShift, as an unsigned number,
// has no bit from exactShift + 1 up.
constexpr int exactShift = 53 - std::bit_width(static_cast<unsigned>(bandWindow));
constexpr std::uint64_t exactOffset = std::uint64_t{1} << exactShift;
constexpr std::uint64_t outsideBits = ~((exactOffset << 1) - 1);

// A value in that range as a double, exactly as a conversion gives it, in integer and
// floating-point steps that vectorise: 1.5 * 2^52 + value is a double whose last mantissa bits
// are the value's, its unit being 1 there. (Outside the range it gives a number of no use, and
// without overflow: the sum is unsigned.)
constexpr double exactBias = 6755399441055744.0; // 1.5 * 2^52
inline double exactDouble(std::int64_t value) {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(exactBias) +
                                 static_cast<std::uint64_t>(value)) -
           exactBias;
}
static_assert(exactShift < 51, "exactDouble covers every exact value");

// The sum of a window's values, each an integer in the exact range: every partial sum is exact,
// so eight of them side by side, which keep the adder busy, give the sum added value by value,
// to the last bit.
inline double exactSum(const double* x) {
    constexpr int parts = 8;
    double part[parts] = {};
    int n = 0;
    for (; n + parts <= bandWindow; n += parts) {
        for (int k = 0; k < parts; ++k) {
            part[k] += x[n + k];
        }
    }
    for (; n < bandWindow; ++n) {
        part[0] += x[n];
    }
    double sum = 0.0;
    for (const double p : part) {
        sum += p;
    }
    return sum;
}

// Each captor's values, from the rows of the array to a column each (rows long, one after the
// other) of doubles as exactDouble makes them, and for each captor the bits that say whether a
// value lies outside the exact range (any of outsideBits set).
void transpose(const RawDataArray& array, std::size_t rows, int captors, double* columns,
               std::uint64_t* outside) {
    std::size_t row = 0;
#ifdef __SSE2__
    if (captors == captorCount && captorCount % 2 == 0) {
        // Two rows and two captors at a time: each pair of values converted at once, then each
        // captor's two rows stored together.
        const __m128i offset = _mm_set1_epi64x(static_cast<std::int64_t>(exactOffset));
        const __m128i biasBits = _mm_set1_epi64x(std::bit_cast<std::int64_t>(exactBias));
        const __m128d bias = _mm_set1_pd(exactBias);
        __m128i seen[captorCount / 2];
        for (__m128i& bits : seen) {
            bits = _mm_setzero_si128();
        }
        for (; row + 2 <= rows; row += 2) {
            const std::int64_t* first = array[static_cast<int>(row)] + 1;
            const std::int64_t* second = array[static_cast<int>(row) + 1] + 1;
            for (int pair = 0; pair < captorCount / 2; ++pair) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first) + pair);
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second) + pair);
                seen[pair] = _mm_or_si128(seen[pair], _mm_add_epi64(a, offset));
                seen[pair] = _mm_or_si128(seen[pair], _mm_add_epi64(b, offset));
                const __m128d x = _mm_sub_pd(_mm_castsi128_pd(_mm_add_epi64(a, biasBits)), bias);
                const __m128d y = _mm_sub_pd(_mm_castsi128_pd(_mm_add_epi64(b, biasBits)), bias);
                double* even = columns + static_cast<std::size_t>(2 * pair) * rows + row;
                _mm_storeu_pd(even, _mm_unpacklo_pd(x, y));
                _mm_storeu_pd(even + rows, _mm_unpackhi_pd(x, y));
            }
        }
        for (int pair = 0; pair < captorCount / 2; ++pair) {
            alignas(16) std::uint64_t bits[2];
            _mm_store_si128(reinterpret_cast<__m128i*>(bits), seen[pair]);
            outside[2 * pair] |= bits[0];
            outside[2 * pair + 1] |= bits[1];
        }
    }
#endif
    for (; row < rows; ++row) {
        const std::int64_t* cells = array[static_cast<int>(row)] + 1;
        for (int captor = 0; captor < captors; ++captor) {
            const std::int64_t value = cells[captor];
            outside[captor] |= static_cast<std::uint64_t>(value) + exactOffset;
            columns[static_cast<std::size_t>(captor) * rows + row] = exactDouble(value);
        }
    }
}

// Every window of a block of the usual size, each captor's segments one after the other, in one
// array: one transform of them all. A block of another size takes them one at a time.
constexpr int usualSegments = segmentsOf(recordsPerBlock);
constexpr int usualWindows = captorCount * usualSegments;

// FFTW's arrays, aligned as it wants them, one set a thread.
struct Buffers {
    double* in = fftw_alloc_real(static_cast<std::size_t>(bandWindow) * usualWindows);
    fftw_complex* out = fftw_alloc_complex(static_cast<std::size_t>(bins) * usualWindows);
    std::vector<double> columns;
    Buffers() = default;
    ~Buffers() {
        fftw_free(in);
        fftw_free(out);
    }
    Buffers(const Buffers&) = delete;
    Buffers& operator=(const Buffers&) = delete;
};

// The transforms, planned once (FFTW's planner is not thread-safe, its execution on new arrays
// of the planned alignment is), and planned by estimate: the same plan, so the same digits, at
// every run.
struct Transforms {
    fftw_plan one = nullptr;
    fftw_plan all = nullptr;
    Transforms() {
        Buffers scratch;
        one = fftw_plan_dft_r2c_1d(bandWindow, scratch.in, scratch.out, FFTW_ESTIMATE);
        int size[] = {bandWindow};
        all = fftw_plan_many_dft_r2c(1, size, usualWindows, scratch.in, nullptr, 1, bandWindow,
                                     scratch.out, nullptr, 1, bins, FFTW_ESTIMATE);
    }
    ~Transforms() {
        fftw_destroy_plan(one);
        fftw_destroy_plan(all);
    }
    Transforms(const Transforms&) = delete;
    Transforms& operator=(const Transforms&) = delete;
};

const Transforms& transforms() {
    static const Transforms planned;
    return planned;
}

// The periodic Hann window, as a spectral estimate takes it: 0.5 - 0.5 cos(2 pi n / N).
struct HannWindow {
    double w[bandWindow];
    double sumOfSquares = 0.0;
    HannWindow() {
        for (int n = 0; n < bandWindow; ++n) {
            w[n] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / bandWindow);
            sumOfSquares += w[n] * w[n];
        }
    }
};

const HannWindow& hannWindow() {
    static const HannWindow window;
    return window;
}

} // namespace

namespace {

// Adds a window's one-sided density to density, up to bin last: every bin but the zero and (for
// an even window) the Nyquist one carries its negative frequency's power too.
void addDensity(const fftw_complex* out, double scale, int last, double* density) {
    for (int k = 0; k <= last; ++k) {
        double p = (out[k][0] * out[k][0] + out[k][1] * out[k][1]) * scale;
        if (k > 0 && !(bandWindow % 2 == 0 && k == bins - 1)) {
            p *= 2.0;
        }
        density[k] += p;
    }
}

// The bins inside each band, its edges included: first to last.
struct BinRange {
    int first = 0;
    int last = -1;
};
struct BandBins {
    BinRange range[bandCount];
    double binWidth = 0.0;
    void find(double width) {
        binWidth = width;
        for (int b = 0; b < bandCount; ++b) {
            range[b] = BinRange{};
            for (int k = 0; k < bins; ++k) {
                const double f = k * binWidth;
                if (f >= frequencyBands[b].low && f <= frequencyBands[b].high) {
                    if (range[b].last < range[b].first) {
                        range[b].first = k;
                    }
                    range[b].last = k;
                }
            }
        }
    }
};

} // namespace

void bandPowerCalculation(const RawDataArray& array, BandPowers& powers, int rowCount, int colCount,
                          double sampleRate) {
    powers.fill(0.0);
    const int captors = std::min(colCount - 1, captorCount);
    const int segments = segmentsOf(rowCount);
    if (segments == 0 || captors <= 0) {
        return;
    }
    const Transforms& plans = transforms();
    const HannWindow& window = hannWindow();
    thread_local Buffers buffers;
    const double scale = 1.0 / (sampleRate * window.sumOfSquares);
    const double binWidth = sampleRate / bandWindow;
    // The bins of each band; no density past the last band's is needed.
    thread_local BandBins bands;
    if (bands.binWidth != binWidth) {
        bands.find(binWidth);
    }
    int highest = 0;
    for (const BinRange& range : bands.range) {
        highest = std::max(highest, range.last);
    }
    // A block of the usual size: every window first, then one transform of them all.
    const bool together = segments == usualSegments;
    // Each captor's column, in one pass over the rows, and whether its values are small enough
    // for the sums below to be exact.
    const std::size_t rows = static_cast<std::size_t>(rowCount);
    std::vector<double>& columns = buffers.columns;
    columns.resize(rows * captorCount);
    std::uint64_t outside[captorCount] = {};
    transpose(array, rows, captors, columns.data(), outside);
    double density[captorCount][bins] = {};
    for (int captor = 0; captor < captors; ++captor) {
        double* column = columns.data() + static_cast<std::size_t>(captor) * rows;
        const bool exact = (outside[captor] & outsideBits) == 0;
        if (!exact) {
            for (std::size_t row = 0; row < rows; ++row) {
                column[row] = static_cast<double>(array[static_cast<int>(row)][captor + 1]);
            }
        }
        // Each segment's mean removed, then windowed.
        for (int segment = 0; segment < segments; ++segment) {
            const double* x = column + segment * stepBetween;
            double mean = 0.0;
            if (exact) {
                mean = exactSum(x);
            } else {
                for (int n = 0; n < bandWindow; ++n) {
                    mean += x[n];
                }
            }
            mean /= bandWindow;
            double* in = buffers.in + (together ? (captor * segments + segment) * bandWindow : 0);
            for (int n = 0; n < bandWindow; ++n) {
                in[n] = (x[n] - mean) * window.w[n];
            }
            if (!together) {
                fftw_execute_dft_r2c(plans.one, buffers.in, buffers.out);
                addDensity(buffers.out, scale, highest, density[captor]);
            }
        }
    }
    if (together) {
        fftw_execute_dft_r2c(plans.all, buffers.in, buffers.out);
        for (int captor = 0; captor < captors; ++captor) {
            for (int segment = 0; segment < segments; ++segment) {
                addDensity(buffers.out + (captor * segments + segment) * bins, scale, highest,
                           density[captor]);
            }
        }
    }
    // The segments' mean, then each band's integral over the bins inside it.
    for (int captor = 0; captor < captors; ++captor) {
        for (double& p : density[captor]) {
            p /= segments;
        }
        for (int b = 0; b < bandCount; ++b) {
            const BinRange& range = bands.range[b];
            double sum = 0.0;
            for (int k = range.first; k < range.last; ++k) {
                sum += binWidth * (density[captor][k + 1] + density[captor][k]) / 2.0;
            }
            powers[static_cast<std::size_t>(captor * bandCount + b)] = sum;
        }
    }
}

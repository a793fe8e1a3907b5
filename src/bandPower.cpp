#include "bandPower.hpp"

#include <algorithm>
#include <cmath>
#include <fftw3.h>
#include <numbers>
#include <vector>

namespace {

constexpr int bins = bandWindow / 2 + 1;
constexpr int stepBetween = bandWindow - bandOverlap;

// The segments of a block of rows.
constexpr int segmentsOf(int rows) {
    return rows >= bandWindow ? 1 + (rows - bandWindow) / stepBetween : 0;
}

// Every window of a block of the usual size, each captor's segments one after the other, in one
// array: one transform of them all. A block of another size takes them one at a time.
constexpr int usualSegments = segmentsOf(recordsPerBlock);
constexpr int usualWindows = captorCount * usualSegments;

// FFTW's arrays, aligned as it wants them, one set a thread.
struct Buffers {
    double* in = fftw_alloc_real(static_cast<std::size_t>(bandWindow) * usualWindows);
    fftw_complex* out = fftw_alloc_complex(static_cast<std::size_t>(bins) * usualWindows);
    std::vector<double> column;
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
    std::vector<double>& column = buffers.column;
    column.resize(static_cast<std::size_t>(rowCount));
    double density[captorCount][bins] = {};
    for (int captor = 0; captor < captors; ++captor) {
        for (int row = 0; row < rowCount; ++row) {
            column[static_cast<std::size_t>(row)] = static_cast<double>(array[row][captor + 1]);
        }
        // Each segment's mean removed, then windowed.
        for (int segment = 0; segment < segments; ++segment) {
            const double* x = column.data() + segment * stepBetween;
            double mean = 0.0;
            for (int n = 0; n < bandWindow; ++n) {
                mean += x[n];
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

#include "bandPower.hpp"

#include <cmath>
#include <complex>
#include <fftw3.h>
#include <mutex>
#include <numbers>
#include <vector>

namespace {

// The transform of one window, planned once: FFTW's planner is not thread-safe, its execution
// on arrays of the planned alignment is.
struct WindowTransform {
    fftw_plan plan = nullptr;
    WindowTransform() {
        double* in = fftw_alloc_real(bandWindow);
        fftw_complex* out = fftw_alloc_complex(bandWindow / 2 + 1);
        plan = fftw_plan_dft_r2c_1d(bandWindow, in, out, FFTW_ESTIMATE);
        fftw_free(in);
        fftw_free(out);
    }
    ~WindowTransform() { fftw_destroy_plan(plan); }
    WindowTransform(const WindowTransform&) = delete;
    WindowTransform& operator=(const WindowTransform&) = delete;
};

const WindowTransform& windowTransform() {
    static const WindowTransform transform;
    return transform;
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

// FFTW's arrays, aligned as it wants them.
struct Buffers {
    double* in = fftw_alloc_real(bandWindow);
    fftw_complex* out = fftw_alloc_complex(bandWindow / 2 + 1);
    Buffers() = default;
    ~Buffers() {
        fftw_free(in);
        fftw_free(out);
    }
    Buffers(const Buffers&) = delete;
    Buffers& operator=(const Buffers&) = delete;
};

constexpr int bins = bandWindow / 2 + 1;

} // namespace

void bandPowerCalculation(const RawDataArray& array, BandPowers& powers, int rowCount, int colCount,
                          double sampleRate) {
    powers.fill(0.0);
    const int captors = std::min(colCount - 1, captorCount);
    const int stepBetween = bandWindow - bandOverlap;
    const int segments = rowCount >= bandWindow ? 1 + (rowCount - bandWindow) / stepBetween : 0;
    if (segments == 0 || captors <= 0) {
        return;
    }
    const WindowTransform& transform = windowTransform();
    const HannWindow& window = hannWindow();
    thread_local Buffers buffers;
    // The density's scale, and the frequency of each bin.
    const double scale = 1.0 / (sampleRate * window.sumOfSquares);
    const double binWidth = sampleRate / bandWindow;
    for (int captor = 0; captor < captors; ++captor) {
        double density[bins] = {};
        for (int segment = 0; segment < segments; ++segment) {
            const int first = segment * stepBetween;
            double mean = 0.0;
            for (int n = 0; n < bandWindow; ++n) {
                mean += static_cast<double>(array[first + n][captor + 1]);
            }
            mean /= bandWindow;
            for (int n = 0; n < bandWindow; ++n) {
                buffers.in[n] =
                    (static_cast<double>(array[first + n][captor + 1]) - mean) * window.w[n];
            }
            fftw_execute_dft_r2c(transform.plan, buffers.in, buffers.out);
            for (int k = 0; k < bins; ++k) {
                const double re = buffers.out[k][0];
                const double im = buffers.out[k][1];
                double p = (re * re + im * im) * scale;
                // One-sided: every bin but the zero and (for an even window) the Nyquist one
                // carries its negative frequency's power too.
                if (k > 0 && !(bandWindow % 2 == 0 && k == bins - 1)) {
                    p *= 2.0;
                }
                density[k] += p;
            }
        }
        for (double& p : density) {
            p /= segments;
        }
        for (int b = 0; b < bandCount; ++b) {
            const FrequencyBand& band = frequencyBands[b];
            double sum = 0.0;
            bool started = false;
            double previousF = 0.0;
            double previousP = 0.0;
            for (int k = 0; k < bins; ++k) {
                const double f = k * binWidth;
                if (f < band.low || f > band.high) {
                    continue;
                }
                if (started) {
                    sum += (f - previousF) * (density[k] + previousP) / 2.0;
                }
                started = true;
                previousF = f;
                previousP = density[k];
            }
            powers[static_cast<std::size_t>(captor * bandCount + b)] = sum;
        }
    }
}

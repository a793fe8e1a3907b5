/*
 * Defines the pipeline's settings with their defaults; both timing values stay 0 until
 * settingsDeriveTiming() runs, and go stale if freqEch or nRow changes afterwards.
 */
#include "settings.hpp"

namespace {

// Every captor in captor order: 1, 2, ..., captorCount.
constexpr std::array<int, captorCount> everyCaptor() {
    std::array<int, captorCount> captors{};
    for (int i = 0; i < captorCount; ++i) {
        captors[static_cast<std::size_t>(i)] = i + 1;
    }
    return captors;
}

} // namespace

int nRow = recordsPerBlock;
int nCol = 1 + captorCount;
double freqEch = recordsPerSecond;
std::array<int, captorCount> selectionCaptors = everyCaptor();
int sizeSelectionArray = captorCount;

static_assert(everyCaptor().back() == captorCount, "the default selection holds every captor");

double period = 0.0;
double invTimeBandWidth = 0.0;

void settingsDeriveTiming() {
    period = 1.0 / freqEch;
    // Uses the period set just above: by default 500 rows of 0.004 s last 2 s, giving 0.5.
    invTimeBandWidth = 1.0 / (static_cast<double>(nRow) * period);
}

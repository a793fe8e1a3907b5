#include "settings.hpp"

int nRow = 500;
int nCol = 9;
double freqEch = recordsPerSecond;
int selectionCaptors[captorCount] = {1, 2, 3, 4, 5, 6, 7, 8};
int sizeSelectionArray = captorCount;

double period = 0.0;
double invTimeBandWidth = 0.0;

void settingsDeriveTiming() {
    period = 1.0 / freqEch;
    invTimeBandWidth = 1.0 / (static_cast<double>(nRow) * period);
}

#include "power.hpp"

#include <algorithm>
#include <cmath>

namespace {

// Row by row, all captors at once, so that each row is read once and its squares are taken once;
// each captor's sum still adds its terms in row order, as a column-by-column loop would.
inline void integrate(const RawDataArray& array, double* sums, int rowCount, int captors,
                      double step) {
    double previous[captorCount];
    for (int i = 0; i < captors; ++i) {
        sums[i] = 0.0;
        previous[i] = rowCount > 0 ? std::pow(static_cast<double>(array[0][i + 1]), 2.0) : 0.0;
    }
    for (int j = 0; j < rowCount - 1; ++j) {
        const std::int64_t* next = array[j + 1] + 1;
        for (int i = 0; i < captors; ++i) {
            const double p = previous[i];
            const double q = std::pow(static_cast<double>(next[i]), 2.0);
            sums[i] = sums[i] + ((q + p) / 2.0) * step;
            previous[i] = q;
        }
    }
}

} // namespace

void powerCalculation(const RawDataArray& array, ResultRecord& record, int rowCount, int colCount,
                      double step, double factor) {
    const int captors = std::min(colCount - 1, static_cast<int>(record.size()));
    ResultRecord sums{};
    // The usual count as a constant, for a loop the compiler can unroll.
    if (captors == captorCount) {
        integrate(array, sums.data(), rowCount, captorCount, step);
    } else {
        integrate(array, sums.data(), rowCount, captors, step);
    }
    for (int i = 0; i < captors; ++i) {
        record[i] = sums[i] * factor;
    }
}

int power(const char* fileName, int rowCount, int colCount, double step, double factor) {
    std::optional<RawDataArray> array = getRawDataArray(fileName, rowCount, colCount);
    if (!array) {
        return 0;
    }
    ResultRecord record{};
    powerCalculation(*array, record, rowCount, colCount, step, factor);
    return writeDataInFile(powerDataFileName, record.data(), captorCount) ? 1 : -1;
}

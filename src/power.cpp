#include "power.hpp"

#include <algorithm>
#include <cmath>

void powerCalculation(const RawDataArray& array, ResultRecord& record, int rowCount, int colCount,
                      double step, double factor) {
    const int captors = std::min(colCount - 1, static_cast<int>(record.size()));
    for (int i = 0; i < captors; ++i) {
        record[i] = 0.0;
        for (int j = 0; j < rowCount - 1; ++j) {
            double p = std::pow(static_cast<double>(array[j][i + 1]), 2.0);
            double q = std::pow(static_cast<double>(array[j + 1][i + 1]), 2.0);
            record[i] = record[i] + ((q + p) / 2.0) * step;
        }
        record[i] = record[i] * factor;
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

#include "average.hpp"

#include <algorithm>

void averageCalculation(const RawDataArray& array, ResultRecord& record, int rowCount,
                        int colCount) {
    const int captors = std::min(colCount - 1, static_cast<int>(record.size()));
    for (int i = 0; i < captors; ++i) {
        record[i] = 0.0;
        for (int j = 0; j < rowCount; ++j) {
            record[i] = static_cast<double>(array[j][i + 1]) + record[i];
        }
        record[i] = record[i] / static_cast<double>(rowCount);
    }
}

int average(const char* fileName, int rowCount, int colCount) {
    std::optional<RawDataArray> array = getRawDataArray(fileName, rowCount, colCount);
    if (!array) {
        return 0;
    }
    ResultRecord record{};
    averageCalculation(*array, record, rowCount, colCount);
    return writeDataInFile(averageDataFileName, record.data(), captorCount) ? 1 : -1;
}

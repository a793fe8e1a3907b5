#include "average.hpp"

#include <algorithm>

void averageCalculation(const RawDataArray& array, ResultRecord& record, int rowCount,
                        int colCount) {
    const int captors = std::min(colCount - 1, static_cast<int>(record.size()));
    ResultRecord sums{};
    if (captors == captorCount) {
        // Row by row, all captors at once; each captor's sum still adds its rows in order.
        for (int j = 0; j < rowCount; ++j) {
            const std::int64_t* row = array[j] + 1;
            for (int i = 0; i < captorCount; ++i) {
                sums[i] = static_cast<double>(row[i]) + sums[i];
            }
        }
    } else {
        for (int i = 0; i < captors; ++i) {
            for (int j = 0; j < rowCount; ++j) {
                sums[i] = static_cast<double>(array[j][i + 1]) + sums[i];
            }
        }
    }
    for (int i = 0; i < captors; ++i) {
        record[i] = sums[i] / static_cast<double>(rowCount);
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

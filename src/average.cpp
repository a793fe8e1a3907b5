#include "average.hpp"

#include <algorithm>

namespace {

// Row by row, all captors at once; each captor's sum still adds its rows in order.
inline void addRows(const RawDataArray& array, double* sums, int rowCount, int captors) {
    for (int j = 0; j < rowCount; ++j) {
        const std::int64_t* row = array[j] + 1;
        for (int i = 0; i < captors; ++i) {
            sums[i] = static_cast<double>(row[i]) + sums[i];
        }
    }
}

} // namespace

void averageCalculation(const RawDataArray& array, ResultRecord& record, int rowCount,
                        int colCount) {
    const int captors = std::min(colCount - 1, static_cast<int>(record.size()));
    ResultRecord sums{};
    // The usual count as a constant, for a loop the compiler can unroll.
    if (captors == captorCount) {
        addRows(array, sums.data(), rowCount, captorCount);
    } else {
        addRows(array, sums.data(), rowCount, captors);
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

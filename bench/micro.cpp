// Micro-benchmarks of the per-row and per-block work: decoding and formatting a row, loading a
// block, and the two statistics.
#include "average.hpp"
#include "captorSignal.hpp"
#include "getArray.hpp"
#include "power.hpp"
#include "settings.hpp"
#include "simulateFlux.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A block of the built-in length and captors.
const int rows = nRow;
const int cols = nCol;

std::vector<unsigned char> records(int count) {
    CaptorSignal signal = captorSignalCreate(1);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(count) * rawRecordSize);
    std::int32_t values[captorCount];
    for (int i = 0; i < count; ++i) {
        captorSignalNext(signal, static_cast<std::uint64_t>(i), values);
        captorSignalEncode(values, bytes.data() + static_cast<std::size_t>(i) * rawRecordSize);
    }
    return bytes;
}

// A block as acquisition writes it.
std::string blockText() {
    std::vector<unsigned char> bytes = records(rows);
    std::string text(rows * maxRowSize, '\0');
    char* out = text.data();
    RowFormat format = rowFormatFromSettings();
    for (int i = 0; i < rows; ++i) {
        out = formatRow(format, out, 1766412000000 + i * 4, bytes.data() + i * rawRecordSize);
    }
    text.resize(static_cast<std::size_t>(out - text.data()));
    return text;
}

void BM_FormatRow(benchmark::State& state) {
    std::vector<unsigned char> bytes = records(rows);
    std::vector<char> out(rows * maxRowSize);
    RowFormat format = rowFormatFromSettings();
    for (auto _ : state) {
        char* at = out.data();
        for (int i = 0; i < rows; ++i) {
            at = formatRow(format, at, 1766412000000 + i / 64, bytes.data() + i * rawRecordSize);
        }
        benchmark::DoNotOptimize(at);
    }
    state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_FormatRow);

void BM_ParseBlock(benchmark::State& state) {
    const std::string text = blockText();
    RawDataArray array = get(rows, cols);
    for (auto _ : state) {
        parseRawData(text, array, rows, cols);
        benchmark::DoNotOptimize(array.cells.data());
    }
    state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_ParseBlock);

void BM_LoadBlockFile(benchmark::State& state) {
    char dir[] = "/tmp/captorbench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string name = std::string(dir) + "/RawData1.csv";
    const std::string text = blockText();
    FILE* file = std::fopen(name.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    for (auto _ : state) {
        auto array = getRawDataArray(name.c_str(), rows, cols);
        benchmark::DoNotOptimize(array);
    }
    state.SetItemsProcessed(state.iterations() * rows);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadBlockFile);

RawDataArray loadedBlock() {
    RawDataArray array = get(rows, cols);
    parseRawData(blockText(), array, rows, cols);
    return array;
}

void BM_Power(benchmark::State& state) {
    const RawDataArray array = loadedBlock();
    ResultRecord record{};
    settingsDeriveTiming();
    for (auto _ : state) {
        powerCalculation(array, record, rows, cols, period, invTimeBandWidth);
        benchmark::DoNotOptimize(record);
    }
    state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_Power);

void BM_Average(benchmark::State& state) {
    const RawDataArray array = loadedBlock();
    ResultRecord record{};
    for (auto _ : state) {
        averageCalculation(array, record, rows, cols);
        benchmark::DoNotOptimize(record);
    }
    state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_Average);

} // namespace

BENCHMARK_MAIN();

// Micro-benchmarks of the per-row and per-block work: decoding and formatting a row, loading a
// block, and the two statistics. Formatting and parsing each have a reference beside them, the
// same work done with the standard library's to_chars and from_chars, run in the same binary so
// that the two are compared on the same machine at the same time.
#include "average.hpp"
#include "bandPower.hpp"
#include "captorSignal.hpp"
#include "fileGestion.hpp"
#include "getArray.hpp"
#include "power.hpp"
#include "rowFormat.hpp"
#include "settings.hpp"

#include <benchmark/benchmark.h>
#include <charconv>
#include <cstdlib>
#include <cstring>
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

// A block as acquisition writes it: live, a time a row; from one read of a replay, one time for
// them all.
std::string blockText(bool oneRead = false) {
    std::vector<unsigned char> bytes = records(rows);
    std::string text(rows * maxRowSize, '\0');
    char* out = text.data();
    RowFormat format = rowFormatFromSettings();
    for (int i = 0; i < rows; ++i) {
        out = formatRow(format, out, 1766412000000 + (oneRead ? 0 : i * 4),
                        bytes.data() + i * rawRecordSize);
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

// The reference: the same rows written with to_chars.
void BM_FormatRowToChars(benchmark::State& state) {
    std::vector<unsigned char> bytes = records(rows);
    std::vector<char> out(rows * maxRowSize);
    const RowFormat format = rowFormatFromSettings();
    // The timestamp's text is made once for each read in both: the rows of one read share it.
    char stampText[maxNumberText];
    std::int64_t stamp = -1;
    std::size_t stampLength = 0;
    for (auto _ : state) {
        char* at = out.data();
        for (int i = 0; i < rows; ++i) {
            const std::int64_t now = 1766412000000 + i / 64;
            if (now != stamp) {
                stamp = now;
                stampLength = static_cast<std::size_t>(
                    std::to_chars(stampText, stampText + maxNumberText, stamp).ptr - stampText);
            }
            std::memcpy(at, stampText, stampLength);
            at += stampLength;
            *at++ = ',';
            for (int c = 0; c < format.count; ++c) {
                const int captor = format.captors[c];
                at = std::to_chars(at, at + maxNumberText,
                                   decodeCaptor(bytes.data() + i * rawRecordSize, captor))
                         .ptr;
                *at++ = captor == format.last ? '\n' : ',';
            }
        }
        benchmark::DoNotOptimize(at);
    }
    state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_FormatRowToChars);

void parseBlocks(benchmark::State& state, bool oneRead) {
    const std::string text = blockText(oneRead);
    RawDataArray array = get(rows, cols);
    for (auto _ : state) {
        parseRawData(text, array, rows, cols);
        benchmark::DoNotOptimize(array.cells.data());
    }
    state.SetItemsProcessed(state.iterations() * rows);
}

void BM_ParseBlock(benchmark::State& state) {
    parseBlocks(state, false);
}
BENCHMARK(BM_ParseBlock);

void BM_ParseReplayBlock(benchmark::State& state) {
    parseBlocks(state, true);
}
BENCHMARK(BM_ParseReplayBlock);

// The reference: the same block read with from_chars, field by field (as rows are written: an
// optional '-' and digits, each field ended by ',' or the line feed).
void parseBlockFromChars(std::string_view text, RawDataArray& array) {
    const char* p = text.data();
    const char* const end = p + text.size();
    for (int row = 0; row < rows && p != end; ++row) {
        std::int64_t* cells = array[row];
        for (int field = 0; field < cols && p != end; ++field) {
            const auto got = std::from_chars(p, end, cells[field]);
            p = got.ptr;
            if (p != end) {
                ++p; // the ',' or the line feed
            }
        }
    }
}

void BM_ParseBlockFromChars(benchmark::State& state) {
    const std::string text = blockText();
    RawDataArray array = get(rows, cols);
    for (auto _ : state) {
        parseBlockFromChars(text, array);
        benchmark::DoNotOptimize(array.cells.data());
    }
    state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_ParseBlockFromChars);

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

void BM_BandPower(benchmark::State& state) {
    const RawDataArray array = loadedBlock();
    BandPowers powers{};
    for (auto _ : state) {
        bandPowerCalculation(array, powers, rows, cols, freqEch);
        benchmark::DoNotOptimize(powers);
    }
    state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_BandPower);

// A block's result values as the files print them: its 56 means, powers and band powers, and
// beside it the same values through to_chars.
std::vector<double> blockResults() {
    const RawDataArray array = loadedBlock();
    ResultRecord mean{};
    ResultRecord power{};
    BandPowers bands{};
    settingsDeriveTiming();
    averageCalculation(array, mean, rows, cols);
    powerCalculation(array, power, rows, cols, period, invTimeBandWidth);
    bandPowerCalculation(array, bands, rows, cols, freqEch);
    std::vector<double> values;
    for (double value : mean) {
        values.push_back(value);
    }
    for (double value : power) {
        values.push_back(value);
    }
    for (double value : bands) {
        values.push_back(value);
    }
    return values;
}

void BM_ResultValues(benchmark::State& state) {
    const std::vector<double> values = blockResults();
    std::string line;
    for (auto _ : state) {
        line.clear();
        for (double value : values) {
            appendFixed(line, value);
        }
        benchmark::DoNotOptimize(line.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(BM_ResultValues);

void BM_ResultValuesToChars(benchmark::State& state) {
    const std::vector<double> values = blockResults();
    std::string line;
    char text[330];
    for (auto _ : state) {
        line.clear();
        for (double value : values) {
            line.append(
                text,
                std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6).ptr);
        }
        benchmark::DoNotOptimize(line.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(BM_ResultValuesToChars);

} // namespace

BENCHMARK_MAIN();

// The result files of a real run, read as the README shows with numpy and pandas, by the system's
// Python (the python3 first on PATH may be another one, without numpy).
#include "recordLayout.hpp"
#include "testUtil.hpp"

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using testUtil::lines;
using testUtil::readFile;
using testUtil::run;
using testUtil::split;

const std::string python = "/usr/bin/python3";

// Prints every value read to 17 significant digits, enough to tell any two doubles apart, one
// row a line.
const std::string printRows = R"(
for row in rows:
    print(" ".join("%.17g" % v for v in row))
)";

struct Reader {
    const char* module;
    std::string script; // reads sys.argv[1] into rows
    /// How far a value read may be from the file's, relative to it: numpy reads each value to
    /// the nearest double, as captorpipe wrote it, but pandas' Python parser may be a few units
    /// in the last place off.
    double tolerance;
};

// Rows of values, as the file holds them (fields separated by separator) or as the script
// prints them.
std::vector<std::vector<double>> values(const std::string& text, char separator) {
    std::vector<std::vector<double>> rows;
    for (const std::string& line : lines(text)) {
        rows.emplace_back();
        for (const std::string& field : split(line, separator)) {
            rows.back().push_back(std::stod(field));
        }
    }
    return rows;
}

TEST(ResultFiles, NumpyAndPandasReadEveryBlock) {
    if (run({python, "-c", "import numpy"}, {}).status != 0) {
        GTEST_SKIP() << python << " cannot import numpy: install python3-numpy";
    }
    testUtil::Layout layout;
    auto stream = run({CAPTORSIM_BIN, "--records", "15000"}, {});
    ASSERT_EQ(stream.status, 0) << stream.err;
    testUtil::RunOptions options;
    options.cwd = layout.work;
    options.input = stream.out;
    auto recorded = run({CAPTORPIPE_BIN}, options);
    ASSERT_EQ(recorded.status, 0) << recorded.err;

    const Reader readers[] = {
        {"numpy",
         "import sys\nimport numpy as np\n"
         "rows = np.loadtxt(sys.argv[1], delimiter=\",\")\n",
         0},
        {"pandas",
         "import sys\nimport pandas as pd\n"
         "rows = pd.read_csv(sys.argv[1], header=None, sep=\" , \", "
         "engine=\"python\").to_numpy()\n",
         1e-15},
    };
    int ran = 0;
    for (const Reader& reader : readers) {
        SCOPED_TRACE(reader.module);
        if (std::string(reader.module) != "numpy" &&
            run({python, "-c", std::string("import ") + reader.module}, {}).status != 0) {
            std::printf("%s cannot import %s: its reading is not checked\n", python.c_str(),
                        reader.module);
            continue;
        }
        for (const char* name : {"averageData.csv", "powerData.csv"}) {
            SCOPED_TRACE(name);
            const std::string path = (layout.work / name).string();
            const std::string text = readFile(path);
            ASSERT_EQ(lines(text).size(), 30u); // 15000 records, 30 blocks
            auto read = run({python, "-c", reader.script + printRows, path}, {});
            ASSERT_EQ(read.status, 0) << read.err;
            // Every block is a row, none taken as a header, with its 8 values.
            const auto expected = values(text, ',');
            const auto got = values(read.out, ' ');
            ASSERT_EQ(got.size(), expected.size()) << read.out;
            for (std::size_t row = 0; row < got.size(); ++row) {
                ASSERT_EQ(got[row].size(), 8u) << "row " << row;
                for (std::size_t k = 0; k < captorCount; ++k) {
                    const double want = expected[row][k];
                    if (reader.tolerance == 0) {
                        EXPECT_EQ(got[row][k], want) << "row " << row << " captor " << k + 1;
                    } else {
                        EXPECT_NEAR(got[row][k], want, std::fabs(want) * reader.tolerance)
                            << "row " << row << " captor " << k + 1;
                    }
                }
            }
        }
        ++ran;
    }
    EXPECT_GE(ran, 1);
}

} // namespace

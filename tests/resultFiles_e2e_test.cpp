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
        // As the README shows it: the C parser, exact with round_trip.
        {"pandas",
         "import sys\nimport pandas as pd\n"
         "rows = pd.read_csv(sys.argv[1], header=None, float_precision=\"round_trip\")"
         ".to_numpy()\n",
         0},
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

// The block index read with pandas beside the result files, as the README shows it, on a small
// index with a quoted name and result lines from before the index.
TEST(ResultFiles, PandasReadsTheIndexBesideTheResultFiles) {
    if (run({python, "-c", "import pandas"}, {}).status != 0) {
        GTEST_SKIP() << python << " cannot import pandas: install python3-pandas";
    }
    testUtil::TempDir dir;
    // Values whose 17 digits the default C parser may round otherwise.
    const std::string means = "250.500000 , 2.000000 , 0.000000 , -1.000000 , 0.000000 , "
                              "0.000000 , 0.000000 , 65536.000000\n";
    std::string powers;
    for (int line = 0; line < 3; ++line) {
        powers += "5802578126307.33398" + std::to_string(line) +
                  " , 3.992000 , 0.100000 , 0.000000 , 1e+12 , 0.000000 , 0.000000 , "
                  "4398046511104.000977\n";
    }
    testUtil::writeFile(dir.path / "averageData.csv", means + means + means);
    testUtil::writeFile(dir.path / "powerData.csv", powers);
    testUtil::writeFile(dir.path / "blockIndex.csv",
                        "line,run,block,first,last,kind,input\n"
                        "2,1766412000123,1,1766412000123,1766412002119,pipe,\"standard input\"\n"
                        "3,1766600000000,1,1766600000000,1766600001996,file,"
                        "\"rec \"\"a\"\",b.bin\"\n");
    // The README's lines, then what they read, one block a line.
    const std::string script = R"(
import os, sys
os.chdir(sys.argv[1])
import pandas as pd
index = pd.read_csv("blockIndex.csv")
means = pd.read_csv("averageData.csv", header=None, float_precision="round_trip")
powers = pd.read_csv("powerData.csv", header=None, float_precision="round_trip")
means.index += 1                      # numbered from 1, as the index's line column
powers.index += 1
blocks = index.join(means, on="line")
blocks["time"] = pd.to_datetime(blocks["last"], unit="ms", utc=True)
for _, b in blocks.iterrows():
    print(b["line"], b["run"], b["block"], b["first"], b["last"], b["kind"], repr(b["input"]),
          b["time"].isoformat(), " ".join("%.17g" % b[k] for k in range(8)),
          " ".join("%.17g" % v for v in powers.loc[b["line"]]))
)";
    auto read = run({python, "-c", script, dir.path.string()}, {});
    ASSERT_EQ(read.status, 0) << read.err;
    const auto got = lines(read.out);
    ASSERT_EQ(got.size(), 2u) << read.out;
    // The index's columns, the name unquoted, the time of the last row, then the block's means.
    const std::string meanText = " 250.5 2 0 -1 0 0 0 65536 ";
    EXPECT_EQ(got[0].rfind("2 1766412000123 1 1766412000123 1766412002119 pipe 'standard input' "
                           "2025-12-22T14:00:02.119000+00:00" +
                               meanText,
                           0),
              0u)
        << got[0];
    EXPECT_EQ(got[1].rfind("3 1766600000000 1 1766600000000 1766600001996 file "
                           "'rec \"a\",b.bin' 2025-12-24T18:13:21.996000+00:00" +
                               meanText,
                           0),
              0u)
        << got[1];
    // Every value as the nearest double to the file's text, as numpy and strtod read it.
    const auto powerRows = values(powers, ',');
    for (std::size_t row = 0; row < got.size(); ++row) {
        const auto fields = split(got[row], ' ');
        ASSERT_GE(fields.size(), 16u);
        for (std::size_t k = 0; k < 8; ++k) {
            EXPECT_EQ(std::stod(fields[fields.size() - 8 + k]), powerRows[row + 1][k])
                << "row " << row << " captor " << k + 1;
        }
    }
}

// A replay of a file whose name is not UTF-8 (a Latin-1 "\xe9", a stray "\xff"): the index stays
// UTF-8, so that pandas reads it with no encoding given, then and after a later run.
TEST(ResultFiles, PandasReadsTheIndexAfterANameThatIsNotUtf8) {
    if (run({python, "-c", "import pandas"}, {}).status != 0) {
        GTEST_SKIP() << python << " cannot import pandas: install python3-pandas";
    }
    testUtil::Layout layout;
    const auto stream = run({CAPTORSIM_BIN, "--records", "1000"}, {});
    ASSERT_EQ(stream.status, 0) << stream.err;
    const std::string name = (layout.path / "capture \xe9t\xe9 \xff.bin").string();
    testUtil::writeFile(name, stream.out);
    testUtil::RunOptions options;
    options.cwd = layout.work;
    auto replayed = run({CAPTORPIPE_BIN, name}, options);
    ASSERT_EQ(replayed.status, 0) << replayed.err;
    options.input = stream.out;
    auto piped = run({CAPTORPIPE_BIN}, options);
    ASSERT_EQ(piped.status, 0) << piped.err;
    const std::string script = R"(
import os, sys
os.chdir(sys.argv[1])
import pandas as pd
index = pd.read_csv("blockIndex.csv")
for _, b in index.iterrows():
    print(b["line"], b["kind"], b["input"])
)";
    const auto read = run({python, "-c", script, layout.work.string()}, {});
    ASSERT_EQ(read.status, 0) << read.err;
    const std::string shown = (layout.path / "capture \\xe9t\\xe9 \\xff.bin").string();
    EXPECT_EQ(read.out, "1 file " + shown + "\n2 file " + shown +
                            "\n3 pipe standard input\n4 pipe standard input\n");
}

} // namespace

// The band powers of real runs against scipy's Welch estimate of the same samples, integrated as
// numpy integrates: captorsim's signal, and a block of an electrode's offset, a rhythm and mains
// hum made here. Each value agrees to 1e-9 of itself, or, for a band a thousand times below the
// captor's largest, to 1e-12 of that largest; the rhythm's power is whole in alpha, and the hum
// stays out of gamma.
TEST(ResultFiles, BandPowersAreScipysWelchEstimate) {
    if (run({python, "-c", "import scipy.signal, pandas"}, {}).status != 0) {
        GTEST_SKIP() << python << " cannot import scipy and pandas: install python3-scipy";
    }
    // The samples of a recording as the record layout places them, each block's estimate, and
    // the comparison; it prints each mismatch and exits 1 on any.
    const std::string check = R"(
import sys
import numpy as np, pandas as pd, scipy.signal as signal
raw = np.fromfile(sys.argv[1], dtype=np.uint8)
records = raw[: len(raw) // 26 * 26].reshape(-1, 26).astype(np.int64)
captors = []
for k in range(1, 8):
    at = 3 * k + 1
    v = (records[:, at] << 16) | (records[:, at + 1] << 8) | records[:, at + 2]
    captors.append(np.where(v >= 1 << 23, v - (1 << 24), v))
captors.append(records[:, 25].astype(np.int8).astype(np.int64) * 65536)
x = np.stack(captors, axis=1).astype(float)
bands = {"delta": (1, 4), "theta": (4, 8), "alpha": (8, 13), "beta": (13, 30), "gamma": (30, 45)}
got = pd.read_csv(sys.argv[2], float_precision="round_trip")
bad = 0
for row in range(len(got)):
    line = got["line"][row]
    f, p = signal.welch(x[(line - 1) * 500 : line * 500], fs=250, window="hann", nperseg=250,
                        noverlap=125, detrend="constant", axis=0)
    for c in range(8):
        want = {b: np.trapz(p[(f >= lo) & (f <= hi), c], f[(f >= lo) & (f <= hi)])
                for b, (lo, hi) in bands.items()}
        largest = max(want.values())
        for b, w in want.items():
            have = got["captor%d_%s" % (c + 1, b)][row]
            tolerance = 1e-9 * abs(w) if abs(w) * 1000 >= largest else 1e-12 * largest
            if abs(have - w) > tolerance:
                bad += 1
                print("line %d captor %d %s: %r, scipy %r" % (line, c + 1, b, have, w))
if len(sys.argv) > 3:
    alpha = got["captor1_alpha"][0]
    gamma = got["captor1_gamma"][0]
    if abs(alpha - 1000.0**2 / 2) > 0.01 * 1000.0**2 / 2 or gamma > 0.001 * 5000.0**2 / 2:
        bad += 1
        print("alpha %r, gamma %r" % (alpha, gamma))
print(len(got), "lines")
sys.exit(1 if bad else 0)
)";
    // Captors 1 to 7 carry 200000 + 1000 sin(2 pi 10 t) + 5000 sin(2 pi 50 t); the last one's
    // high byte alone is in a record.
    const std::string tones = R"(
import sys, numpy as np
t = np.arange(500) / 250.0
v = np.rint(200000 + 1000 * np.sin(2 * np.pi * 10 * t) + 5000 * np.sin(2 * np.pi * 50 * t))
v = v.astype(np.int64) & 0xFFFFFF
records = np.zeros((500, 26), dtype=np.uint8)
for k in range(1, 8):
    at = 3 * k + 1
    records[:, at], records[:, at + 1], records[:, at + 2] = v >> 16, (v >> 8) & 255, v & 255
records[:, 25] = 3
records.tofile(sys.argv[1])
)";
    testUtil::Layout layout;
    const std::string simulated = (layout.path / "simulated.bin").string();
    const std::string toned = (layout.path / "tones.bin").string();
    const auto stream = run({CAPTORSIM_BIN, "--records", "10000"}, {});
    ASSERT_EQ(stream.status, 0) << stream.err;
    testUtil::writeFile(simulated, stream.out);
    ASSERT_EQ(run({python, "-c", tones, toned}, {}).status, 0);
    for (const std::string& input : {simulated, toned}) {
        SCOPED_TRACE(input);
        testUtil::Layout fresh;
        testUtil::RunOptions options;
        options.cwd = fresh.work;
        const auto recorded = run({CAPTORPIPE_BIN, input}, options);
        ASSERT_EQ(recorded.status, 0) << recorded.err;
        const std::string bands = (fresh.work / "bandPower.csv").string();
        std::vector<std::string> argv = {python, "-c", check, input, bands};
        if (input == toned) {
            argv.push_back("tones");
        }
        const auto compared = run(argv, {});
        EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
        EXPECT_EQ(compared.out.substr(compared.out.rfind('\n', compared.out.size() - 2) + 1),
                  input == toned ? "1 lines\n" : "20 lines\n");
    }
}
